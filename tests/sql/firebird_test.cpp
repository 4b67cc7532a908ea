// The SQL executor against a real Firebird 3 server, started by the test
// fixture (scripts/firebird-test-server.sh) on 127.0.0.1.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "sql/firebird/fb_internal.h"
#include "sql/firebird/firebird.h"
#include "sql/values.h"
#include "sql/sql.h"
#include "sql_test_util.h"
#include "support/eventually.h"

namespace durev::sql::testing {
namespace {

using namespace std::chrono_literals;

struct ServerEnv {
  std::string host = "127.0.0.1";
  int64_t port = 0;
  std::string database;  // absolute path of the test database
  std::string user;
  std::string password;
};

// Reads the settings the fixture wrote (KEY=value lines, values quoted for
// the shell with backslashes).
const ServerEnv& Server() {
  static ServerEnv env = [] {
    ServerEnv e;
    const char* path = std::getenv("DUREV_FB_ENV");
    if (!path) {
      ADD_FAILURE() << "DUREV_FB_ENV is not set: run through ctest (fixture firebird_server)";
      return e;
    }
    std::ifstream in(path);
    if (!in) ADD_FAILURE() << "cannot read " << path;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), raw = line.substr(eq + 1), value;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
      if (key == "FB_PORT") e.port = std::stoll(value);
      if (key == "FB_DATABASE") e.database = value;
      if (key == "FB_USER") e.user = value;
      if (key == "FB_PASSWORD") e.password = value;
    }
    return e;
  }();
  return env;
}

// An executor whose allowlist admits the test server (and what a test adds).
class FirebirdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(Server().port, 0);
    rules = {DBRuleFor("firebird", "127.0.0.1", Server().port)};
    exec.Allow = [this] {
      std::lock_guard lk(mu);
      if (!list) list = ListOf(rules);
      return list;
    };
    exec.Log = logging::New(logging::WrapOstream(logText), "info", true);
  }

  void setRules(std::vector<allowlist::DBRule> r) {
    std::lock_guard lk(mu);
    rules = std::move(r);
    list = nullptr;
  }

  contract::SQLQuery request(std::string query) const {
    contract::SQLQuery q;
    q.engine = "firebird";
    q.host = Server().host;
    q.port = Server().port;
    q.database = Server().database;
    q.username = Server().user;
    q.password = Server().password;
    q.query = std::move(query);
    return q;
  }

  Error run(const contract::SQLQuery& q, RecordingSink& sink, const Context& ctx = Context::Background()) {
    return exec.Query(ctx, &q, sink);
  }

  // One column of one row, as JSON.
  std::string scalar(const std::string& query, std::vector<contract::RawJSON> params = {}) {
    auto q = request(query);
    q.params = std::move(params);
    RecordingSink sink;
    Error err = run(q, sink);
    EXPECT_TRUE(err.ok()) << err.text();
    if (sink.rows.size() != 1 || sink.rows[0].empty()) return "<no row>";
    return sink.rows[0][0];
  }

  std::mutex mu;
  std::vector<allowlist::DBRule> rules;
  std::shared_ptr<const allowlist::List> list;
  std::ostringstream logText;
  SQL exec;
};

TEST_F(FirebirdTest, EveryColumnTypeWithItsKindAndValue) {
  RecordingSink sink;
  Error err = run(request("SELECT * FROM all_types ORDER BY id"), sink);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(sink.calls, (std::vector<std::string>{"columns", "rows:2", "end:2:false"}));

  struct Want {
    const char* name;
    const char* kind;
    const char* dbType;
    const char* value;
  };
  const Want want[] = {
      {"ID", "text", "LONG", R"("1")"},
      {"C_SMALLINT", "other", "SHORT", R"("-32768")"},
      {"C_INTEGER", "text", "LONG", R"("2147483647")"},
      {"C_BIGINT", "integer", "INT64", R"("9007199254740993")"},
      {"C_NUMERIC18", "decimal", "INT64", R"("12345678.90")"},
      {"C_NUMERIC9", "text", "LONG", R"("-1.500")"},
      {"C_NUMERIC4", "other", "SHORT", R"("99.9")"},
      {"C_DECIMAL", "decimal", "INT64", R"("0.0001")"},
      {"C_FLOAT", "float", "FLOAT", "0.10000000149011612"},
      {"C_DOUBLE", "float", "DOUBLE", "3.25"},
      {"C_CHAR", "text", "TEXT", R"("ab   ")"},
      {"C_VARCHAR", "text", "VARYING", R"("ação \u003c\u0026\u003e \"x\"")"},
      {"C_OCTETS", "text", "TEXT", "\"\xC3\x9E\xC2\xAD\xC2\xBE\xC3\xAF\""},  // DE AD BE EF read as Windows-1252
      {"C_LATIN1", "text", "VARYING", R"("ação")"},
      {"C_DATE", "date", "DATE", R"("2024-02-29")"},
      {"C_TIME", "time", "TIME", R"("13:45:30.1234")"},
      {"C_TIMESTAMP", "datetime", "TIMESTAMP", R"("2024-05-01T10:00:00.5")"},
      {"C_BOOLEAN", "boolean", "BOOLEAN", "true"},
      {"C_BLOB_TEXT", "binary", "BLOB", R"("dGV4dG8gY29tIGHDp8Ojbw==")"},
      {"C_BLOB_BIN", "binary", "BLOB", R"("AP8Q")"},
  };
  ASSERT_EQ(sink.columns.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(sink.columns[i].name, want[i].name);
    EXPECT_EQ(sink.columns[i].type, want[i].kind);
    EXPECT_EQ(sink.columns[i].dbType, want[i].dbType);
    EXPECT_EQ(sink.rows[0][i], want[i].value);
    if (i > 0) {
      EXPECT_EQ(sink.rows[1][i], "null");
    }
  }
  EXPECT_EQ(sink.rows[1][0], R"("2")");
}

TEST_F(FirebirdTest, RowLimitExactlyAndOneOver) {
  struct Case {
    int64_t rows;
    int64_t maxRows;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {1000, 0, {"columns", "rows:500", "rows:500", "end:1000:false"}},
      {1001, 0, {"columns", "rows:500", "rows:500", "end:1000:true"}},
      {1200, 5000, {"columns", "rows:500", "rows:500", "rows:200", "end:1200:false"}},
      {1200, 9999, {"columns", "rows:500", "rows:500", "rows:200", "end:1200:false"}},
      {10, -3, {"columns", "rows:10", "end:10:false"}},
      {10, 4, {"columns", "rows:4", "end:4:true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, maxRows " + std::to_string(c.maxRows));
    auto q = request("SELECT n FROM nums ORDER BY n ROWS " + std::to_string(c.rows));
    q.maxRows = c.maxRows;
    RecordingSink sink;
    Error err = run(q, sink);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(sink.calls, c.calls);
    ASSERT_FALSE(sink.rows.empty());
    EXPECT_EQ(sink.rows.front()[0], "1");
  }
}

TEST_F(FirebirdTest, EveryRowArrivesWholeAndInOrderAcrossFrames) {
  // Values of changing lengths, and NULLs between them, over three frames.
  auto q = request(
      "SELECT n, IIF(MOD(n, 7) = 0, NULL, label), IIF(MOD(n, 2) = 0, CAST(n AS SMALLINT), NULL) FROM nums "
      "ORDER BY n DESC ROWS 1200");
  q.maxRows = 5000;
  RecordingSink sink;
  Error err = run(q, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(sink.rows.size(), 1200u);
  for (size_t i = 0; i < sink.rows.size(); ++i) {
    const int64_t n = 2000 - static_cast<int64_t>(i);
    const std::string ns = std::to_string(n);
    const std::vector<std::string> want = {ns, n % 7 == 0 ? "null" : "\"linha " + ns + "\"",
                                           n % 2 == 0 ? "\"" + ns + "\"" : "null"};
    ASSERT_EQ(sink.rows[i], want) << "row " << i;
  }
}

TEST_F(FirebirdTest, ByteLimitCutsTheResultBeforeTheRowThatCrossesIt) {
  // Each row is ["<n>","linha <n>"]: 2 + len + 1 per column.
  auto q = request("SELECT n, label FROM nums ORDER BY n");
  q.maxBytes = 100;
  RecordingSink sink;
  Error err = run(q, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  // Rows 1..9 take 2+2+10 = 14 bytes each: 7 rows are 98 bytes, the 8th crosses 100.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns", "rows:7", "end:7:true"}));
}

TEST_F(FirebirdTest, ARowOverTheFrameLimitIsTooLargeUnlessTheResultIsCutFirst) {
  RecordingSink sink;
  Error err = run(request("SELECT id, payload FROM big_rows"), sink);
  const auto e = execError(err);
  EXPECT_EQ(e.Code, "too_large");
  EXPECT_FALSE(e.Retryable);
  EXPECT_TRUE(HasPrefix(e.Message, "a linha 1 tem ")) << e.Message;
  EXPECT_TRUE(HasSuffix(e.Message, " bytes, acima do limite de 524288 por frame")) << e.Message;
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns"}));

  auto q = request("SELECT id, payload FROM big_rows");
  q.maxBytes = 600000;  // the row alone crosses it
  RecordingSink cut;
  err = run(q, cut);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(cut.calls, (std::vector<std::string>{"columns", "end:0:true"}));
}

TEST_F(FirebirdTest, EmptyResultSendsColumnsAndEnd) {
  RecordingSink sink;
  Error err = run(request("SELECT n, label FROM nums WHERE n < 0"), sink);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns", "end:0:false"}));
  ASSERT_EQ(sink.columns.size(), 2u);
  EXPECT_EQ(sink.columns[0].name, "N");
  EXPECT_EQ(sink.columns[1].name, "LABEL");
}

TEST_F(FirebirdTest, ParametersOfEveryForm) {
  struct Case {
    std::string cast;
    contract::RawJSON param;
    std::string want;
  };
  const Case cases[] = {
      {"BIGINT", "42", "42"},
      {"BIGINT", "9007199254740991", "9007199254740991"},
      {"DOUBLE PRECISION", "1.5", "1.5"},
      {"DOUBLE PRECISION", "1e3", "1000"},
      {"VARCHAR(20)", R"("ação")", R"("ação")"},
      {"BOOLEAN", "true", "true"},
      {"BOOLEAN", "false", "false"},
      {"BIGINT", "null", "null"},
      {"VARCHAR(5)", "null", "null"},
      {"DATE", R"({"type":"date","value":"2024-02-29"})", R"("2024-02-29")"},
      {"TIMESTAMP", R"({"type":"datetime","value":"2024-05-01 10:00:00"})", R"("2024-05-01T10:00:00")"},
      {"TIMESTAMP", R"({"type":"datetime","value":"2024-05-01T10:00:00.25Z"})", R"("2024-05-01T10:00:00.25")"},
      {"TIMESTAMP", R"({"type":"datetime","value":"2024-05-01T10:00-03:00"})", R"("2024-05-01T10:00:00")"},
      {"NUMERIC(18,3)", R"({"type":"decimal","value":"12.345"})", R"("12.345")"},
      {"DECIMAL(18,2)", R"({"TYPE":"decimal","Value":"-0.5"})", R"("-0.50")"},
      {"BLOB SUB_TYPE BINARY", R"({"type":"binary","value":"AQID"})", R"("AQID")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cast + " " + c.param);
    EXPECT_EQ(scalar("SELECT CAST(? AS " + c.cast + ") FROM RDB$DATABASE", {c.param}), c.want);
  }
  // Several at once, bound in order; one in a filter.
  auto q = request("SELECT n, label FROM nums WHERE n BETWEEN ? AND ? AND label <> ? ORDER BY n");
  q.params = {"3", "5", R"("linha 4")"};
  RecordingSink sink;
  Error err = run(q, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(sink.rows.size(), 2u);
  EXPECT_EQ(sink.rows[0][0], "3");
  EXPECT_EQ(sink.rows[1][0], "5");
  // A text too long for a VARCHAR in a message goes as a text blob.
  std::string longText(40000, 'y');
  EXPECT_EQ(scalar("SELECT CHAR_LENGTH(CAST(? AS BLOB SUB_TYPE TEXT)) FROM RDB$DATABASE", {"\"" + longText + "\""}),
            "40000");
}

TEST_F(FirebirdTest, BadParametersAreRefusedBeforeAnyConnection) {
  auto q = request("SELECT CAST(? AS INTEGER) FROM RDB$DATABASE");
  q.params = {"[1]"};
  RecordingSink sink;
  const auto e = execError(run(q, sink));
  EXPECT_EQ(e.Code, "bad_request");
  EXPECT_EQ(e.Message, "parâmetro 1: lista não é aceita como parâmetro");
  EXPECT_TRUE(exec.pools().empty());
  EXPECT_TRUE(sink.calls.empty());
}

TEST_F(FirebirdTest, ADatabaseOutsideTheAllowlistIsRefusedBeforeAnyConnection) {
  setRules({DBRuleFor("firebird", "127.0.0.1", Server().port, {"/somewhere/else.fdb"})});
  RecordingSink sink;
  const auto e = execError(run(request("SELECT 1 FROM RDB$DATABASE"), sink));
  EXPECT_EQ(e.Code, "not_allowed");
  EXPECT_TRUE(exec.pools().empty());
  EXPECT_TRUE(sink.calls.empty());

  setRules({DBRuleFor("firebird", "127.0.0.1", Server().port + 1)});  // another port
  const auto e2 = execError(run(request("SELECT 1 FROM RDB$DATABASE"), sink));
  EXPECT_EQ(e2.Code, "not_allowed");
  EXPECT_TRUE(exec.pools().empty());
}

TEST_F(FirebirdTest, AGuardRefusalNeverConnects) {
  for (const char* text : {"DELETE FROM nums", "UPDATE nums SET n = 0", "SELECT 1 FROM RDB$DATABASE; DROP TABLE nums",
                           "EXECUTE BLOCK AS BEGIN DELETE FROM nums; END"}) {
    SCOPED_TRACE(text);
    RecordingSink sink;
    const auto e = execError(run(request(text), sink));
    EXPECT_EQ(e.Code, "not_read_only");
    EXPECT_TRUE(sink.calls.empty());
  }
  EXPECT_TRUE(exec.pools().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM nums"), "2000");
}

TEST_F(FirebirdTest, ASelectableProcedureThatWritesFailsInTheReadOnlyTransaction) {
  RecordingSink sink;
  Error err = run(request("SELECT n FROM add_audit"), sink);
  const auto e = execError(err);
  EXPECT_EQ(e.Code, "query_failed") << e.Message;
  EXPECT_EQ(e.Detail.count("dbCode"), 1u);
  EXPECT_NE(e.Message.find("read-only"), std::string::npos) << e.Message;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), "0");
}

TEST_F(FirebirdTest, WrongPasswordIsAuthFailedWithoutThePassword) {
  auto q = request("SELECT 1 FROM RDB$DATABASE");
  q.password = "Wr0ngPassw0rd";
  RecordingSink sink;
  const auto e = execError(run(q, sink));
  EXPECT_EQ(e.Code, "auth_failed");
  EXPECT_FALSE(e.Retryable);
  ASSERT_EQ(e.Detail.count("dbCode"), 1u);
  EXPECT_EQ(e.Detail.at("dbCode"), "335544472");
  EXPECT_EQ(e.Message.find("Wr0ngPassw0rd"), std::string::npos);
  EXPECT_EQ(logText.str().find("Wr0ngPassw0rd"), std::string::npos);
  EXPECT_TRUE(sink.calls.empty());
}

TEST_F(FirebirdTest, AMissingDatabaseIsAConnectionFailureWithItsCode) {
  auto q = request("SELECT 1 FROM RDB$DATABASE");
  q.database = Server().database + ".missing";
  RecordingSink sink;
  const auto e = execError(run(q, sink));
  EXPECT_EQ(e.Code, "connect_failed");
  EXPECT_FALSE(e.Retryable);
  ASSERT_EQ(e.Detail.count("dbCode"), 1u);
  EXPECT_EQ(e.Detail.at("dbCode"), "335544344");
}

// A listener on loopback: silent (accepts and never answers), or full
// (a backlog that never drains, so a connect waits like for a dead host).
class Listener {
 public:
  explicit Listener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, full ? 0 : 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (full) {
      // Fill the accept queue; later connects get no answer.
      for (int i = 0; i < 8; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers_.push_back(c);
      }
    } else {
      accepter_ = std::thread([this] {
        for (;;) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          std::lock_guard lk(mu_);
          accepted_.push_back(c);
        }
      });
    }
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (accepter_.joinable()) accepter_.join();
    for (int c : fillers_) ::close(c);
    for (int c : accepted_) ::close(c);
  }
  int port() const { return port_; }
  size_t accepted() {
    std::lock_guard lk(mu_);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> accepted_;
  std::vector<int> fillers_;
};

TEST_F(FirebirdTest, AnAddressThatDoesNotAnswerFailsWithinTheConnectTimeout) {
  Listener dead(true);
  setRules({DBRuleFor("firebird", "127.0.0.1", dead.port())});
  exec.ConnectTimeout = 300ms;
  auto q = request("SELECT 1 FROM RDB$DATABASE");
  q.port = dead.port();
  RecordingSink sink;
  auto start = std::chrono::steady_clock::now();
  const auto e = execError(run(q, sink));
  EXPECT_EQ(e.Code, "connect_failed") << e.Message;
  EXPECT_TRUE(e.Retryable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(FirebirdTest, ACancelDuringTheConnectReturnsAtOnce) {
  Listener silent(false);
  setRules({DBRuleFor("firebird", "127.0.0.1", silent.port())});
  exec.ConnectTimeout = 20s;  // the client library itself would wait this long
  auto q = request("SELECT 1 FROM RDB$DATABASE");
  q.port = silent.port();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  std::atomic<bool> done{false};
  std::thread t([&] {
    RecordingSink sink;
    err = run(q, sink, ctx);
    done = true;
  });
  // The reachability probe, then the client's own connection: it waits for an answer.
  ASSERT_TRUE(support::eventually([&] { return silent.accepted() >= 2; }, 10s));
  auto cancelledAt = std::chrono::steady_clock::now();
  cancel();
  EXPECT_TRUE(support::eventually([&] { return done.load(); }, 5s));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
  EXPECT_EQ(execError(err).Code, "cancelled");
  // The abandoned attach ends with the client's own time-out; the executor
  // (and its engine) must wait for it when destroyed.
}

TEST_F(FirebirdTest, ALongQueryTimesOutAndTheHandleStaysUsable) {
  auto q = request("SELECT COUNT(*) FROM nums a, nums b, nums c");
  q.timeoutMs = 300;
  RecordingSink sink;
  auto start = std::chrono::steady_clock::now();
  const auto e = execError(run(q, sink));
  EXPECT_EQ(e.Code, "timeout") << e.Message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The time may run out before the columns went (a slow connect) or after.
  EXPECT_TRUE(sink.calls.empty() || sink.calls == std::vector<std::string>{"columns"});
  auto pools = exec.pools();
  ASSERT_EQ(pools.size(), 1u);
  // The same handle answers the next query.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM nums"), "2000");
  ASSERT_EQ(exec.pools().size(), 1u);
  EXPECT_EQ(exec.pools()[0].db, pools[0].db);
}

TEST_F(FirebirdTest, ALongQueryCancelledByItsContext) {
  auto q = request("SELECT COUNT(*) FROM nums a, nums b, nums c");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    ASSERT_TRUE(support::eventually([&] { return !exec.pools().empty(); }, 10s));
    std::this_thread::sleep_for(200ms);  // let the statement start
    c();
  });
  RecordingSink sink;
  Error err = run(q, sink, ctx);
  canceller.join();
  EXPECT_EQ(execError(err).Code, "cancelled");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM nums WHERE n <= 10"), "10");
}

TEST_F(FirebirdTest, OneLogLinePerQueryWithTheFingerprintNeverTheText) {
  const std::string text = "SELECT label FROM nums WHERE n = 77";
  RecordingSink sink;
  ASSERT_TRUE(run(request(text), sink).ok());
  auto q = request("SELECT * FROM no_such_table");
  RecordingSink sink2;
  EXPECT_EQ(execError(run(q, sink2)).Code, "query_failed");
  std::string log = logText.str();
  EXPECT_EQ(log.find("nums WHERE"), std::string::npos) << log;
  EXPECT_EQ(log.find(Server().password), std::string::npos);
  std::vector<std::string> lines = Split(log, "\n");
  ASSERT_EQ(lines.size(), 3u) << log;  // two lines and the final newline
  EXPECT_NE(lines[0].find(R"("msg":"sql ok")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"query_fp\":\"" + logging::Fingerprint(text) + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("rows_count":"[omitido]")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("truncated":false)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("engine":"firebird")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"target\":\"127.0.0.1:" + std::to_string(Server().port) + "\""), std::string::npos);
  EXPECT_NE(lines[1].find(R"("msg":"sql recusado ou falhou")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("code":"query_failed")"), std::string::npos) << lines[1];
}

TEST_F(FirebirdTest, EngineNameInAnyLetterCaseAndTheDefaultPort) {
  auto q = request("SELECT 1 FROM RDB$DATABASE");
  q.engine = "Firebird";
  RecordingSink sink;
  Error err = run(q, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  // Port 0 means 3050, which this allowlist does not admit.
  q.port = 0;
  EXPECT_EQ(execError(run(q, sink)).Code, "not_allowed");
}

TEST_F(FirebirdTest, TheServerSeesAnEncryptedUTF8AttachmentWithSrpAndTheProcessName) {
  exec.AppName = "durev-iziru/9.9.9";
  RecordingSink sink;
  Error err = run(request("SELECT RDB$GET_CONTEXT('SYSTEM', 'WIRE_ENCRYPTED'), RDB$GET_CONTEXT('SYSTEM', "
                          "'CLIENT_PROCESS'), TRIM(a.MON$AUTH_METHOD), a.MON$CHARACTER_SET_ID, a.MON$REMOTE_PROTOCOL "
                          "FROM MON$ATTACHMENTS a WHERE a.MON$ATTACHMENT_ID = CURRENT_CONNECTION"),
                  sink);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(sink.rows.size(), 1u);
  const auto& row = sink.rows[0];
  EXPECT_EQ(row[0], R"("TRUE")");
  EXPECT_EQ(row[1], R"("durev-iziru/9.9.9")");
  EXPECT_TRUE(row[2] == R"("Srp256")" || row[2] == R"("Srp")") << row[2];
  EXPECT_EQ(row[3], R"("4")");  // UTF8
  EXPECT_TRUE(HasPrefix(row[4], R"("TCP)")) << row[4];
}

// Cells of the types a Firebird 4 server sends (INT128, DECFLOAT, time zones),
// decoded from their message bytes and written with their column's kind.
TEST(FirebirdCells, TypesNewerThanTheTestServer) {
  auto cell = [](unsigned type, int scale, std::vector<unsigned char> bytes) {
    firebird::FieldInfo f;
    f.type = type;
    f.scale = scale;
    f.length = static_cast<unsigned>(bytes.size());
    ColumnDesc d;
    d.typeName = firebird::typeName(type);
    if (type == 32752) d.precision = 38, d.scale = scale;
    PlannedColumns planned = planColumns("firebird", {d});
    NativeValue v = firebird::decodeFixed(f, bytes.data());
    Scanned s = ScansAsString(planned.plans[0]) ? Scanned(ScanText(v)) : Scanned(v);
    auto json = encodeColumn(planned.plans[0].kind, planned.plans[0].scale, false, s);
    EXPECT_TRUE(json.ok());
    return planned.columns[0].type + " " + (json.ok() ? *json : "<error>");
  };
  auto le = [](uint64_t lo, uint64_t hi, size_t n) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i < 8 ? lo >> (8 * i) : hi >> (8 * (i - 8)));
    return b;
  };
  // INT128 -12345 with two decimals.
  EXPECT_EQ(cell(32752, -2, le(static_cast<uint64_t>(-12345), ~uint64_t{0}, 16)), R"(decimal "-123.45")");
  // DECFLOAT(16) 1.5 (coefficient 15, exponent -1), a float column of an exact number.
  EXPECT_EQ(cell(32760, 0, le(0x2234000000000015, 0, 8)), R"(float "1.5")");
  // 2024-05-01 13:00 UTC in the zone +03:00 (zone id 1439 + 180): the wall clock of that zone.
  const auto days = static_cast<uint32_t>(firebird::iscFromDate(Date{2024, 5, 1}));
  const uint32_t t = firebird::iscFromTime(13, 0, 0, 0);
  const uint64_t lo = days | (uint64_t{t} << 32);
  EXPECT_EQ(cell(32754, 0, le(lo, 1439 + 180, 12)), R"(datetime "2024-05-01T16:00:00")");
  // The same instant in -03:00 the day before.
  const uint32_t early = firebird::iscFromTime(1, 30, 0, 0);
  EXPECT_EQ(cell(32754, 0, le(days | (uint64_t{early} << 32), 1439 - 180, 12)), R"(datetime "2024-04-30T22:30:00")");
  // TIME WITH TIME ZONE is of kind other.
  auto tt = le(t, 0, 8);
  tt[4] = static_cast<unsigned char>((1439 + 180) & 0xff);
  tt[5] = static_cast<unsigned char>((1439 + 180) >> 8);
  EXPECT_EQ(cell(32756, 0, tt).substr(0, 6), "other ");
}

TEST(FirebirdAttach, ConnectionTextAndAttachmentString) {
  ConnectTarget t;
  t.engine = "firebird";
  t.host = "db.example";
  t.port = 3050;
  t.database = "employee";
  t.username = "sysdba";
  t.password = "p@ss word";
  t.appName = "durev-iziru/1.1.0";
  auto p = firebird::BuildAttachParams(t);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->url,
            "firebird://sysdba:p%40ss%20word@db.example:3050/employee?auth_plugin_list=Srp256%2CSrp&charset=UTF8"
            "&wire_crypt=required");
  EXPECT_EQ(p->attach, "inet://db.example:3050/employee");
  EXPECT_EQ(p->config, "WireCrypt = Required\nAuthClient = Srp256,Srp\nProviders = Remote\n");
  EXPECT_EQ(p->charset, "UTF8");
  EXPECT_EQ(p->processName, "durev-iziru/1.1.0");

  // A pinned address replaces the name; an absolute path keeps its "/".
  t.decision.Pinned = {*allowlist::parseIP("10.0.0.7"), *allowlist::parseIP("10.0.0.8")};
  t.database = "/data/x.fdb";
  t.rule.Encrypt = "disable";
  t.rule.LegacyAuth = true;
  p = firebird::BuildAttachParams(t);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->attach, "inet://10.0.0.7:3050//data/x.fdb");
  EXPECT_EQ(p->config, "WireCrypt = Enabled\nAuthClient = Srp256,Srp,Legacy_Auth\nProviders = Remote\n");
  EXPECT_NE(p->url.find("@10.0.0.7:3050/data/x.fdb?"), std::string::npos) << p->url;
  EXPECT_NE(p->url.find("wire_crypt=enabled"), std::string::npos);

  t.decision.Pinned = {*allowlist::parseIP("::1")};
  t.database = "C:\\dados\\x.fdb";
  p = firebird::BuildAttachParams(t);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->attach, "inet://[::1]:3050/C:\\dados\\x.fdb");

  for (auto bad : {std::string("a\0b", 3), std::string("x\ny")}) {
    t.database = bad;
    auto r = firebird::BuildAttachParams(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(execError(r.error()).Code, "bad_request");
    EXPECT_EQ(execError(r.error()).Message, "parâmetros de conexão inválidos");
  }
  t.database = "x.fdb";
  t.password = std::string(256, 'p');
  EXPECT_FALSE(firebird::BuildAttachParams(t).ok());
  t.password = "p";
  t.decision.Pinned.clear();
  t.host = "a/b";
  EXPECT_FALSE(firebird::BuildAttachParams(t).ok());
}

}  // namespace
}  // namespace durev::sql::testing
