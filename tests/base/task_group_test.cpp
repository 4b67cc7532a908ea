#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A real refusal by the system: in a child process whose address space has
// no room for another thread stack, start() reports it and the child lives.
TEST(TaskGroup, SystemRefusalInAChildProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TaskGroup tasks;
    // Reserve nothing more than what is mapped now, plus a little.
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!f || fscanf(f, "%lu", &pages) != 1) _exit(3);
    fclose(f);
    lim.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (1u << 20);
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
    // Stacks of threads that already ended are reused without new memory:
    // hold threads until the system refuses one.
    std::atomic<bool> release{false};
    Error err;
    int started = 0;
    while (started < 1000) {
      err = tasks.start([&](const Context&) {
        while (!release) std::this_thread::sleep_for(1ms);
      });
      if (err) break;
      ++started;
    }
    if (!err) _exit(5);
    if (!Is(err, ErrThreadStart)) _exit(6);
    if (tasks.running() != started) _exit(7);
    release = true;
    tasks.wait();
    if (tasks.running() != 0) _exit(8);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace durev
