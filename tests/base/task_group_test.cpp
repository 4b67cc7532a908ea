#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "support/eventually.h"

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

// Counts the threads that have ended: a thread-local object's destructor
// runs as its thread exits, before a join of that thread returns.
std::atomic<int> threadsEnded{0};
struct ThreadEndMark {
  bool armed = false;
  ~ThreadEndMark() {
    if (armed) threadsEnded++;
  }
};
thread_local ThreadEndMark endMark;

// Holds every task started with it until release().
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void hold() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(TaskGroup, ATaskAfterAnIdleOneRunsOnTheParkedThread) {
  TaskGroup tasks;
  std::thread::id first, second;
  ASSERT_FALSE(tasks.start([&](const Context&) { first = std::this_thread::get_id(); }));
  tasks.wait();
  EXPECT_EQ(tasks.idle(), 1);
  ASSERT_FALSE(tasks.start([&](const Context&) { second = std::this_thread::get_id(); }));
  tasks.wait();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(tasks.idle(), 1);
}

TEST(TaskGroup, ATaskCountsUntilItReturnsAndItsCapturesAreGone) {
  TaskGroup tasks;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  Gate gate;
  ASSERT_FALSE(tasks.start([&, held = std::move(held)](const Context&) { gate.hold(); }));
  EXPECT_EQ(tasks.running(), 1);
  gate.release();
  tasks.wait();
  // The thread is parked, but what the task captured went before the count dropped.
  EXPECT_EQ(tasks.running(), 0);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(tasks.idle(), 1);
}

TEST(TaskGroup, DestructorJoinsParkedThreads) {
  threadsEnded = 0;
  {
    TaskGroup tasks(Context::Background(), TaskGroupOptions{8, std::chrono::hours(1)});
    Gate gate;
    for (int i = 0; i < 3; i++) {
      ASSERT_FALSE(tasks.start([&](const Context&) {
        endMark.armed = true;
        gate.hold();
      }));
    }
    gate.release();
    tasks.wait();
    EXPECT_EQ(tasks.idle(), 3);
    EXPECT_EQ(threadsEnded.load(), 0);
  }
  EXPECT_EQ(threadsEnded.load(), 3);
}

TEST(TaskGroup, ParkedThreadsAreBounded) {
  TaskGroup tasks(Context::Background(), TaskGroupOptions{2, std::chrono::hours(1)});
  Gate gate;
  for (int i = 0; i < 4; i++) ASSERT_FALSE(tasks.start([&](const Context&) { gate.hold(); }));
  gate.release();
  tasks.wait();
  EXPECT_EQ(tasks.idle(), 2);
}

TEST(TaskGroup, ParkedThreadsEndWhenIdleTooLong) {
  TaskGroup tasks(Context::Background(), TaskGroupOptions{8, 20ms});
  Gate gate;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(tasks.start([&](const Context&) { gate.hold(); }));
  gate.release();
  tasks.wait();
  EXPECT_TRUE(support::eventually([&] { return tasks.idle() == 0; }));
  // A task after that gets a new thread.
  std::atomic<bool> ran{false};
  ASSERT_FALSE(tasks.start([&](const Context&) { ran = true; }));
  tasks.wait();
  EXPECT_TRUE(ran.load());
}

TEST(TaskGroup, RefusedNewThreadIsStillAnErrorWhenNoneIsParked) {
  TaskGroup tasks;
  ASSERT_FALSE(tasks.start([](const Context&) {}));
  tasks.wait();
  ASSERT_EQ(tasks.idle(), 1);
  Gate gate;
  // The first task takes the parked thread and creates none; the second
  // needs a new one, which the system refuses.
  taskdetail::failNextStarts(1);
  ASSERT_FALSE(tasks.start([&](const Context&) { gate.hold(); }));
  std::atomic<bool> ran{false};
  Error err = tasks.start([&](const Context&) { ran = true; });
  taskdetail::failNextStarts(0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrThreadStart));
  EXPECT_EQ(tasks.running(), 1);
  gate.release();
  tasks.wait();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(tasks.running(), 0);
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
