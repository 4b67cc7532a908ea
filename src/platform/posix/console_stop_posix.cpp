// SIGINT and SIGTERM are blocked in the calling thread before the run
// starts any thread (threads inherit the mask), so they arrive only here,
// through a signal descriptor watched by an owned thread.

#include <poll.h>
#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t is POSIX, not <csignal>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "base/task_group.h"
#include "platform/console_stop.h"

namespace durev::platform {

struct ConsoleStop::State {
  sigset_t set{};
  sigset_t old{};
  bool blocked = false;
  int sigFd = -1;
  int wakeFd = -1;
  std::jthread thread;

  void drain() const {
    signalfd_siginfo info{};
    while (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {}
  }

  void watch(const Canceller& cancel) {
    std::array<pollfd, 2> fds{{{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
    for (;;) {
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && fds[1].revents != 0) return;
      if (n > 0 && fds[0].revents == POLLIN) {
        drain();
        cancel();
        continue;
      }
      // Not expected with two valid descriptors: stop the run rather than
      // leave it deaf to the signals (or spin on an error).
      cancel();
      return;
    }
  }
};

namespace {

Error sysError(std::string_view op) {
  return Error::New(std::string(op) + ": " + std::generic_category().message(errno));
}

}  // namespace

ConsoleStop::ConsoleStop() : s_(std::make_unique<State>()) {}

ConsoleStop::~ConsoleStop() {
  if (s_->thread.joinable()) {
    uint64_t one = 1;
    (void)!::write(s_->wakeFd, &one, sizeof one);  // eventfd: cannot fail with a valid descriptor
    s_->thread.join();
  }
  // Signals that came after the watcher's last look still count as taken;
  // only those after the mask is restored get the default action.
  if (s_->sigFd >= 0) {
    s_->drain();
    ::close(s_->sigFd);
  }
  if (s_->wakeFd >= 0) ::close(s_->wakeFd);
  if (s_->blocked) pthread_sigmask(SIG_SETMASK, &s_->old, nullptr);
}

Error ConsoleStop::start(Canceller cancel) {
  State& s = *s_;
  sigemptyset(&s.set);
  sigaddset(&s.set, SIGINT);
  sigaddset(&s.set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &s.set, &s.old);
  s.blocked = true;
  s.sigFd = ::signalfd(-1, &s.set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (s.sigFd < 0) return sysError("signalfd");
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (s.wakeFd < 0) return sysError("eventfd");
  return StartThread(s.thread, [&s, cancel = std::move(cancel)] { s.watch(cancel); });
}

}  // namespace durev::platform
