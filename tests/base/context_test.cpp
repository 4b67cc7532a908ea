#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include <memory>
#include <optional>

#include "base/context.h"
#include "support/eventually.h"

namespace durev {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndRunsCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> fired{0};
  auto sub = child.onDone([&] { fired++; });
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(Is(child.err(), ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  cancel();  // twice is harmless
  EXPECT_EQ(fired.load(), 1);
  // A callback registered after the end runs at once.
  auto late = child.onDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  CancelOnExit guard(cancel);
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  CancelOnExit guard(cancel);
  std::atomic<bool> fired{false};
  auto sub = ctx.onDone([&] { fired = true; });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.sleepFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(Is(ctx.err(), ErrDeadlineExceeded));
  // The callback runs on the timer thread, maybe just after the wake-up.
  EXPECT_TRUE(support::eventually([&] { return fired.load(); }));
}

// The one timer thread sleeps until the earliest deadline: a deadline added
// later than one it waits for must not move that wait, and an earlier one
// must wake it, whichever comes first.
TEST(Context, DeadlinesEndInTheirOrderWhicheverIsAddedFirst) {
  for (bool shortFirst : {true, false}) {
    SCOPED_TRACE(shortFirst ? "short added first" : "long added first");
    std::optional<std::pair<Context, Canceller>> shortCtx, longCtx;
    if (shortFirst) shortCtx = WithTimeout(Context::Background(), 20ms);
    longCtx = WithTimeout(Context::Background(), 1h);
    if (!shortFirst) shortCtx = WithTimeout(Context::Background(), 20ms);
    CancelOnExit g1(shortCtx->second), g2(longCtx->second);
    // Generous bound: only a timer left waiting for the hour-long deadline fails it.
    EXPECT_TRUE(shortCtx->first.waitUntil(Context::Clock::now() + 30s));
    EXPECT_TRUE(Is(shortCtx->first.err(), ErrDeadlineExceeded));
    EXPECT_FALSE(longCtx->first.done());
  }
}

TEST(Context, ChildDeadlineOnlyShortens) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  CancelOnExit guard(cancel);
  auto [longer, c1] = WithTimeout(parent, 2h);
  auto [shorter, c2] = WithTimeout(parent, 1min);
  CancelOnExit g1(c1), g2(c2);
  EXPECT_EQ(*longer.deadline(), *parent.deadline());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
  EXPECT_FALSE(Context::Background().deadline().has_value());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(Is(ctx.err(), ErrDeadlineExceeded));
}

TEST(Context, SleepReturnsFalseWhenTimePasses) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelOnExit guard(cancel);
  EXPECT_FALSE(ctx.sleepFor(1ms));
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  ctx.wait();
  EXPECT_TRUE(ctx.done());
  t.join();
}

TEST(Context, UnsubscribedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  {
    auto sub = ctx.onDone([&] { fired = true; });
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
    auto [root, cancel_root] = WithCancel(Context::Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t, root = root] {
        auto [child, cancel_child] = t % 2 ? WithTimeout(root, std::chrono::microseconds(50 * t)) : WithCancel(root);
        auto [grandchild, cancel_grandchild] = WithCancel(child);
        {
          auto counter = std::make_unique<std::atomic<int>>(0);
          auto sub = grandchild.onDone([&fired, c = counter.get()] {
            c->fetch_add(1);
            fired.fetch_add(1);
          });
          if (t == 3) cancel_child();
          sub.reset();
          counter.reset();  // the callback can no longer touch it
        }
        auto sub = grandchild.onDone([&fired] { fired.fetch_add(1); });
        grandchild.waitUntil(Context::Clock::now() + 200us);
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
    EXPECT_TRUE(Is(root.err(), ErrCanceled));
  }
}

TEST(Context, DeadlineCauseReachesGrandchildren) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 5ms);
  CancelOnExit guard{cancel};
  auto [child, child_cancel] = WithCancel(parent);
  CancelOnExit child_guard{child_cancel};
  auto [grandchild, gc_cancel] = WithTimeout(child, std::chrono::hours(1));
  CancelOnExit gc_guard{gc_cancel};
  // The grandchild's own deadline cannot be later than the parent's.
  ASSERT_TRUE(grandchild.deadline());
  EXPECT_EQ(*grandchild.deadline(), *parent.deadline());
  grandchild.wait();
  EXPECT_TRUE(Is(grandchild.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.err(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace durev
