#include <algorithm>
#include <iostream>
#include <memory>
#include <map>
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

// Commands are added in a fixed order; the help lists them by name.
class RootHelp final : public CLI::Formatter {
 public:
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::vector<std::string> groups;
    for (const CLI::App* sub : app->get_subcommands({})) {
      if (sub->get_name().empty() || sub->get_group().empty()) continue;
      if (std::find(groups.begin(), groups.end(), sub->get_group()) == groups.end()) groups.push_back(sub->get_group());
    }
    std::string out;
    for (const auto& group : groups) {
      auto subs = app->get_subcommands([&group](const CLI::App* sub) {
        return !sub->get_name().empty() && sub->get_group() == group;
      });
      std::sort(subs.begin(), subs.end(),
                [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
      out += "\n" + group + ":\n";
      for (const CLI::App* sub : subs) {
        out += mode == CLI::AppFormatMode::All ? sub->help(sub->get_name(), CLI::AppFormatMode::Sub) + "\n"
                                               : make_subcommand(sub);
      }
    }
    return out;
  }
};

}  // namespace

bool RegisterCommand(int order, Registrar add) {
  registry().emplace(order, std::move(add));
  return true;
}

int Execute(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Env env;
  env.out = &out;
  env.err = &err;
  CLI::App root{"Agente local do Zirod Connect: abre uma conexão de saída até o Zirod e executa, dentro da sua rede, "
                "só o que a lista local libera.",
                "durev-iziru"};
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
  root.formatter(std::make_shared<RootHelp>());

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
  if (const auto* ex = as<ExitError>(env.result)) return ex->code();
  err << "erro: " << env.result.text() << "\n";
  return 1;
}

namespace {

const bool kVersionRegistered = RegisterCommand(90, [](CLI::App& root, Env& env) {
  auto* cmd = root.add_subcommand("version", "Mostra a versão");
  cmd->callback(env.action([&env] {
    *env.out << "durev-iziru " << version::Version() << " (" << version::Revision() << ") contrato v"
              << version::kContractVersion << "\n";
    return Error{};
  }));
});

}  // namespace
}  // namespace durev::cli

int main(int argc, char** argv) {
  std::vector<const char*> args(argv, argv + argc);
  // Under the service manager the arguments are its own: run the agent.
  if (auto svc = durev::platform::IsServiceStart(); svc.ok() && *svc) args = {argv[0], "run"};
  std::cout << std::unitbuf;
  int code = durev::cli::Execute(static_cast<int>(args.size()), args.data(), std::cout, std::cerr);
  std::cout.flush();
  return code;
}
