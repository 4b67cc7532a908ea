#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/task_group.h"

// The thread refusal test needs fork and address-space limits (POSIX only).

namespace durev {
namespace {

using namespace std::chrono_literals;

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
