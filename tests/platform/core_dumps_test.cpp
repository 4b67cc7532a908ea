#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core_dumps.h"

namespace durev::platform {
namespace {

// Exit status of a child that checks its own state; bits name what failed.
int inChild(bool disable) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int bad = 0;
    if (disable && DisableCoreDumps()) bad |= 1;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) bad |= 2;
    rlimit lim{};
    if (::getrlimit(RLIMIT_CORE, &lim) != 0 || lim.rlim_cur != 0) bad |= 4;
    if (lim.rlim_max != 0) bad |= 8;
    // The hard limit is down too: nothing in the process can raise it again.
    rlimit up{1 << 20, 1 << 20};
    if (::setrlimit(RLIMIT_CORE, &up) == 0) bad |= 16;
    ::_exit(bad);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(DisableCoreDumps, ProcessIsNotDumpableAndHasNoCoreSize) {
  EXPECT_EQ(inChild(true), 0);
  // The checks can fail: a child left alone is dumpable, and as root (or
  // with a raised hard limit) may grow its core size.
  EXPECT_NE(inChild(false), 0);
}

}  // namespace
}  // namespace durev::platform
