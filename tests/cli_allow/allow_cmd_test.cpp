#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>
#include <algorithm>

#include "support/process/run_process.h"
#include "support/temp_dir.h"

namespace durev {
namespace {

using testsupport::ProcessResult;
using testsupport::RunProcess;

const std::string kHeader =
    "# Configuração do agente local do Zirod Connect.\n"
    "# A lista \"allow\" diz o que o agente pode alcançar na sua rede. Tudo que não\n"
    "# estiver aqui é recusado, mesmo que o pedido venha do Zirod.\n"
    "# Edite com \"durev-iziru allow add/remove\" ou à mão; o agente relê sozinho.\n";

class AllowCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    config_ = dir_ + "/config.yaml";
  }

  // Runs durev-iziru --config <config> args...
  ProcessResult run(std::vector<std::string> args) {
    std::vector<std::string> argv = {DUREV_EXE, "--config", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"ZIROD_AGENT_CONFIG", ""}, {"ZIROD_AGENT_DATA", ""}});
  }
  std::string file() const {
    std::ifstream f(config_, std::ios::binary);
    if (!f) return "<missing>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void write(const std::string& text) { std::ofstream(config_, std::ios::binary | std::ios::trunc) << text; }
  void expectOK(const ProcessResult& r, const std::string& out) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  void expectError(const ProcessResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "erro: " + message + "\n");
  }

  support::TempDir tmp_{"allow-cmd"};
  std::string dir_, config_;
};

TEST_F(AllowCmd, ListOfMissingFileIsEmptyAndWritesNothing) {
  expectOK(run({"allow", "list"}), "  (vazia: nada é liberado)\n");
  EXPECT_EQ(file(), "<missing>");
}

TEST_F(AllowCmd, AddHTTPFromURLAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string printed;  // after "Liberado: "
    std::string stored;   // the rule in the file
  } cases[] = {
      {{"https://erp.local/rest/", "--port", "8443"},
       "https erp.local porta 8443 caminho /rest · métodos GET, HEAD",
       "    - host: erp.local\n      ports:\n        - 8443\n      schemes:\n        - https\n      path_prefix: "
       "/rest\n"},
      {{"https://erp.local:9443", "--port", "8443", "--scheme", "http", "--path", "/api"},
       "https erp.local porta 9443 caminho /api · métodos GET, HEAD",
       "    - host: erp.local\n      ports:\n        - 9443\n      schemes:\n        - https\n      path_prefix: "
       "/api\n"},
      {{"http://ERP.Local"},
       "http erp.local porta 80 · métodos GET, HEAD",
       "    - host: erp.local\n      ports:\n        - 80\n      schemes:\n        - http\n"},
      {{"https://erp.local/relatórios"},
       "https erp.local porta 443 caminho /relatórios · métodos GET, HEAD",
       "    - host: erp.local\n      ports:\n        - 443\n      schemes:\n        - https\n      path_prefix: "
       "/relatórios\n"},
      {{"http://[fd00::5]:8080/a/b"},
       "http fd00::5 porta 8080 caminho /a/b · métodos GET, HEAD",
       "    - host: fd00::5\n      ports:\n        - 8080\n      schemes:\n        - http\n      path_prefix: /a/b\n"},
      {{"--host", "api.local", "--method", "get, post", "--method", "PUT"},
       "http/https api.local porta padrão · métodos GET, POST, PUT",
       "    - host: api.local\n      methods:\n        - GET\n        - POST\n        - PUT\n"},
      {{"--host", "10.0.0.0/24", "--port", "8080,8081", "--port", "9000", "--scheme", "HTTPS", "--ca-file",
        "/etc/ca.pem", "--insecure-skip-verify"},
       "https 10.0.0.0/24 porta 8080,8081,9000 · métodos GET, HEAD · CA /etc/ca.pem · sem validar certificado",
       "    - host: 10.0.0.0/24\n      ports:\n        - 8080\n        - 8081\n        - 9000\n      schemes:\n"
       "        - https\n      ca_file: /etc/ca.pem\n      insecure_skip_verify: true\n"},
  };
  for (const auto& c : cases) {
    ::unlink(config_.c_str());
    std::vector<std::string> args = {"allow", "add", "http"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expectOK(run(args), "Liberado: " + c.printed + "\n");
    EXPECT_EQ(file(), kHeader + "allow:\n  http:\n" + c.stored) << c.args[0];
  }
}

TEST_F(AllowCmd, AddHTTPRefusals) {
  write("log_level: info\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "informe a URL ou --host"},
      {{"--port", "8080"}, "informe a URL ou --host"},
      {{"ftp://files.local/x"}, "use uma URL como https://host:porta/caminho"},
      {{"", "--host", "erp.local"}, "use uma URL como https://host:porta/caminho"},
      {{"erp.local:8080"}, "use uma URL como https://host:porta/caminho"},
      {{"http:///path"}, "use uma URL como https://host:porta/caminho"},
      {{"http://erp.local:99999999999999999999/"}, "porta inválida \"99999999999999999999\""},
      {{"http://erp.local:70000/"}, "allow.http[0]: porta inválida 70000"},
      {{"--host", "*.local"}, "allow.http[0]: curinga amplo demais \"*.local\""},
      {{"--host", "erp.local", "--path", "rest"}, "allow.http[0]: path_prefix precisa começar com /"},
      {{"--host", "erp.local", "--method", "GET/POST"}, "allow.http[0]: método inválido \"GET/POST\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"allow", "add", "http"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expectError(run(args), c.message);
    EXPECT_EQ(file(), "log_level: info\n");
  }
  // The command library's own refusals.
  auto r = run({"allow", "add", "http", "http://a.local", "http://b.local"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("erro: ", 0), 0u);
  r = run({"allow", "add", "http", "--host", "a.local", "--port", "abc"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("erro: ", 0), 0u);
  EXPECT_EQ(file(), "log_level: info\n");
}

TEST_F(AllowCmd, NewRuleIsValidatedAtItsPosition) {
  write("allow:\n  http:\n    - host: a.local\n    - host: b.local\n");
  expectError(run({"allow", "add", "http", "--host", "bad..host"}), "allow.http[2]: host inválido \"bad..host\"");
  EXPECT_EQ(file(), "allow:\n  http:\n    - host: a.local\n    - host: b.local\n");
}

TEST_F(AllowCmd, BrokenFileIsLeftAlone) {
  const std::string broken = "# meu arquivo\nlog-level: debug\n";
  write(broken);
  auto r = run({"allow", "add", "http", "--host", "erp.local"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "erro: config inválida: yaml: line 2: field log-level not found in type config.Config\n");
  r = run({"allow", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("erro: config inválida: ", 0), 0u);
  EXPECT_EQ(file(), broken);
}

TEST_F(AllowCmd, AddSQLMergesSameServerAndTransport) {
  expectOK(run({"allow", "add", "sql", "--engine", "sqlserver", "--host", "db.local", "--port", "1433", "--database",
                "ERP"}),
           "Liberado: sqlserver db.local:1433 · bancos ERP\n"
           "Lembre: o usuário do banco que você vai informar no Zirod deve ser só de leitura.\n");
  expectOK(run({"allow", "add", "sql", "--engine", "SQLServer", "--host", "DB.LOCAL", "--database", "Fiscal",
                "--database", "ERP", "--database", "a,b"}),
           "Bancos adicionados: SQLServer DB.LOCAL:1433 · bancos Fiscal, ERP, a,b\n"
           "Lembre: o usuário do banco que você vai informar no Zirod deve ser só de leitura.\n");
  EXPECT_EQ(file(), kHeader +
                        "allow:\n  sql:\n    - engine: sqlserver\n      host: db.local\n      port: 1433\n"
                        "      databases:\n        - ERP\n        - Fiscal\n        - a,b\n");
  // Another CA is another transport: a second rule.
  expectOK(run({"allow", "add", "sql", "--engine", "sqlserver", "--host", "db.local", "--database", "ERP", "--ca-file",
                "/etc/ca.pem"}),
           "Liberado: sqlserver db.local:1433 · bancos ERP · CA /etc/ca.pem\n"
           "Lembre: o usuário do banco que você vai informar no Zirod deve ser só de leitura.\n");
  // Another effective port as well.
  expectOK(run({"allow", "add", "sql", "--engine", "sqlserver", "--host", "db.local", "--port", "1434", "--database",
                "ERP"}),
           "Liberado: sqlserver db.local:1434 · bancos ERP\n"
           "Lembre: o usuário do banco que você vai informar no Zirod deve ser só de leitura.\n");
  expectOK(run({"allow", "list"}),
           "  sql  1  sqlserver db.local:1433 · bancos ERP, Fiscal, a,b\n"
           "  sql  2  sqlserver db.local:1433 · bancos ERP · CA /etc/ca.pem\n"
           "  sql  3  sqlserver db.local:1434 · bancos ERP\n");
}

TEST_F(AllowCmd, PortsAreDecimalEvenWithLeadingZeros) {
  expectOK(run({"allow", "add", "http", "--host", "erp.local", "--port", "0443,08080", "--port", "010"}),
           "Liberado: http/https erp.local porta 443,8080,10 · métodos GET, HEAD\n");
  expectOK(
      run({"allow", "add", "sql", "--engine", "oracle", "--host", "db.local", "--port", "01521", "--database", "ORCL"}),
      "Liberado: oracle db.local:1521 · bancos ORCL\n"
      "Lembre: o usuário do banco que você vai informar no Zirod deve ser só de leitura.\n");
  expectOK(run({"allow", "check", "sql", "--engine", "oracle", "--host", "db.local", "--port", "01521", "--database",
                "ORCL"}),
           "LIBERADO\n");
  EXPECT_EQ(file(), kHeader +
                        "allow:\n  http:\n    - host: erp.local\n      ports:\n        - 443\n        - 8080\n"
                        "        - 10\n  sql:\n    - engine: oracle\n      host: db.local\n      port: 1521\n"
                        "      databases:\n        - ORCL\n");
}

TEST_F(AllowCmd, AddSQLWarnsAboutSwitchedOffProtections) {
  expectOK(run({"allow", "add", "sql", "--engine", "sqlserver", "--host", "10.0.0.9", "--database", "ERP",
                "--trust-server-certificate", "--encrypt", " DISABLE "}),
           "Liberado: sqlserver 10.0.0.9:1433 · bancos ERP · conexão sem criptografia · aceita qualquer certificado "
           "do servidor\n"
           "Lembre: o usuário do banco que você vai informar no Zirod deve ser só de leitura.\n"
           "Atenção: proteção desligada neste servidor (conexão sem criptografia, aceita qualquer certificado do "
           "servidor). Alguém na rede entre o agente e o banco pode ler a senha e os dados.\n");
  expectOK(run({"allow", "add", "sql", "--engine", "firebird", "--host", "fb.local", "--database", "C:\\ERP\\DADOS.FDB",
                "--legacy-auth"}),
           "Liberado: firebird fb.local:3050 · bancos C:\\ERP\\DADOS.FDB · aceita Legacy_Auth\n"
           "Lembre: o usuário do banco que você vai informar no Zirod deve ser só de leitura.\n"
           "Atenção: proteção desligada neste servidor (aceita Legacy_Auth). Alguém na rede entre o agente e o banco "
           "pode ler a senha e os dados.\n");
  EXPECT_NE(file().find("      encrypt: disable\n      trust_server_certificate: true\n"), std::string::npos) << file();
}

TEST_F(AllowCmd, AddSQLRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--host", "db.local", "--database", "ERP"}, "informe --engine, --host e --database"},
      {{"--engine", "oracle", "--database", "ERP"}, "informe --engine, --host e --database"},
      {{"--engine", "oracle", "--host", "db.local"}, "informe --engine, --host e --database"},
      {{"--engine", "db2", "--host", "db.local", "--database", "X"},
       "allow.sql[0]: engine inválida \"db2\" (use sqlserver, oracle ou firebird)"},
      {{"--engine", "oracle", "--host", "db.local", "--database", "X", "--encrypt", "disable"},
       "allow.sql[0]: encrypt não se aplica a oracle"},
      {{"--engine", "firebird", "--host", "fb", "--database", "X", "--trust-server-certificate"},
       "allow.sql[0]: trust_server_certificate e ca_file são só para sqlserver"},
      {{"--engine", "sqlserver", "--host", "db", "--database", "X", "--legacy-auth"},
       "allow.sql[0]: legacy_auth é só para firebird"},
      {{"--engine", "sqlserver", "--host", "db", "--database", "   "}, "allow.sql[0]: nome de banco vazio"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"allow", "add", "sql"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expectError(run(args), c.message);
    EXPECT_EQ(file(), "<missing>");
  }
}

TEST_F(AllowCmd, RemoveByNumberAndHost) {
  write(
      "# à mão\nallow:\n  http:\n    - host: a.local\n    - host: B.local\n    - host: b.local\n      ports: [8080]\n"
      "  sql:\n    - {engine: oracle, host: db1, databases: [X]}\n    - {engine: oracle, host: db2, databases: [Y]}\n");
  expectError(run({"allow", "remove", "sql", "3"}), "não existe sql 3 (veja `durev-iziru allow list`)");
  expectError(run({"allow", "remove", "sql", "0"}), "não existe sql 0 (veja `durev-iziru allow list`)");
  expectError(run({"allow", "remove", "http", "um"}), "não existe http um (veja `durev-iziru allow list`)");
  expectError(run({"allow", "remove", "http"}), "informe o número ou --host");
  EXPECT_EQ(file().rfind("# à mão\n", 0), 0u);

  // Nothing removed, but the file is still rewritten (validated, with the header).
  expectOK(run({"allow", "remove", "http", "--host", "nobody.local"}), "0 item(ns) removido(s).\n");
  EXPECT_EQ(file().rfind(kHeader, 0), 0u);

  expectOK(run({"allow", "remove", "http", "1", "--host", "b.local"}), "1 item(ns) removido(s).\n");
  expectOK(run({"allow", "list"}),
           "  http 1  http/https b.local porta padrão · métodos GET, HEAD\n"
           "  http 2  http/https b.local porta 8080 · métodos GET, HEAD\n"
           "  sql  1  oracle db1:1521 · bancos X\n"
           "  sql  2  oracle db2:1521 · bancos Y\n");
  expectOK(run({"allow", "remove", "http", "--host", "B.LOCAL"}), "2 item(ns) removido(s).\n");
  expectOK(run({"allow", "remove", "sql", "+1"}), "1 item(ns) removido(s).\n");
  expectOK(run({"allow", "list"}), "  sql  1  oracle db2:1521 · bancos Y\n");
  expectOK(run({"allow", "remove", "sql", "1"}), "1 item(ns) removido(s).\n");
  EXPECT_EQ(file(), kHeader + "allow: {}\n");
  expectOK(run({"allow", "list"}), "  (vazia: nada é liberado)\n");
}

TEST_F(AllowCmd, CheckHTTPAndSQL) {
  write(
      "allow:\n  http:\n    - host: erp.local\n      path_prefix: /rest\n    - host: 127.0.0.1\n      ports: [8080]\n"
      "      methods: [POST]\n  sql:\n    - engine: firebird\n      host: fb.local\n"
      "      databases: ['C:\\ERP\\DADOS.FDB']\n    - engine: sqlserver\n      host: sql.local\n"
      "      databases: [ERP]\n");
  const std::string before = file();
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  } cases[] = {
      {{"http", "https://erp.local/rest/pedidos"}, "LIBERADO\n", 0},
      {{"http", "http://ERP.local:80/rest"}, "LIBERADO\n", 0},
      {{"http", "https://erp.local/restx"},
       "RECUSADO: fora da lista local do agente: https://erp.local:443 não está liberado\n",
       3},
      {{"http", "https://erp.local/rest", "--method", "post"},
       "RECUSADO: fora da lista local do agente: método POST não liberado para erp.local\n",
       3},
      {{"http", "http://127.0.0.1:8080/x", "--method", "post"}, "LIBERADO\n", 0},
      {{"http", "http://127.0.0.1:8080/x"},
       "RECUSADO: fora da lista local do agente: método GET não liberado para 127.0.0.1\n",
       3},
      {{"http", "https://user@erp.local/rest"},
       "RECUSADO: fora da lista local do agente: URL com usuário embutido não é aceita\n",
       3},
      {{"http", "https://erp.local/rest/%2e%2e/x"},
       "RECUSADO: fora da lista local do agente: caminho com %2E não é aceito\n",
       3},
      {{"http", "http://[::1]:81/"}, "RECUSADO: fora da lista local do agente: http://[::1]:81 não está liberado\n", 3},
      // Written the way people type it, as the executor accepts it.
      {{"http", "https://erp.local/rest/relatórios?nome=João Silva"}, "LIBERADO\n", 0},
      {{"sql", "--engine", "firebird", "--host", "fb.local", "--database", "C:\\ERP\\DADOS.FDB"}, "LIBERADO\n", 0},
      {{"sql", "--engine", "firebird", "--host", "fb.local", "--database", "c:\\erp\\dados.fdb"},
       "RECUSADO: fora da lista local do agente: banco firebird fb.local:3050/c:\\erp\\dados.fdb não está liberado\n",
       3},
      {{"sql", "--engine", "SQLServer", "--host", "SQL.local", "--port", "1433", "--database", "erp"}, "LIBERADO\n", 0},
      {{"sql", "--engine", "sqlserver", "--host", "sql.local\\inst", "--database", "ERP"},
       "RECUSADO: fora da lista local do agente: host de banco inválido \"sql.local\\\\inst\"\n",
       3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"allow", "check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[1];
  }
  EXPECT_EQ(file(), before);

  auto r = run({"allow", "check", "http"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("erro: ", 0), 0u);
  r = run({"allow", "check", "http", "http://a b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("erro: URL inválida: ", 0), 0u) << r.err;
  r = run({"allow", "check", "sql", "extra"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("erro: ", 0), 0u);
}

TEST_F(AllowCmd, CheckHostsTheClientWouldReadDifferently) {
  write(
      "allow:\n  http:\n    - host: intranet.corp.local\n    - host: 127.0.0.2\n      ports: [8080]\n"
      "    - host: proxy.corp\n      ports: [3128]\n");
  struct Case {
    std::string url;
    std::string out;
    int code;
  } cases[] = {
      // U+0130 lower-cases to an ASCII "i": never the rule's name.
      {"http://%C4%B0ntranet.corp.local/",
       "RECUSADO: fora da lista local do agente: http://\xC4\xB0ntranet.corp.local:80 não está liberado\n", 3},
      {"http://intranet.corp.local/", "LIBERADO\n", 0},
      // An address with the trailing dot the rules drop is that address.
      {"http://127.0.0.2.:8080/", "LIBERADO\n", 0},
      {"http://127.0.0.2.:9090/", "RECUSADO: fora da lista local do agente: http://127.0.0.2:9090 não está liberado\n",
       3},
      // User information runs to the last "@": the host is the one after it.
      {"http://svcuser:Pr0xy@Pa55@proxy.corp:3128/",
       "RECUSADO: fora da lista local do agente: URL com usuário embutido não é aceita\n", 3},
  };
  for (const auto& c : cases) {
    auto r = run({"allow", "check", "http", c.url});
    EXPECT_EQ(r.exit_code, c.code) << c.url;
    EXPECT_EQ(r.out, c.out) << c.url;
    EXPECT_EQ(r.err, "") << c.url;
  }
}

TEST_F(AllowCmd, ParallelAddsAllLand) {
  // What provisioning scripts do: many `allow add` at once on one file.
  constexpr int kAdds = 40;
  const std::string script =
      "fail=0; pids=''\n"
      "i=0; while [ $i -lt " +
      std::to_string(kAdds) +
      " ]; do\n"
      "  \"$EXE\" --config \"$CFG\" allow add http \"http://h$i.local:8080/\" & pids=\"$pids $!\"\n"
      "  i=$((i+1))\n"
      "done\n"
      "for p in $pids; do wait $p || fail=$((fail+1)); done\n"
      "echo \"failed=$fail\"\n";
  auto r = RunProcess({"/bin/sh", "-c", script},
                      {{"EXE", DUREV_EXE}, {"CFG", config_}, {"ZIROD_AGENT_CONFIG", ""}, {"ZIROD_AGENT_DATA", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("failed=0\n"), std::string::npos) << r.out;
  int printed = 0;
  for (size_t at = r.out.find("Liberado: http h"); at != std::string::npos;
       at = r.out.find("Liberado: http h", at + 1)) {
    printed++;
  }
  EXPECT_EQ(printed, kAdds) << r.out;

  auto listed = run({"allow", "list"});
  for (int i = 0; i < kAdds; i++) {
    EXPECT_NE(listed.out.find(" h" + std::to_string(i) + ".local porta 8080"), std::string::npos) << i;
  }
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), kAdds) << listed.out;
}

TEST_F(AllowCmd, StricterModeIsKeptAndStaleTemporariesGo) {
  write("proxy: http://svcuser:segredo@proxy.corp:3128\n");
  ASSERT_EQ(chmod(config_.c_str(), 0600), 0);
  // Left by an earlier write that was killed before its rename.
  const std::string stale = dir_ + "/.config.yaml.tmp-4242";
  std::ofstream(stale) << "proxy: http://svcuser:segredo@proxy.corp:3128\n";
  ASSERT_EQ(chmod(stale.c_str(), 0644), 0);

  auto r = run({"allow", "add", "http", "--host", "erp.local"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(access(stale.c_str(), F_OK), 0) << "stale temporary file still there";
  EXPECT_NE(file().find("erp.local"), std::string::npos);
}

TEST_F(AllowCmd, CheckOnMissingFileRefuses) {
  auto r = run({"allow", "check", "http", "https://erp.local/"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "RECUSADO: fora da lista local do agente: https://erp.local:443 não está liberado\n");
  EXPECT_EQ(file(), "<missing>");
}

TEST_F(AllowCmd, ListDescribesEveryField) {
  write(
      "allow:\n"
      "  http:\n"
      "    - host: '*.erp.local'\n"
      "      schemes: [https, http]\n"
      "      ports: [443, 8443]\n"
      "      path_prefix: /api/\n"
      "      methods: [GET, POST]\n"
      "      ca_file: C:\\certs\\ca.pem\n"
      "  sql:\n"
      "    - engine: oracle\n"
      "      host: 10.0.0.20\n"
      "      databases: [ORCL, '*']\n"
      "    - engine: sqlserver\n"
      "      host: '::1'\n"
      "      port: 2433\n"
      "      databases: [A]\n"
      "      ca_file: /etc/sql-ca.pem\n");
  expectOK(run({"allow", "list"}),
           "  http 1  https/http *.erp.local porta 443,8443 caminho /api/ · métodos GET, POST · CA C:\\certs\\ca.pem\n"
           "  sql  1  oracle 10.0.0.20:1521 · bancos ORCL, *\n"
           "  sql  2  sqlserver [::1]:2433 · bancos A · CA /etc/sql-ca.pem\n");
}

TEST_F(AllowCmd, HelpPages) {
  auto r = run({"allow"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Lista local do que o agente pode alcançar. Tudo que não estiver aqui é recusado,\n"
                       "mesmo que o pedido venha do Zirod. A lista fica só nesta máquina; o Zirod não consegue "
                       "mudá-la.\n"
                       "O serviço relê o arquivo sozinho a cada alteração.\n"),
            std::string::npos)
      << r.out;
  for (const char* sub : {"list", "add", "remove", "check"}) EXPECT_NE(r.out.find(sub), std::string::npos);

  r = run({"allow", "add", "http", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text :
       {"http [url]", "host, IP, *.dominio ou CIDR (10.0.0.0/24)", "portas (padrão: a do esquema)",
        "http, https (padrão: os dois)", "só caminhos que começam com este (ex.: /rest)",
        "métodos liberados (padrão: GET,HEAD)", "arquivo PEM da CA interna que assinou o certificado do host",
        "aceita qualquer certificado deste host (evite; prefira --ca-file)",
        "  durev-iziru allow add http --host 10.0.0.0/24 --port 8080\n"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  r = run({"allow", "add", "sql", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text :
       {"sqlserver, oracle ou firebird", "porta (padrão: 1433, 1521 ou 3050)",
        "banco (SQL Server), service name (Oracle) ou caminho/alias (Firebird); repita para vários",
        "disable: conexão sem criptografia (evite)",
        "Firebird: aceita Legacy_Auth (só servidores anteriores ao Firebird 3)",
        "  durev-iziru allow add sql --engine oracle --host 10.0.0.20 --port 1521 --database ORCL\n"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  r = run({"allow", "add"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Libera uma API interna (ex.: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Libera leitura num banco (SQL Server, Oracle ou Firebird)"), std::string::npos);
}

TEST_F(AllowCmd, SavingWithoutPermission) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // A folder only root may write to, used by an ordinary user.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  write("log_level: info\n");
  auto r = RunProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DUREV_EXE, "--config",
                       config_, "allow", "add", "http", "--host", "erp.local"},
                      {{"ZIROD_AGENT_CONFIG", ""}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "erro: sem permissão para gravar " + config_ + ": rode como administrador/root\n");
  EXPECT_EQ(file(), "log_level: info\n");
}

}  // namespace
}  // namespace durev
