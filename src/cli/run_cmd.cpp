// The `run` command: the agent in the foreground, or under the service
// manager when it started the process.

#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and sigtimedwait are POSIX, not <csignal>

#include <ctime>

#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "base/context.h"
#include "cli/commands.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "service/service.h"

namespace durev::cli {
namespace {

// Ends ctx at SIGINT or SIGTERM. The two signals are blocked in every thread
// the run starts (they inherit the mask), so only this watcher takes them.
class SignalStop {
 public:
  explicit SignalStop(Canceller cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      timespec tick{0, 200 * 1000 * 1000};
      while (!stop_.load()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) {
          cancel();
          return;
        }
      }
    });
  }
  ~SignalStop() {
    stop_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Error runCommand(const Globals& g) {
  paths::Paths p = paths::Resolve(g.configFlag, g.dataFlag);
  if (service::IsWindowsService()) {
    return service::RunAsService(
        [&p](const Context& ctx) { return agent::runAgent(ctx, p.ConfigFile, p.DataDir, nullptr); });
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  {
    SignalStop stop(cancel);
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
