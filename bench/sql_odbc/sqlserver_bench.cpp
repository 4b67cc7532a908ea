// Rows per second of a SQL Server result read through FreeTDS from the test
// TDS server: the executor's Query (fetch, typing, JSON encoding, frames)
// next to a bare ODBC fetch loop over the same driver and the same rows.
//
// A query returns at most 5000 rows, so Query reads the 200,000 rows as 40
// results of 5000; the bare loop reads them as one result of 200,000 (which
// favours the bare loop slightly: one round trip instead of forty).

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "sql/odbc/sqlserver.h"
#include "sql/sql.h"
#include "support/tds/tds_server.h"
#include "tunnel/executor.h"

namespace durev {
namespace {

namespace tds = testsupport::tds;

// The bare loop reads these 200,000 rows as one result. BM_Query reads the same count as kRows /
// kPerQuery = 40 requests.
constexpr size_t kRows = 200000;
constexpr size_t kPerQuery = 5000;

// Only 1,000 encoded rows are built, whatever n is; n goes into repeat. Because of that,
// Rows(200000) costs no more to build than Rows(5000).
testsupport::TdsResultSet Rows(size_t n) {
  testsupport::TdsResultSet rs;
  rs.columns = {tds::IntN("id", 4), tds::IntN("total", 8), tds::NVarChar("name", 80), tds::FltN("ratio", 8),
                tds::Datetime2N("at", 7)};
  // Every row shares this date part. With scale 7 a time unit is 100 ns, so row i's time is i
  // seconds past midnight.
  const int32_t day = tds::DaysFrom0001(2024, 5, 1);
  for (size_t i = 0; i < 1000; ++i) {
    // A row is the concatenation of its five column values in column order. For example, row 3
    // holds 3, 3000009, its name, 3/7.0 and 00:00:03.
    std::string r = tds::VIntN(4, static_cast<int64_t>(i)) + tds::VIntN(8, static_cast<int64_t>(i) * 1000003) +
                    tds::VShort(tds::UCS2("cliente número " + std::to_string(i))) +
                    tds::VFloat(8, static_cast<double>(i) / 7.0) +
                    tds::VDatetime2(7, std::make_pair(static_cast<uint64_t>(i) * 10000000ull, day));
    rs.rows.push_back(std::move(r));
  }
  rs.repeat = n;
  return rs;
}

// Starts one test TDS server whose handler matches the two benchmark queries by exact text. Any
// other SQL gets a reply with no results.
struct Fixture {
  std::unique_ptr<testsupport::TdsServer> srv;
  Fixture() {
    testsupport::TdsServer::Options o;
    o.handler = [](const testsupport::TdsRequest& r) {
      testsupport::TdsReply rep;
      if (r.sql == "SELECT * FROM big") rep.results.push_back(Rows(kRows));
      if (r.sql == "SELECT * FROM page") rep.results.push_back(Rows(kPerQuery));
      return rep;
    };
    srv = std::make_unique<testsupport::TdsServer>(o);
  }
};

// A function-local static, so the server starts on first use and both benchmarks read from the
// same port.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sums the row counts of every Rows frame in one request and drops the values.
class NullSink final : public tunnel::RowSink {
 public:
  int64_t rows = 0;
  Error Columns(const std::vector<contract::Column>&) override { return {}; }
  Error Rows(const std::vector<std::vector<contract::RawJSON>>& r) override {
    rows += static_cast<int64_t>(r.size());
    return {};
  }
  Error End(int64_t, bool) override { return {}; }
};

// Each iteration issues 40 separate Query calls, each going through the allowlist and the engine.
// total sums the rows the sinks actually received.
void BM_Query(benchmark::State& state) {
  auto& f = fixture();
  auto list = std::make_shared<allowlist::List>();
  allowlist::DBRule rule;
  rule.Engine = "sqlserver";
  rule.Host = "127.0.0.1";
  rule.Port = f.srv->port();
  rule.Databases = {"*"};
  // Matches the bare loop's Encryption=off.
  rule.Encrypt = "disable";
  list->SQL = {rule};
  if (auto err = list->Validate()) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  sql::SQL exec;
  std::shared_ptr<const allowlist::List> cl = list;
  exec.Allow = [cl] { return cl; };
  // Registered under "sqlserver", the same name that q.engine and the rule use.
  exec.Engines["sqlserver"] = sql::odbc::NewSQLServerEngine();
  contract::SQLQuery q;
  q.engine = "sqlserver";
  q.host = "127.0.0.1";
  q.port = f.srv->port();
  q.database = "db1";
  q.username = "sa";
  q.password = "Secr3t!pw";
  q.query = "SELECT * FROM page";
  // maxRows equals the page size, so each request reads the whole 5000-row page.
  q.maxRows = kPerQuery;
  int64_t total = 0;
  for (auto _ : state) {
    // kRows / kPerQuery = 40 requests per iteration, which matches the bare loop's 200,000 rows.
    for (size_t i = 0; i < kRows / kPerQuery; ++i) {
      NullSink sink;
      if (auto err = exec.Query(Context::Background(), &q, sink)) {
        state.SkipWithError(err.text().c_str());
        return;
      }
      total += sink.rows;
    }
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// Uses one connection for all iterations. Each iteration allocates a statement, fetches every row
// of the big result and frees the statement.
void BM_BareODBC(benchmark::State& state) {
  auto& f = fixture();
  SQLHENV env;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC dbc;
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  // Connects through the same FreeTDS driver the engine uses, found by TDSDriverPath, with TDS 7.4
  // and a UTF-8 client charset.
  std::string cs = "DRIVER={" + sql::odbc::TDSDriverPath() +
                   "};SERVER=127.0.0.1;PORT=" + std::to_string(f.srv->port()) +
                   ";UID=sa;PWD=Secr3t!pw;DATABASE=db1;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off;";
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                      static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
    state.SkipWithError("connect failed");
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    std::string sql = "SELECT * FROM big";
    SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
    SQLINTEGER id;
    SQLBIGINT tot;
    char name[256];
    double ratio;
    SQL_TIMESTAMP_STRUCT at;
    SQLLEN ind;
    // Each column is read by SQLGetData into a native C type. The bare loop therefore still
    // converts values, but it builds no JSON.
    while (SQL_SUCCEEDED(SQLFetch(st))) {
      SQLGetData(st, 1, SQL_C_SLONG, &id, 0, &ind);
      SQLGetData(st, 2, SQL_C_SBIGINT, &tot, 0, &ind);
      // The names here, such as "cliente número 199999", are well under the 256-byte buffer.
      SQLGetData(st, 3, SQL_C_CHAR, name, sizeof name, &ind);
      SQLGetData(st, 4, SQL_C_DOUBLE, &ratio, 0, &ind);
      SQLGetData(st, 5, SQL_C_TYPE_TIMESTAMP, &at, sizeof at, &ind);
      // Combining one field from every column keeps the compiler from discarding the reads.
      benchmark::DoNotOptimize(id + tot + ratio + name[0] + at.second);
      ++total;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
  }
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// MinTime(2.0) makes the library repeat iterations until about two seconds have been measured.
BENCHMARK(BM_BareODBC)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace durev
