/*
 * Runs a helper program through posix_spawnp with standard input on /dev/null and both output
 * streams sharing one pipe, then reads that pipe under a deadline. The loop ends when the pipe
 * reports end of file, which happens once every writer is closed; the child is then reaped for its
 * exit code. On timeout or a poll failure the child is killed and reaped before the error returns,
 * so none is left behind.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and sigfillset are POSIX, not <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/secfile_platform.h"

extern char** environ;

namespace durev::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // An exit by signal gives -1, as CommandResult documents.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                 size_t maxOutput) {
  if (argv.empty()) return Error::New("nenhum programa para executar");
  int fds[2];
  // O_CLOEXEC keeps the pipe from leaking into other spawned programs; dup2 in the child makes
  // fresh copies without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", argv[0], errno);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  // The child starts with default signal handling, whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must close, or the read below would never see end of file.
  writeEnd.reset();
  if (rc != 0) return SysError("executar", argv[0], rc);

  CommandResult result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      waitChild(pid);
      // The seconds shown are whole: a limit of 1500 ms reads "1 s".
      return Error::New(argv[0] + ": não terminou em " + std::to_string(limit.count() / 1000) + " s");
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      int e = errno;
      ::kill(pid, SIGKILL);
      waitChild(pid);
      return SysError("poll", argv[0], e);
    }
    // Covers an interrupted poll and a poll that returned with time left; the deadline check above
    // runs again.
    if (n <= 0) continue;
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // With maxOutput 65536 and 65000 bytes kept, a 4096-byte read adds 536; later reads add
    // nothing but still empty the pipe so the child never blocks.
    size_t room = maxOutput - std::min(maxOutput, result.output.size());
    result.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  result.exitCode = waitChild(pid);
  return result;
}

}  // namespace durev::platform
