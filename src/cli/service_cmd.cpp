// service install|uninstall|start|stop|restart

#include "cli/commands.h"
#include "paths/paths.h"
#include "service/service.h"

namespace durev::cli {
namespace {

// Installs the path of the running binary with the resolved config and data locations, so the
// service runs this same executable.
Error install(const Env& env) {
  auto exe = ownExecutable();
  if (!exe.ok()) return exe.error();
  const auto p = paths::Resolve(env.globals.configFlag, env.globals.dataFlag);
  if (Error err = service::Install(*exe, p.ConfigFile, p.DataDir)) return err;
  *env.out << "Serviço instalado e iniciado. Próximo passo: durev-iziru pair <código da tela>.\n";
  return {};
}

void addService(CLI::App& root, Env& env) {
  auto* svc = root.add_subcommand("service", "Instala e controla o serviço (Windows ou systemd)");
  env.help->set(svc, {"service", "", ""});
  // As on the root, at most one action per call; with none, Execute shows the group's own help.
  svc->require_subcommand(0, 1);

  // Table for the four actions that take no arguments and print a fixed message; install is added
  // separately because it needs env.
  struct Sub {
    const char* name;
    const char* help;
    Error (*op)();
    const char* done;
  };
  auto* inst = svc->add_subcommand("install", "Instala e inicia o serviço (como administrador/root)");
  env.help->set(inst, {"install", "", ""});
  inst->callback(env.action([&env] { return install(env); }));
  for (const Sub& s :
       {Sub{"uninstall", "Remove o serviço (mantém config e credencial)", service::Uninstall, "Serviço removido."},
        Sub{"start", "Inicia o serviço", service::Start, "Serviço iniciado."},
        Sub{"stop", "Para o serviço", service::Stop, "Serviço parado."},
        Sub{"restart", "Reinicia o serviço", service::Restart, "Serviço reiniciado."}}) {
    auto* cmd = svc->add_subcommand(s.name, s.help);
    env.help->set(cmd, {s.name, "", ""});
    // s is captured by copy; its fields point to string literals, so the callback stays valid
    // after the loop's temporary table is gone.
    cmd->callback(env.action([&env, s] {
      if (Error err = s.op()) return err;
      *env.out << s.done << "\n";
      return Error{};
    }));
  }
}

const bool kRegistered = RegisterCommand(60, [](CLI::App& root, Env& env) { addService(root, env); });

}  // namespace
}  // namespace durev::cli
