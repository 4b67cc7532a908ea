// The `run` command: the agent in the foreground, or under the service
// manager when it started the process.

#include "agent/agent.h"
#include "base/context.h"
#include "cli/commands.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "platform/console_stop.h"
#include "service/service.h"

namespace durev::cli {
namespace {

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
    platform::ConsoleStop stop;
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
