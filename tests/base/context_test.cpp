#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include <memory>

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

// Races that real callers make: parents ending while children are made and
// cancelled, deadlines firing while callbacks are unsubscribed, a callback's
// owner freeing its capture right after the unsubscription. Meant for the
// thread sanitizer build as much as for the plain one.
TEST(Context, ConcurrentCancelDeadlineAndUnsubscribe) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; round++) {
    auto [root, cancel_root] = with_cancel(Context::Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t, root = root] {
        auto [child, cancel_child] = t % 2 ? with_timeout(root, std::chrono::microseconds(50 * t))
                                           : with_cancel(root);
        auto [grandchild, cancel_grandchild] = with_cancel(child);
        {
          auto counter = std::make_unique<std::atomic<int>>(0);
          auto sub = grandchild.on_done([&fired, c = counter.get()] {
            c->fetch_add(1);
            fired.fetch_add(1);
          });
          if (t == 3) cancel_child();
          sub.reset();
          counter.reset();  // the callback can no longer touch it
        }
        auto sub = grandchild.on_done([&fired] { fired.fetch_add(1); });
        grandchild.wait_until(Context::Clock::now() + 200us);
        if (t == 0) cancel_grandchild();
        cancel_child();
        // Another thread may still be ending the family (as with Go's
        // contexts, a second cancel does not wait for the first): wait.
        grandchild.wait();
        EXPECT_TRUE(grandchild.err());
      });
    }
    cancel_root();
    for (auto& th : threads) th.join();
    // Every thread's second subscription ran exactly once.
    EXPECT_GE(fired.load(), 4);
    EXPECT_LE(fired.load(), 8);
    EXPECT_TRUE(is(root.err(), ErrCanceled));
  }
}

TEST(Context, DeadlineCauseReachesGrandchildren) {
  auto [parent, cancel] = with_timeout(Context::Background(), 5ms);
  CancelOnExit guard{cancel};
  auto [child, child_cancel] = with_cancel(parent);
  CancelOnExit child_guard{child_cancel};
  auto [grandchild, gc_cancel] = with_timeout(child, std::chrono::hours(1));
  CancelOnExit gc_guard{gc_cancel};
  // The grandchild's own deadline cannot be later than the parent's.
  ASSERT_TRUE(grandchild.deadline());
  EXPECT_EQ(*grandchild.deadline(), *parent.deadline());
  grandchild.wait();
  EXPECT_TRUE(is(grandchild.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace durev
