#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/task_group.h"

namespace durev {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, RunsTasksAndJoinsThemOnWait) {
  std::atomic<int> ran{0};
  TaskGroup tasks;
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(tasks.start([&](const Context&) { ran++; }));
  }
  tasks.wait();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(tasks.running(), 0);
}

TEST(TaskGroup, CountsRunningTasks) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TaskGroup tasks;
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(tasks.start([&](const Context&) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }));
  }
  EXPECT_EQ(tasks.running(), 3);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  tasks.wait();
  EXPECT_EQ(tasks.running(), 0);
}

TEST(TaskGroup, DestructorCancelsAndJoins) {
  std::atomic<bool> sawCancel{false};
  {
    TaskGroup tasks;
    ASSERT_FALSE(tasks.start([&](const Context& ctx) {
      ctx.wait();
      sawCancel = Is(ctx.err(), ErrCanceled);
    }));
  }
  // The task returned before the destructor did.
  EXPECT_TRUE(sawCancel.load());
}

TEST(TaskGroup, ParentEndEndsTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup tasks(parent);
  std::atomic<bool> ended{false};
  ASSERT_FALSE(tasks.start([&](const Context& ctx) {
    ctx.wait();
    ended = true;
  }));
  cancel();
  tasks.wait();
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroup, RefusedThreadIsAnErrorAndTheTaskNeverRuns) {
  TaskGroup tasks;
  std::atomic<bool> ran{false};
  taskdetail::failNextStarts(1);
  Error err = tasks.start([&](const Context&) { ran = true; });
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrThreadStart));
  EXPECT_EQ(tasks.running(), 0);
  // Only one start was refused.
  ASSERT_FALSE(tasks.start([&](const Context&) { ran = true; }));
  tasks.wait();
  EXPECT_TRUE(ran.load());
}

TEST(StartThread, OwnsOneThreadAndReportsARefusal) {
  std::atomic<bool> ran{false};
  {
    std::jthread t;
    ASSERT_FALSE(StartThread(t, [&] { ran = true; }));
  }
  EXPECT_TRUE(ran.load());
  std::jthread t;
  taskdetail::failNextStarts(1);
  Error err = StartThread(t, [] {});
  EXPECT_TRUE(Is(err, ErrThreadStart));
  EXPECT_FALSE(t.joinable());
}

}  // namespace
}  // namespace durev
