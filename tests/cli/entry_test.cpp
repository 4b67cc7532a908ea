#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/process/run_process.h"

namespace durev {
namespace {

using testsupport::RunProcess;

TEST(Entry, VersionFlagAndCommand) {
  auto r = RunProcess({DUREV_EXE, "--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "durev-iziru 1.1.0\n");
  EXPECT_EQ(r.err, "");

  r = RunProcess({DUREV_EXE, "version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("durev-iziru 1\\.1\\.0 \\([0-9a-f]{40}\\) contrato v1\n"))) << r.out;
}

TEST(Entry, FailuresAreOneErrorLineWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{DUREV_EXE, "version", "extra"}},
      {{DUREV_EXE, "run", "extra"}},
      {{DUREV_EXE, "no-such-command"}},
      {{DUREV_EXE, "--no-such-flag"}},
      {{DUREV_EXE, "version", "--config"}},  // flag without its value
      // Another command's name is an argument here, not a second command.
      {{DUREV_EXE, "version", "allow"}},
      {{DUREV_EXE, "version", "version"}},
      {{DUREV_EXE, "allow", "list", "version"}},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.rfind("erro: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Entry, GlobalFlagsBeforeOrAfterSubcommand) {
  for (auto args : {std::vector<std::string>{DUREV_EXE, "--config", "/tmp/x.yaml", "version"},
                    std::vector<std::string>{DUREV_EXE, "version", "--data-dir", "/tmp/d"},
                    std::vector<std::string>{DUREV_EXE, "--config=/tmp/a.yaml", "version", "--config", "/tmp/b"}}) {
    auto r = RunProcess(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("contrato v1"), std::string::npos);
  }
}

// A global flag given twice keeps its last value, wherever each one stands.
TEST(Entry, RepeatedGlobalFlagKeepsLastValue) {
  const std::string dir = ::testing::TempDir();
  const std::string bad = dir + "/entry-bad-config.yaml";
  const std::string missing = dir + "/entry-missing-config.yaml";
  std::remove(missing.c_str());
  {
    std::ofstream f(bad);
    f << "x: [\n";
  }
  auto r = RunProcess({DUREV_EXE, "--config", bad, "allow", "list", "--config", missing});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = RunProcess({DUREV_EXE, "--config", missing, "allow", "list", "--config", bad});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("erro: ", 0), 0u) << r.err;
  std::remove(bad.c_str());
}

// Commands are added in a fixed order but listed by name.
TEST(Entry, RootHelpListsCommandsByName) {
  auto r = RunProcess({DUREV_EXE, "--help"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Agente local do Zirod Connect: abre uma conexão de saída até o Zirod e executa, dentro da "
                       "sua rede, só o que a lista local libera."),
            std::string::npos);
  EXPECT_NE(r.out.find("arquivo de configuração (padrão do sistema ou ZIROD_AGENT_CONFIG)"), std::string::npos);
  auto at = r.out.find("Comandos:");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::vector<std::string> names;
  std::regex line("\\n  ([a-z-]+) ");
  std::string rest = r.out.substr(at);
  for (std::sregex_iterator it(rest.begin(), rest.end(), line), end; it != end; ++it) names.push_back((*it)[1]);
  ASSERT_GE(names.size(), 2u) << r.out;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.out;
  EXPECT_NE(std::find(names.begin(), names.end(), "version"), names.end());
}

// Every command's own page speaks Portuguese, like the root's.
TEST(Entry, CommandHelpPagesArePortuguese) {
  for (std::string cmd : {"run", "pair", "unpair", "status", "allow", "service", "update", "rotate-key", "version"}) {
    auto r = RunProcess({DUREV_EXE, cmd, "--help"});
    EXPECT_EQ(r.exit_code, 0) << cmd;
    EXPECT_NE(r.out.find("Uso:\n  durev-iziru " + cmd), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Usage"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OPTIONS"), std::string::npos) << r.out;
  }
}

TEST(Entry, HelpOnRequest) {
  auto r = RunProcess({DUREV_EXE, "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--data-dir"), std::string::npos);
  EXPECT_NE(r.out.find("pasta de dados com a credencial (padrão do sistema ou ZIROD_AGENT_DATA)"), std::string::npos);
  EXPECT_NE(r.out.find("version"), std::string::npos);
}

}  // namespace
}  // namespace durev
