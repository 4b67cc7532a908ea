// The agent end to end: the real executable, paired with the development
// gateway by a code, serving requests to real servers on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/agent_process.h"
#include "gateway.h"
#include "support/eventually.h"
#include "support/http/http_server.h"
#include "support/process/run_process.h"
#include "support/temp_dir.h"

namespace durev::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using devgateway::AgentInfo;
using support::eventually;

// Invalid JSON and non-object values both become an empty object, so a later at() on it throws
// instead of the parse error being reported.
json::object parse(const std::string& s) {
  json::error_code ec;
  auto v = json::parse(s, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}

// Gives "" when the frame has no string "type", so comparisons against a frame type simply fail.
std::string typeOf(const std::string& frame) {
  auto o = parse(frame);
  auto* t = o.if_contains("type");
  return t && t->is_string() ? std::string(t->as_string()) : "";
}

// A local API: /hello answers a fixed text, /slow waits, /items a JSON list.
testsupport::Handler apiHandler(std::atomic<int>* slowStarted) {
  return [slowStarted](const testsupport::HttpRequest& req, testsupport::ResponseWriter& w) {
    testsupport::HttpReply r;
    r.headers = {{"Content-Type", "application/json"}};
    if (req.target == "/slow") {
      if (slowStarted) ++*slowStarted;
      // Holds the request open for 30 seconds, so the stop tests can signal the agent while a
      // request is in flight. The counter tells them the handler has been entered.
      w.sleep(30s);
      r.body = "{}";
    } else if (req.target.rfind("/items", 0) == 0) {
      std::string body = R"({"dados":{"lista":[)";
      // Builds 250 objects, n from 0 to 249, under dados.lista, which is the path the bulk tests
      // page over.
      for (int i = 0; i < 250; ++i) body += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + "}";
      r.body = body + "]}}";
    } else {
      r.body = R"({"ola":"mundo"})";
    }
    w.reply(r);
  };
}

class Agent : public ::testing::Test {
 protected:
  // Each test gets fresh etc and data folders and its own gateway with a one-second heartbeat. The
  // gateway's CA is written to ca.pem so the agent can trust it through SSL_CERT_FILE.
  void SetUp() override {
    config_ = dir_.file("etc/config.yaml");
    data_ = dir_.file("data");
    ::mkdir(dir_.file("etc").c_str(), 0755);
    ::mkdir(data_.c_str(), 0700);
    devgateway::Options o;
    o.HeartbeatSeconds = 1;
    gw_ = std::make_unique<devgateway::Gateway>(o);
    ca_ = dir_.file("ca.pem");
    std::ofstream(ca_) << gw_->caPEM();
  }

  // Asks the agent to stop with SIGTERM and gives it 10 seconds. If it is still running
  // afterwards, the ChildProcess destructor kills it.
  void TearDown() override {
    if (agent_) {
      agent_->signal(SIGTERM);
      agent_->wait(10s);
    }
    if (HasFailure()) {
      std::cerr << "--- agent log ---\n" << ReadAll(dir_.file("agent.err")) << "-----------------\n";
    }
  }

  std::map<std::string, std::string> env(const std::string& code) const {
    // Empty values unset these variables in the child, so location variables and proxy settings
    // inherited from the runner cannot redirect the agent. Paths come only from the command-line
    // flags.
    return {{"ZIROD_PAIR_CODE", code}, {"ZIROD_AGENT_GATEWAY", gw_->baseURL()},
            {"SSL_CERT_FILE", ca_},    {"ZIROD_AGENT_CONFIG", ""},
            {"ZIROD_AGENT_DATA", ""},  {"ZIROD_AGENT_LOG_FORMAT", "json"},
            {"HTTPS_PROXY", ""},       {"https_proxy", ""},
            {"HTTP_PROXY", ""},        {"http_proxy", ""}};
  }

  testsupport::ProcessResult cli(std::vector<std::string> args) {
    // The CLI gets the same --config and --data-dir as the running agent, so its list edits land
    // in the file that the agent re-reads.
    std::vector<std::string> argv = {DUREV_EXE, "--config", config_, "--data-dir", data_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProcess(argv, {{"ZIROD_AGENT_CONFIG", ""}, {"ZIROD_AGENT_DATA", ""}});
  }

  void allowHTTP(const std::string& url) {
    auto r = cli({"allow", "add", "http", url});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void start(const std::string& code) {
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{DUREV_EXE, "--config", config_, "--data-dir", data_, "run"}, env(code),
        dir_.file("agent.out"), dir_.file("agent.err"));
  }

  // Starts with a fresh code and waits for the agent's tunnel.
  std::string startPaired() {
    // Waits for any connected agent (empty id) and returns the default one. If the tunnel never
    // comes up, the returned id can be empty, which callers assert against.
    start(gw_->newCode());
    EXPECT_TRUE(gw_->waitFor(
        "", [](const AgentInfo& a) { return a.connected; }, 15s))
        << log();
    return gw_->defaultAgent();
  }

  std::string log() const { return ReadAll(dir_.file("agent.err")); }

  json::object status() const { return parse(ReadAll(data_ + "/status.json")); }

  // Sends one http request and gives its frames.
  devgateway::SendResult get(const std::string& agentId, const std::string& url, json::object bulk = {}) {
    json::object call{{"method", "GET"}, {"url", url}};
    // The bulk object is sent only when non-empty, so plain requests carry no paging instructions.
    if (!bulk.empty()) call["bulk"] = bulk;
    // The local wait of 15 seconds is longer than the 10-second deadline given to the agent, so
    // the agent's own timeout answer can still arrive.
    auto r = gw_->send(agentId, json::object{{"kind", "http"}, {"deadlineMs", 10000}, {"http", call}}, 15s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    // On a failed send an empty result is returned, so the caller's checks on finalType fail
    // instead of touching frames that don't exist.
    return r.ok() ? *r : devgateway::SendResult{};
  }

  static std::string codeOf(const devgateway::SendResult& r) {
    // Returns "" unless the final frame is an error, in which case it returns that frame's "code".
    // A missing code throws.
    if (r.finalType != "error" || r.frames.empty()) return "";
    auto o = parse(r.frames.back());
    return std::string(o.at("code").as_string());
  }

  support::TempDir dir_{"durev-e2e"};
  std::string config_, data_, ca_;
  std::unique_ptr<devgateway::Gateway> gw_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(Agent, PairsByCodeAndServesHTTPInsideTheListOnly) {
  testsupport::HttpServer api("127.0.0.1", apiHandler(nullptr));
  testsupport::HttpServer other("127.0.0.1", apiHandler(nullptr));
  // Only api is in the list; other stays outside it as the server that must be refused.
  allowHTTP(api.url("/"));
  std::string id = startPaired();
  ASSERT_FALSE(id.empty());
  EXPECT_NE(log().find("pareado pelo ZIROD_PAIR_CODE"), std::string::npos);
  EXPECT_NE(log().find("agente iniciando"), std::string::npos);
  auto info = gw_->agent(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info->arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info->arch, "arm64");
#endif
  EXPECT_EQ(info->agentVersion, "1.1.0");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info->hostname, host);
  // The reach report must mention the allowed server's port.
  EXPECT_NE(info->reach.find(std::to_string(api.port())), std::string::npos) << info->reach;

  auto ok = get(id, api.url("/hello"));
  ASSERT_EQ(ok.finalType, "response");
  // The last frame carries the HTTP response.
  auto http = parse(ok.frames.back()).at("http").as_object();
  EXPECT_EQ(http.at("status").as_int64(), 200);
  EXPECT_EQ(http.at("body").as_string(), R"({"ola":"mundo"})");

  auto refused = get(id, other.url("/hello"));
  EXPECT_EQ(codeOf(refused), "not_allowed");
  // The refusal happens before any connection is made, so the server outside the list never sees a
  // request.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(std::string(status().at("state").as_string()), "connected");
}

TEST_F(Agent, BulkListingIsPagedToTheEnd) {
  testsupport::HttpServer api("127.0.0.1", apiHandler(nullptr));
  allowHTTP(api.url("/"));
  std::string id = startPaired();
  std::vector<int64_t> seen;
  int64_t offset = 0;
  int calls = 0;
  // The cap of 200 calls bounds the loop in case the listing keeps answering 202.
  for (; calls < 200; ++calls) {
    auto r = get(id, api.url("/items"), json::object{{"path", "dados.lista"}, {"offset", offset}, {"limit", 100}});
    ASSERT_EQ(r.finalType, "response") << (r.frames.empty() ? "" : r.frames.back());
    auto http = parse(r.frames.back()).at("http").as_object();
    // A 202 means the listing is still loading. The same offset is retried, and the retry still
    // counts toward the cap.
    if (http.at("status").as_int64() == 202) continue;  // still loading
    ASSERT_EQ(http.at("status").as_int64(), 200);
    auto page = parse(std::string(http.at("body").as_string()));
    EXPECT_EQ(page.at("total").as_int64(), 250);
    EXPECT_EQ(page.at("offset").as_int64(), offset);
    for (const auto& item : page.at("itens").as_array()) seen.push_back(item.as_object().at("n").as_int64());
    // With limit 100 over 250 items, the pages start at offsets 0, 100 and 200. The last page
    // holds 50 items and has a null proximo.
    if (page.at("proximo").is_null()) break;
    offset = page.at("proximo").as_int64();
  }
  ASSERT_EQ(seen.size(), 250u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i));
  // The upstream list was fetched once for all the pages.
  int fetched = 0;
  for (const auto& req : api.requests()) fetched += req.target == "/items";
  // All three pages come from the one cached upstream fetch, so /items is requested only once.
  EXPECT_EQ(fetched, 1);
}

TEST_F(Agent, AllowAddWhileRunningTakesEffectWithoutRestart) {
  testsupport::HttpServer api("127.0.0.1", apiHandler(nullptr));
  testsupport::HttpServer later("127.0.0.1", apiHandler(nullptr));
  allowHTTP(api.url("/"));
  std::string id = startPaired();
  EXPECT_EQ(codeOf(get(id, later.url("/hello"))), "not_allowed");
  // Recorded before the change, so the later wait requires a new reach report rather than the one
  // sent at connect.
  int64_t before = gw_->agent(id)->reachUpdates;

  allowHTTP(later.url("/"));
  // The list is looked at once a second: the request passes within about that.
  EXPECT_TRUE(eventually([&] { return get(id, later.url("/hello")).finalType == "response"; }, 5s));
  EXPECT_TRUE(gw_->waitFor(
      id,
      [&](const AgentInfo& a) {
        return a.reachUpdates > before && a.reach.find(std::to_string(later.port())) != std::string::npos;
      },
      5s))
      << gw_->agent(id)->reach;
  EXPECT_NE(log().find("lista local relida"), std::string::npos);
  // A single connection shows the list change applied without a reconnect.
  EXPECT_EQ(gw_->agent(id)->connections, 1);  // no reconnection was needed
}

TEST_F(Agent, BrokenConfigurationRefusesEverythingUntilMended) {
  testsupport::HttpServer api("127.0.0.1", apiHandler(nullptr));
  allowHTTP(api.url("/"));
  // The working config is kept so it can be written back after the break.
  std::string good = ReadAll(config_);
  std::string id = startPaired();
  ASSERT_EQ(get(id, api.url("/hello")).finalType, "response");
  EXPECT_FALSE(status().contains("configBroken"));

  // An unterminated YAML flow sequence, so the file can no longer be parsed.
  std::ofstream(config_, std::ios::trunc) << "allow:\n  http: [\n";
  // While the config is broken, even the server allowed before is refused.
  EXPECT_TRUE(eventually([&] { return codeOf(get(id, api.url("/hello"))) == "not_allowed"; }, 5s));
  EXPECT_TRUE(eventually([&] { return status().contains("configBroken"); }, 3s)) << ReadAll(data_ + "/status.json");
  EXPECT_EQ(status().at("configBroken").as_bool(), true);
  EXPECT_NE(log().find("config inválida: o agente recusa todos os pedidos até corrigir"), std::string::npos);

  // Writing the saved text back must restore service without restarting the agent.
  std::ofstream(config_, std::ios::trunc) << good;
  EXPECT_TRUE(eventually([&] { return get(id, api.url("/hello")).finalType == "response"; }, 5s));
  EXPECT_FALSE(status().contains("configBroken"));
}

TEST_F(Agent, StartsWithABrokenConfigurationAndSaysSo) {
  // The config is already unparseable when the agent starts.
  std::ofstream(config_) << "allow: [\n";
  std::string id = startPaired();
  EXPECT_TRUE(eventually([&] { return status().contains("configBroken"); }, 3s));
  EXPECT_NE(log().find("config inválida"), std::string::npos);
  // This target is in no list, and with a broken config every request is refused anyway.
  EXPECT_EQ(codeOf(get(id, "http://127.0.0.1:9/x")), "not_allowed");
}

TEST_F(Agent, PairingCodeIsIgnoredOnceACredentialExistsEvenRevoked) {
  std::string id = startPaired();
  // The credential is saved so the restart can be shown to leave it byte for byte unchanged.
  std::string credential = ReadAll(data_ + "/agent.json");
  agent_->signal(SIGTERM);
  // A SIGTERM stop must exit with 0.
  ASSERT_EQ(agent_->wait(10s), 0);

  // A second code does not replace the existing pairing.
  start(gw_->newCode());
  ASSERT_TRUE(gw_->waitFor(
      id, [](const AgentInfo& a) { return a.connected && a.connections == 2; }, 15s));
  EXPECT_EQ(gw_->agents().size(), 1u);
  EXPECT_EQ(ReadAll(data_ + "/agent.json"), credential);

  // Revoked by the gateway: marked on disk, and a new code still changes nothing.
  ASSERT_TRUE(gw_->revoke(id));
  EXPECT_TRUE(eventually([&] { return ReadAll(data_ + "/agent.json").find("revokedAt") != std::string::npos; }, 10s));
  EXPECT_TRUE(eventually([&] { return status().at("state").as_string() == "revoked"; }, 10s));
  agent_->signal(SIGINT);
  ASSERT_EQ(agent_->wait(10s), 0);
  start(gw_->newCode());
  // Because agent.err is appended, the first and last positions of "agente iniciando" differ only
  // once the second run has logged its start.
  EXPECT_TRUE(eventually([&] { return log().find("agente iniciando") != log().rfind("agente iniciando"); }, 10s));
  EXPECT_TRUE(eventually([&] { return status().at("state").as_string() == "revoked"; }, 10s));
  EXPECT_EQ(gw_->agents().size(), 1u);
  // A revoked credential still counts as existing, so no pairing attempt is made and no pairing
  // failure is logged.
  EXPECT_EQ(log().find("pareamento automático falhou"), std::string::npos);
}

TEST_F(Agent, AFailedAutomaticPairingIsLoggedAndTheRunGoesOn) {
  // The gateway never issued this code, so pairing must fail.
  start("ZZZZ9999");  // never issued by the gateway
  EXPECT_TRUE(eventually([&] { return status().contains("state") && status().at("state") == "unpaired"; }, 10s))
      << ReadAll(data_ + "/status.json");
  EXPECT_NE(log().find("pareamento automático falhou (ZIROD_PAIR_CODE)"), std::string::npos) << log();
  EXPECT_TRUE(agent_->running());
  EXPECT_TRUE(gw_->agents().empty());
  // ReadAll gives "" for a missing file, so this checks that no credential was written.
  EXPECT_EQ(ReadAll(data_ + "/agent.json"), "");
}

// In the foreground the log is text unless ZIROD_AGENT_LOG_FORMAT is exactly
// "json"; an empty list is announced at start.
TEST_F(Agent, ForegroundLogFormatAndTheEmptyListWarning) {
  struct Case {
    std::string format;
    bool json;
  } cases[] = {{"", false}, {"JSON", false}, {"json", true}};
  for (const auto& c : cases) {
    // Each case gets its own error file, so the first line read is this run's first record. The
    // output file is shared.
    std::string errFile = dir_.file("format-" + c.format + ".err");
    // An empty code unsets ZIROD_PAIR_CODE, so the agent runs unpaired and no gateway is involved.
    auto vars = env("");
    vars["ZIROD_AGENT_LOG_FORMAT"] = c.format;
    ChildProcess p({DUREV_EXE, "--config", config_, "--data-dir", data_, "run"}, vars, dir_.file("agent.out"), errFile);
    // Stopping only after the warning is logged ensures the start records were written.
    ASSERT_TRUE(eventually([&] { return ReadAll(errFile).find("lista local vazia") != std::string::npos; }, 10s))
        << ReadAll(errFile);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(10s), 0);
    std::string out = ReadAll(errFile);
    // The first line must be the start record.
    std::string first = out.substr(0, out.find('\n'));
    if (c.json) {
      auto rec = parse(first);
      EXPECT_EQ(rec["msg"], "agente iniciando") << first;
      EXPECT_EQ(rec["level"], "INFO") << first;
      EXPECT_EQ(rec["contract"], 1) << first;
      EXPECT_EQ(rec["http_rules"], 0) << first;
      EXPECT_EQ(rec["sql_rules"], 0) << first;
    } else {
      EXPECT_NE(first.find(R"(level=INFO msg="agente iniciando" version=1.1.0 contract=1 config=)"), std::string::npos)
          << first;
      EXPECT_NE(first.find(" http_rules=0 sql_rules=0"), std::string::npos) << first;
    }
    EXPECT_NE(out.find("lista local vazia: o agente vai recusar todos os pedidos até você liberar algo com "
                       "`durev-iziru allow add`"),
              std::string::npos)
        << out;
  }
}

TEST_F(Agent, RevocationDropsTheTunnelAndTheBulkEntries) {
  testsupport::HttpServer api("127.0.0.1", apiHandler(nullptr));
  allowHTTP(api.url("/"));
  std::string id = startPaired();
  // One listing loaded and held by the agent.
  EXPECT_TRUE(eventually(
      [&] {
        // Retried until a 200 arrives, since the first calls may answer 202 while the listing
        // loads.
        auto r = get(id, api.url("/items"), json::object{{"path", "dados.lista"}, {"offset", 0}, {"limit", 10}});
        return r.finalType == "response" && parse(r.frames.back()).at("http").as_object().at("status") == 200;
      },
      10s));
  ASSERT_TRUE(gw_->revoke(id));
  EXPECT_TRUE(eventually([&] { return status().at("state").as_string() == "revoked"; }, 10s));
  EXPECT_NE(log().find("agente revogado pelo Zirod"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return log().find(R"("motivo":"agente revogado")") != std::string::npos; }, 5s))
      << log();
  // Revocation drops the tunnel without the agent reconnecting.
  EXPECT_EQ(gw_->agent(id)->connections, 1);
}

TEST_F(Agent, ConfigurationFolderOfAnotherUserStopsTheStart) {
  // Without root, chown to another owner fails, so the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  ASSERT_EQ(::chown(dir_.file("etc").c_str(), 65534, 65534), 0);
  start(gw_->newCode());
  // The agent must exit on its own, with code 1, before doing anything else.
  auto code = agent_->wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  std::string out = log();
  EXPECT_NE(out.find("pasta do agente com dono errado: o agente não inicia"), std::string::npos) << out;
  EXPECT_NE(out.find("erro: "), std::string::npos);
  // Nothing else happened: no status file, no pairing, no tunnel.
  EXPECT_EQ(ReadAll(data_ + "/status.json"), "");
  EXPECT_EQ(ReadAll(data_ + "/agent.json"), "");
  EXPECT_EQ(out.find("agente iniciando"), std::string::npos);
  EXPECT_TRUE(gw_->agents().empty());
}

// A private Firebird server for the SQL cases, started once for them.
struct Firebird {
  std::unique_ptr<support::TempDir> dir;
  std::map<std::string, std::string> env;  // FB_HOST, FB_PORT, FB_DATABASE, FB_USER, FB_PASSWORD
  std::string error;
};

Firebird& FirebirdServer() {
  // A function-local static holds the server's state across all tests of the suite.
  static Firebird fb;
  return fb;
}

class AgentSQL : public Agent {
 protected:
  static void SetUpTestSuite() {
    auto& fb = FirebirdServer();
    // Runs only once. A failed start also leaves dir set, with the reason kept in error for SetUp
    // to report.
    if (fb.dir) return;
    fb.dir = std::make_unique<support::TempDir>("durev-e2e-fb");
    ::chmod(fb.dir->path().c_str(), 0755);  // the server runs as its own user under root
    auto r = testsupport::RunProcess(
        {"/bin/bash", DUREV_SOURCE_DIR "/scripts/firebird-test-server.sh", "start", fb.dir->path()});
    if (r.exit_code != 0) {
      fb.error = r.err;
      return;
    }
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string raw = line.substr(eq + 1), value;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
      fb.env[line.substr(0, eq)] = value;
    }
  }
  static void TearDownTestSuite() {
    auto& fb = FirebirdServer();
    // Without dir nothing was started, so there is nothing to stop.
    if (!fb.dir) return;
    (void)testsupport::RunProcess(
        {"/bin/bash", DUREV_SOURCE_DIR "/scripts/firebird-test-server.sh", "stop", fb.dir->path()});
    // Resetting dir removes the temporary folder through the TempDir destructor.
    fb.dir.reset();
  }

  void SetUp() override {
    Agent::SetUp();
    // Each SQL test fails with the script's error output when the server could not be started.
    ASSERT_TRUE(FirebirdServer().error.empty()) << FirebirdServer().error;
    ASSERT_FALSE(fb("FB_PORT").empty());
  }

  // operator[] inserts and returns an empty string for a missing key, which SetUp checks for
  // FB_PORT.
  static std::string fb(const std::string& key) { return FirebirdServer().env[key]; }

  void allowDB() {
    auto r = cli({"allow", "add", "sql", "--engine", "firebird", "--host", "127.0.0.1", "--port", fb("FB_PORT"),
                  "--database", fb("FB_DATABASE")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  devgateway::SendResult query(const std::string& agentId, const std::string& text, int64_t maxRows = 0) {
    // std::stoll throws if FB_PORT is not numeric; SetUp has only ensured it is not empty.
    json::object q{{"engine", "firebird"},
                   {"host", "127.0.0.1"},
                   {"port", std::stoll(fb("FB_PORT"))},
                   {"database", fb("FB_DATABASE")},
                   {"username", fb("FB_USER")},
                   {"password", fb("FB_PASSWORD")},
                   {"query", text},
                   {"maxRows", maxRows},
                   {"maxBytes", 0},
                   {"timeoutMs", 0}};
    auto r = gw_->send(agentId, json::object{{"kind", "sql"}, {"deadlineMs", 20000}, {"sql", q}}, 25s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : devgateway::SendResult{};
  }
};

TEST_F(AgentSQL, FirebirdQueryStreamsColumnsRowsAndEnd) {
  allowDB();
  std::string id = startPaired();
  auto r = query(id, "select 1 + 1 as dois, 'ação' as texto from rdb$database");
  ASSERT_EQ(r.finalType, "sql_end") << (r.frames.empty() ? "" : r.frames.back());
  // A one-row result arrives as three frames: the columns, the rows, and the end.
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(typeOf(r.frames[0]), "sql_columns");
  auto cols = parse(r.frames[0]).at("columns").as_array();
  ASSERT_EQ(cols.size(), 2u);
  // Firebird stores unquoted aliases in uppercase, so "dois" comes back as DOIS.
  EXPECT_EQ(cols[0].as_object().at("name").as_string(), "DOIS");
  auto rows = parse(r.frames[1]).at("rows").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::serialize(rows[0]), R"([2,"ação"])");
  auto end = parse(r.frames[2]);
  EXPECT_EQ(end.at("rowCount").as_int64(), 1);
  EXPECT_EQ(end.at("truncated").as_bool(), false);
}

TEST_F(AgentSQL, DatabaseOutsideTheListAndWritesAreRefused) {
  std::string id = startPaired();
  EXPECT_EQ(codeOf(query(id, "select 1 from rdb$database")), "not_allowed");
  allowDB();
  // Retried until the re-read list admits the database.
  EXPECT_TRUE(eventually([&] { return query(id, "select 1 from rdb$database").finalType == "sql_end"; }, 5s));
  auto write = query(id, "delete from all_types");
  EXPECT_EQ(write.finalType, "error");
  // Only the presence of an error code is checked, not which code.
  EXPECT_NE(codeOf(write), "");
  // The database still answers reads after the refused write.
  EXPECT_EQ(query(id, "select count(*) from all_types").finalType, "sql_end");
}

class AgentStops : public Agent, public ::testing::WithParamInterface<int> {};

TEST_P(AgentStops, OnTheSignalWithExitZeroAndNoRequestLeft) {
  std::atomic<int> slowStarted{0};
  testsupport::HttpServer api("127.0.0.1", apiHandler(&slowStarted));
  allowHTTP(api.url("/"));
  std::string id = startPaired();
  // The send blocks in its own thread, up to 40 seconds, so the main thread can signal the agent
  // mid-request. It is joined only after the agent has ended.
  std::thread sender([&] {
    json::object call{{"method", "GET"}, {"url", api.url("/slow")}};
    (void)gw_->send(id, json::object{{"kind", "http"}, {"deadlineMs", 30000}, {"http", call}}, 40s);
  });
  // Waits until the API handler is running, so the signal lands while the request is open.
  ASSERT_TRUE(eventually([&] { return slowStarted.load() == 1; }, 10s));
  agent_->signal(GetParam());
  auto code = agent_->wait(10s);
  sender.join();
  ASSERT_TRUE(code) << "the agent did not stop";
  EXPECT_EQ(*code, 0) << log();
  // The request's connection to the API was closed by the stop, not left behind.
  EXPECT_TRUE(api.waitOpen(0, 5s));
  // agent_ is released here, so TearDown has no agent left to stop.
  agent_.reset();
}

// Ctrl+C pressed again, or the service manager's SIGTERM after a Ctrl+C,
// while the agent is still stopping: the outcome stays a clean stop.
TEST_F(Agent, ASecondSignalDuringTheStopKeepsExitZero) {
  startPaired();
  // The second signal is sent immediately, while the first stop is still in progress.
  agent_->signal(SIGINT);
  agent_->signal(SIGTERM);
  auto code = agent_->wait(10s);
  ASSERT_TRUE(code) << "the agent did not stop";
  EXPECT_EQ(*code, 0) << log();
}

// Each instance is named after its signal, so the two runs can be told apart.
INSTANTIATE_TEST_SUITE_P(Signals, AgentStops, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return p.param == SIGINT ? "SIGINT" : "SIGTERM"; });

}  // namespace
}  // namespace durev::e2e
