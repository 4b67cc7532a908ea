// The `run` command: the agent in the foreground, or under the service
// manager when it started the process.

#include <poll.h>
#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t is POSIX, not <csignal>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "base/context.h"
#include "cli/commands.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "service/service.h"

namespace durev::cli {
namespace {

// Ends a run's context at SIGINT or SIGTERM. Both are blocked in the calling
// thread before the run starts any thread (threads inherit the mask), so they
// arrive only here, through a signal descriptor. Every one that comes while
// the run lasts is taken: a second Ctrl+C during the stop changes nothing.
class SignalStop {
 public:
  SignalStop() = default;
  ~SignalStop() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);  // eventfd: cannot fail with a valid descriptor
      thread_.join();
    }
    // Signals that came after the watcher's last look still count as taken;
    // only those after the mask is restored get the default action.
    if (sigFd_ >= 0) {
      drain();
      ::close(sigFd_);
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  [[nodiscard]] Error start(Canceller cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    blocked_ = true;
    sigFd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigFd_ < 0) return sysError("signalfd");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) return sysError("eventfd");
    return StartThread(thread_, [this, cancel = std::move(cancel)] { watch(cancel); });
  }

 private:
  static Error sysError(std::string_view op) {
    return Error::New(std::string(op) + ": " + std::generic_category().message(errno));
  }

  void watch(const Canceller& cancel) {
    std::array<pollfd, 2> fds{{{sigFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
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

  void drain() const {
    signalfd_siginfo info{};
    while (::read(sigFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {}
  }

  sigset_t set_{};
  sigset_t old_{};
  bool blocked_ = false;
  int sigFd_ = -1;
  int wakeFd_ = -1;
  std::jthread thread_;
};

Error runCommand(const Globals& g) {
  paths::Paths p = paths::Resolve(g.configFlag, g.dataFlag);
  if (service::IsWindowsService()) {
    return service::RunAsService(
        // By value: a run that ignores the stop outlives this call.
        [p](const Context& ctx) { return agent::runAgent(ctx, p.ConfigFile, p.DataDir, nullptr); });
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  {
    SignalStop stop;
    if (auto serr = stop.start(cancel)) return Wrap("não preparou a parada por sinal: %w", serr);
    err = agent::runAgent(ctx, p.ConfigFile, p.DataDir, logging::Stderr());
  }
  cancel();
  if (Is(err, ErrCanceled)) return {};
  return err;
}

const bool kRunRegistered = RegisterCommand(10, [](CLI::App& root, Env& env) {
  auto* cmd = root.add_subcommand("run", "Roda o agente em primeiro plano (o serviço usa este comando)");
  env.help->set(cmd, {"run", "", ""});
  cmd->callback(env.action([&env] { return runCommand(env.globals); }));
});

}  // namespace
}  // namespace durev::cli
