#include <iostream>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "platform/platform.h"
#include "version/version.h"

namespace durev::cli {
namespace {

std::multimap<int, Registrar>& registry() {
  static std::multimap<int, Registrar> r;
  return r;
}

}  // namespace

bool RegisterCommand(int order, Registrar add) {
  registry().emplace(order, std::move(add));
  return true;
}

int Execute(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Env env;
  env.out = &out;
  env.err = &err;
  CLI::App root{
      "Agente local do Zirod Connect: abre uma conexão de saída até o Zirod e executa, dentro da sua rede, "
      "só o que a lista local libera.",
      "durev-iziru"};
  root.formatter(env.help);  // before any subcommand: they inherit it
  env.help->set(&root, {"durev-iziru", "", ""});
  root.set_help_flag("-h,--help", "ajuda");
  root.set_version_flag("--version", "durev-iziru " + std::string(version::Version()), "mostra a versão");
  // Given twice, the last value counts, as usual for command-line flags.
  root.add_option("--config", env.globals.configFlag,
                  "arquivo de configuração (padrão do sistema ou ZIROD_AGENT_CONFIG)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root.add_option("--data-dir", env.globals.dataFlag,
                  "pasta de dados com a credencial (padrão do sistema ou ZIROD_AGENT_DATA)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Global flags stay valid after a subcommand.
  root.fallthrough();
  // One command per level: after "version" the word "allow" is an
  // argument (refused), not a second command to run. Inherited below.
  root.require_subcommand(0, 1);

  for (auto& [order, add] : registry()) add(root, env);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << root.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "erro: " << e.what() << "\n";
    return 1;
  }
  if (!env.ran) {
    // A group without a subcommand (or the bare root) shows its help.
    const CLI::App* shown = &root;
    while (!shown->get_subcommands().empty()) shown = shown->get_subcommands().front();
    out << shown->help();
    return 0;
  }
  if (!env.result) return 0;
  if (const auto* ex = As<ExitError>(env.result)) return ex->code();
  err << "erro: " << env.result.text() << "\n";
  return 1;
}

namespace {

const bool kVersionRegistered = RegisterCommand(90, [](CLI::App& root, Env& env) {
  auto* cmd = root.add_subcommand("version", "Mostra a versão");
  env.help->set(cmd, {"version", "", ""});
  cmd->callback(env.action([&env] {
    *env.out << "durev-iziru " << version::Version() << " (" << version::Revision() << ") contrato v"
             << version::kContractVersion << "\n";
    return Error{};
  }));
});

}  // namespace
}  // namespace durev::cli

int main(int argc, char** argv) {
  durev::platform::PrepareProcess();
  std::vector<std::string> given = durev::platform::Arguments(argc, argv);
  std::vector<const char*> args;
  args.reserve(given.size());
  for (const auto& a : given) args.push_back(a.c_str());
  // Under the service manager the arguments are its own: run the agent.
  if (auto svc = durev::platform::IsServiceStart(); svc.ok() && *svc) args = {args.empty() ? argv[0] : args[0], "run"};
  std::cout << std::unitbuf;
  int code = durev::cli::Execute(static_cast<int>(args.size()), args.data(), std::cout, std::cerr);
  std::cout.flush();
  return code;
}
