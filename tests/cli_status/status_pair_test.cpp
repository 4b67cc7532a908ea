/*
 * Drives the status, pair, unpair and rotate-key subcommands of the built executable inside a
 * temporary installation, and compares their exact text and JSON output. CommandTest lays out
 * etc/config.yaml, a data folder and a bin folder holding a fake systemctl that reports the
 * service as not found. run() prefixes every call with --config and --data-dir pointing at them.
 * Tests feed state to the command through files: agent.json for the credential, and status.json,
 * written by writeStatus, for what the service last reported. Pairing tests talk to a local
 * PairingEndpoint whose CA is made trusted through SSL_CERT_FILE.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/time.h"
#include "support/pairing/pairing_endpoint.h"
#include "support/process/run_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using durev::FormatRFC3339Nano;
using durev::Time;
using durev::testsupport::PairAnswer;
using durev::testsupport::PairingEndpoint;
using durev::testsupport::RunProcess;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

const char* const kCredential = R"({
  "agentId": "agt_123",
  "name": "ERP Matriz",
  "companyName": "Padaria Pão & Cia",
  "gateway": "https://gateway.test",
  "tunnelUrl": "wss://gateway.test/agent/v1/tunnel",
  "contract": 1,
  "pairedAt": "2026-01-15T08:30:00Z",
  "key": "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=",
  "keyCreatedAt": "2026-01-15T08:30:00Z"
})";

// An installation in a temporary folder; the service manager answers "not
// installed" through a fake systemctl first on PATH.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = fs::path(dir_.path()) / "etc" / "config.yaml";
    data_ = fs::path(dir_.path()) / "data";
    fs::create_directories(cfg_.parent_path());
    fs::create_directories(data_);
    fs::create_directories(fs::path(dir_.path()) / "bin");
    writeFile(fs::path(dir_.path()) / "bin" / "systemctl",
              "#!/bin/sh\ncase \"$1\" in show) echo LoadState=not-found;; esac\nexit 0\n");
    fs::permissions(fs::path(dir_.path()) / "bin" / "systemctl", fs::perms::owner_all);
    // TZ is UTC so printed local times match FormatRFC3339Nano output; the other entries start
    // empty here and are filled only by the tests that need them.
    env_ = {{"PATH", (fs::path(dir_.path()) / "bin").string() + ":" + std::getenv("PATH")},
            {"TZ", "UTC"},
            {"ZIROD_AGENT_IN_DOCKER", ""},
            {"ZIROD_AGENT_GATEWAY", ""},
            {"SSL_CERT_FILE", ""}};
  }
  durev::testsupport::ProcessResult run(std::vector<std::string> args) {
    // The global options go before the subcommand words, so each test passes only the subcommand
    // and its own arguments.
    args.insert(args.begin(), {DUREV_EXE, "--config", cfg_.string(), "--data-dir", data_.string()});
    return RunProcess(args, env_);
  }
  void writeStatus(const std::string& fields, Time updated) {
    // fields must be empty or end with a comma, since updatedAt is appended as the last member;
    // for example "\"state\":\"connected\"," gives {"state":"connected","updatedAt":"..."}.
    writeFile(data_ / "status.json", "{" + fields + R"("updatedAt":")" + FormatRFC3339Nano(updated) + "\"}\n");
  }

  durev::support::TempDir dir_{"durev-status"};
  fs::path cfg_, data_;
  std::map<std::string, std::string> env_;
};

// The version is read back from the output rather than fixed in the test; this prefix is what
// locates it.
constexpr const char* kVersionLine = "  Versão:            ";

TEST_F(CommandTest, StatusOfAMachineWhereNothingRanYet) {
  auto r = run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The version is the text between the prefix and " (contrato". It is then reused to build both
  // the text and the JSON expectations.
  const std::string version =
      r.out.substr(r.out.find(kVersionLine) + std::string(kVersionLine).size(),
                   r.out.find(" (contrato") - r.out.find(kVersionLine) - std::string(kVersionLine).size());
  EXPECT_EQ(r.out,
            "Agente local do Zirod Connect\n"
            "  Versão:            " +
                version +
                " (contrato v1)\n"
                "  Serviço:           não instalado\n"
                "  Pareamento:        não pareado (agente não pareado: rode durev-iziru pair <código>)\n"
                "  Conexão:           sem informação (o serviço ainda não rodou nesta máquina)\n"
                "\n"
                "Lista local (" +
                cfg_.string() +
                "):\n"
                "  (vazia: nada é liberado)\n");

  // The JSON keys come out in sorted order. The status member is absent when nothing has run yet.
  r = run({"status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"allow\": {},\n"
            "  \"configFile\": \"" +
                cfg_.string() +
                "\",\n"
                "  \"contract\": 1,\n"
                "  \"paired\": false,\n"
                "  \"service\": \"não instalado\",\n"
                "  \"version\": \"" +
                version +
                "\"\n"
                "}\n");
}

TEST_F(CommandTest, StatusOfAConnectedAgentInAnotherZone) {
  writeFile(data_ / "agent.json", kCredential);
  writeFile(cfg_, "allow:\n  http:\n    - host: erp.local\n      ports: [8080]\n");
  const Time now = Time::Now();
  // Brasília without a tz database: three hours behind UTC.
  env_["TZ"] = "<-03>3";
  const Time connected = Time::FromUnix(1768465800);  // 2026-01-15T08:30:00Z
  // lastSeenAt is 59.6 s before now, which the output shows as "há 1 min". lastError is filled in
  // to prove that it is hidden while the state is connected: the test expects no Motivo line.
  writeStatus(R"("state":"connected","version":"0.9.0","connectedAt":")" + FormatRFC3339Nano(connected) +
                  R"(","lastSeenAt":")" + FormatRFC3339Nano(now.Add(-std::chrono::milliseconds(59600))) +
                  R"(","lastError":"nunca mostrado quando conectado",)",
              now);
  auto r = run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string out = r.out;
  // With TZ three hours behind UTC, "Conectado desde" shows the connected instant three hours
  // earlier than its UTC form. Only the start of the version line is matched.
  EXPECT_NE(out.find("  Agente:            ERP Matriz · empresa Padaria Pão & Cia\n"
                     "  Id:                agt_123\n"
                     "  Zirod:             wss://gateway.test/agent/v1/tunnel\n"
                     "  Conexão:           conectado\n"
                     "  Conectado desde:   15/01/2026 05:30:00\n"
                     "  Visto por último:  há 1 min\n"
                     "  Versão no serviço: 0.9.0 (reinicie o serviço para usar "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Motivo"), std::string::npos);
  // With one http rule in the list, the summary line starts "http 1".
  EXPECT_NE(out.find("\nLista local (" + cfg_.string() + "):\n  http 1  "), std::string::npos) << out;

  r = run({"status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  \"paired\": true,\n  \"service\": \"não instalado\",\n  \"stale\": false,\n"
                       "  \"status\": {\n    \"state\": \"connected\",\n    \"version\": \"0.9.0\",\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"allow\": {\n    \"http\": [\n      {\n        \"host\": \"erp.local\""), std::string::npos)
      << r.out;
}

TEST_F(CommandTest, StaleRevokedAndBroken) {
  const Time now = Time::Now();
  // status.json that is three minutes old is shown with its state but flagged as stale. A config
  // that cannot be parsed becomes an error block in the text and configError in the JSON, not a
  // failed exit.
  writeStatus(R"("state":"connected",)", now.Add(-std::chrono::minutes(3)));
  writeFile(cfg_, "allow: [\n");
  auto r = run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  Conexão:           conectado (informação de há 3 min: o serviço parece parado)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  ERRO: "), std::string::npos);
  EXPECT_NE(r.out.find("\n  Enquanto o arquivo estiver inválido o agente recusa todos os pedidos.\n"),
            std::string::npos);

  r = run({"status", "--json"});
  EXPECT_NE(r.out.find("  \"configError\": \""), std::string::npos) << r.out;
  // When the config is broken, the JSON leaves out allow entirely rather than showing an empty
  // list.
  EXPECT_EQ(r.out.find("\"allow\""), std::string::npos);
  EXPECT_NE(r.out.find("  \"stale\": true,\n"), std::string::npos);

  // The j delimiter is needed because the content holds )" after 4403, which would end a plain raw
  // string.
  writeStatus(R"j("state":"revoked","lastError":"revogado (4403)",)j", now);
  r = run({"status"});
  EXPECT_NE(r.out.find("  Conexão:           revogado na tela do Zirod\n  Motivo:            revogado (4403)\n"),
            std::string::npos)
      << r.out;

  // The environment variable alone changes the Serviço line, even though the fake systemctl is
  // still first on PATH.
  env_["ZIROD_AGENT_IN_DOCKER"] = "1";
  r = run({"status"});
  EXPECT_NE(r.out.find("  Serviço:           container Docker\n"), std::string::npos);
}

TEST_F(CommandTest, AgoBoundaries) {
  const Time now = Time::Now();
  struct Case {
    std::chrono::milliseconds before;
    std::string want;
  };
  const Time twoDays = now.Add(-std::chrono::hours(48));
  const std::string date = [&] {
    // 48 h or more: the local date and time to the minute (TZ is UTC here).
    std::string s = FormatRFC3339Nano(Time::FromUnix(twoDays.UnixSec()));
    // Builds dd/mm/yyyy hh:mm from the RFC 3339 text: offsets 8–9 hold the day, 5–6 the month, 0–3
    // the year, and 11–15 the hour and minute.
    return s.substr(8, 2) + "/" + s.substr(5, 2) + "/" + s.substr(0, 4) + " " + s.substr(11, 5);
  }();
  // The cases sit on the edges. 59.6 s shows as 1 min. 47 h 59 min still shows as 47 h, so hours
  // are not rounded up. Exactly 48 h switches to the date.
  for (const Case& c : {Case{std::chrono::milliseconds(59600), "há 1 min"},
                        Case{std::chrono::minutes(47 * 60 + 59), "há 47 h"}, Case{std::chrono::hours(48), date}}) {
    writeStatus(R"("state":"connected","lastSeenAt":")" + FormatRFC3339Nano(now.Add(-c.before)) + "\",", now);
    auto r = run({"status"});
    EXPECT_NE(r.out.find("  Visto por último:  " + c.want + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(CommandTest, PairSavesTheCredentialAndTellsWhatIsNext) {
  PairingEndpoint ep;
  const auto caFile = fs::path(dir_.path()) / "ca.pem";
  writeFile(caFile, ep.caPEM());
  env_["SSL_CERT_FILE"] = caFile.string();
  // The code is given lower-case with a dash; the endpoint records it as P9DP10RK, upper-cased
  // with the dash removed.
  auto r = run({"pair", "--gateway", ep.baseURL(), "p9dp-10rk"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Pareado: agente \"Agente\" da empresa \"Empresa\".\n"
      "Credencial gravada em " +
          (data_ / "agent.json").string() +
          ".\n"
          "\n"
          "A lista local está vazia: o agente vai recusar tudo até você liberar o que ele pode alcançar, por exemplo:\n"
          "  durev-iziru allow add sql --engine sqlserver --host erp-sql.local --database ERP\n");
  ASSERT_EQ(ep.seen().size(), 1u);
  EXPECT_TRUE(ep.seen()[0].check.ok) << ep.seen()[0].check.problem;
  EXPECT_EQ(ep.seen()[0].check.code, "P9DP10RK");
  EXPECT_EQ(ep.seen()[0].check.os, "linux");
  // The credential file ends up readable and writable by its owner only.
  EXPECT_EQ(fs::status(data_ / "agent.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Paired: refused without touching the network, unless forced.
  r = run({"pair", "--gateway", ep.baseURL(), "P9DP10RK"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "erro: este agente já está pareado (Agente, Empresa). Para parear de novo use --force\n");
  EXPECT_EQ(ep.seen().size(), 1u);
  // --force repeats the pairing, and the request reaches the endpoint again.
  r = run({"pair", "--force", "--gateway", ep.baseURL(), "P9DP10RK"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ep.seen().size(), 2u);

  // Two codes: the argument check refuses before anything else.
  r = run({"pair", "P9DP10RK", "OTHER"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("erro: ", 0), 0u);
  EXPECT_EQ(ep.seen().size(), 2u);
}

TEST_F(CommandTest, PairWithARevokedCredentialAsksTheGateway) {
  std::string revoked = kCredential;
  // Inserts revokedAt just before the closing brace, so the credential stays valid JSON with one
  // extra member.
  revoked.insert(revoked.rfind('}'), ",\"revokedAt\": \"2026-02-01T00:00:00Z\"\n");
  writeFile(data_ / "agent.json", revoked);
  PairingEndpoint ep;
  ep.answer(PairAnswer::Problem(400, "connect.agent_pairing_code_invalid"));
  writeFile(fs::path(dir_.path()) / "ca.pem", ep.caPEM());
  env_["SSL_CERT_FILE"] = (fs::path(dir_.path()) / "ca.pem").string();
  // The gateway comes from the environment instead of --gateway. The endpoint is set to answer
  // with a 400 problem, so this pairing must fail.
  env_["ZIROD_AGENT_GATEWAY"] = ep.baseURL();
  // A revoked credential does not block pairing the way a live one does: the request reaches the
  // endpoint.
  auto r = run({"pair", "P9DP10RK"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ep.seen().size(), 1u);
  EXPECT_EQ(readFile(data_ / "agent.json"), revoked);  // a failed pairing leaves the old file
}

TEST_F(CommandTest, UnpairTwiceAndRotateKey) {
  // Without a credential, rotate-key fails and writes no marker file.
  auto r = run({"rotate-key"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "erro: agente não pareado: rode durev-iziru pair <código>\n");
  EXPECT_FALSE(fs::exists(data_ / "rotate-key"));

  writeFile(data_ / "agent.json", kCredential);
  r = run({"rotate-key"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Troca de chave pedida: o serviço troca em até 20 s se estiver conectado.\n");
  const std::string marker = readFile(data_ / "rotate-key");
  // The marker holds the request time in RFC 3339 form YYYY-MM-DDThh:mm:ssZ. That form is
  // 4+1+2+1+2+1+2+1+2+1+2+1 = 20 characters.
  EXPECT_TRUE(durev::ParseRFC3339(marker).ok()) << marker;
  EXPECT_EQ(marker.size(), 20u) << marker;  // whole seconds, UTC
  EXPECT_EQ(marker.back(), 'Z');
  EXPECT_EQ(fs::status(data_ / "rotate-key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The second unpair, run with the credential already gone, still exits 0 with the same message.
  for (int i = 0; i < 2; i++) {
    r = run({"unpair"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Credencial apagada. O agente deixa de conectar. Revogue-o também na tela do Zirod (Conectores > Agente "
              "local).\n");
  }
  EXPECT_FALSE(fs::exists(data_ / "agent.json"));
}

}  // namespace
