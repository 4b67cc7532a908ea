#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace durev {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndRunsCallbacks) {
  auto [parent, cancel] = with_cancel(Context::Background());
  auto [child, child_cancel] = with_cancel(parent);
  std::atomic<int> fired{0};
  auto sub = child.on_done([&] { fired++; });
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  cancel();  // twice is harmless
  EXPECT_EQ(fired.load(), 1);
  // A callback registered after the end runs at once.
  auto late = child.on_done([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = with_cancel(Context::Background());
  CancelOnExit guard(cancel);
  auto [child, child_cancel] = with_cancel(parent);
  child_cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  auto [ctx, cancel] = with_timeout(Context::Background(), 20ms);
  CancelOnExit guard(cancel);
  std::atomic<bool> fired{false};
  auto sub = ctx.on_done([&] { fired = true; });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.sleep_for(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded));
  // The callback runs on the timer thread; give it a moment.
  for (int i = 0; i < 200 && !fired; i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildDeadlineOnlyShortens) {
  auto [parent, cancel] = with_timeout(Context::Background(), 1h);
  CancelOnExit guard(cancel);
  auto [longer, c1] = with_timeout(parent, 2h);
  auto [shorter, c2] = with_timeout(parent, 1min);
  CancelOnExit g1(c1), g2(c2);
  EXPECT_EQ(*longer.deadline(), *parent.deadline());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
  EXPECT_FALSE(Context::Background().deadline().has_value());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = with_deadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded));
}

TEST(Context, SleepReturnsFalseWhenTimePasses) {
  auto [ctx, cancel] = with_cancel(Context::Background());
  CancelOnExit guard(cancel);
  EXPECT_FALSE(ctx.sleep_for(1ms));
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  auto [ctx, cancel] = with_cancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  ctx.wait();
  EXPECT_TRUE(ctx.done());
  t.join();
}

TEST(Context, UnsubscribedCallbackNeverRuns) {
  auto [ctx, cancel] = with_cancel(Context::Background());
  bool fired = false;
  {
    auto sub = ctx.on_done([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace durev
