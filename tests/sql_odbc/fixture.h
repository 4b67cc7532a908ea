/*
 * Helpers here build each step a request takes in the SQL Server tests. Rule and ListOf make a
 * validated allowlist, and Target runs the same CheckDB admission the executor runs, filling a
 * ConnectTarget from its decision. RunQuery drains a connection's rows, while Executor, Request
 * and Sink drive the whole SQL executor and record what it streams. Target needs the list, plus a
 * resolver when names must resolve, before any engine is opened. The decision it stores is what
 * later pins the connection.
 */
#pragma once

// Shared setup for the SQL Server tests: a test TDS server, an allowlist
// admitting it, and the target the SQL executor would hand the engine.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "allowlist/decision.h"
#include "sql/engine.h"
#include "sql/odbc/sqlserver.h"
#include "support/tds/tds_server.h"

namespace durev::sql::odbc::testing {

// Answers from a fixed table; unknown names fail.
class MapResolver final : public allowlist::Resolver {
 public:
  std::map<std::string, std::vector<allowlist::IP>> names;
  // Host is matched by exact, case-sensitive key; the context and the middle argument are ignored.
  // A missing name returns an error instead of an empty list.
  Result<std::vector<allowlist::IP>> LookupNetIP(const Context&, std::string_view, std::string_view host) override {
    auto it = names.find(std::string(host));
    if (it == names.end()) return Error::New("no such host");
    return it->second;
  }
};

inline allowlist::DBRule Rule(std::string host, int64_t port) {
  allowlist::DBRule r;
  r.Engine = "sqlserver";
  r.Host = std::move(host);
  r.Port = port;
  // Databases {"*"} admits any database, so the "db1" that Target and Request ask for passes.
  r.Databases = {"*"};
  return r;
}

inline std::shared_ptr<allowlist::List> ListOf(std::vector<allowlist::DBRule> rules) {
  auto l = std::make_shared<allowlist::List>();
  l->SQL = std::move(rules);
  // A validation failure marks the test failed, but the list is still returned, so later steps
  // report their own errors too.
  EXPECT_TRUE(l->Validate().ok());
  return l;
}

inline constexpr const char* kUser = "sa";
inline constexpr const char* kPassword = "Secr3t!pw";

// The target for host:port as admitted by list (the test fails when it is not).
inline ConnectTarget Target(const std::string& host, int64_t port, std::shared_ptr<allowlist::List> list,
                            std::shared_ptr<allowlist::Resolver> resolver = nullptr,
                            const std::string& password = kPassword) {
  ConnectTarget t;
  t.engine = "sqlserver";
  t.host = host;
  t.port = port;
  t.database = "db1";
  t.username = kUser;
  t.password = password;
  t.appName = "durev-iziru/1.1.0";
  // This is the admission check the executor makes. Its decision, with the pinned addresses, and
  // its matched DB rule travel in the target, so the engine connects only where the executor would
  // let it.
  auto d = allowlist::CheckDB(*list, Context::Background(), resolver.get(), "sqlserver", host, port, "db1");
  EXPECT_TRUE(d.ok()) << d.error().text();
  // On refusal the decision and rule stay default-constructed, and the EXPECT above has already
  // failed the test.
  if (d.ok()) {
    t.decision = *d;
    if (d->DB) t.rule = *d->DB;
  }
  t.list = std::move(list);
  t.resolver = std::move(resolver);
  t.connectTimeout = std::chrono::seconds(5);
  return t;
}

// Every row of a query, values as native values.
struct QueryOut {
  std::vector<ColumnDesc> cols;
  std::vector<std::vector<NativeValue>> rows;
};

// next fills row and answers whether a row was read; false ends the loop. Errors from columns or
// next return at once without calling close. Only a full drain reaches close, whose error then
// replaces the result.
inline Result<QueryOut> RunQuery(Conn& c, const std::string& sql, const std::vector<ParamValue>& params = {}) {
  auto rows = c.query(sql, params);
  if (!rows) return rows.error();
  QueryOut out;
  auto cols = (*rows)->columns();
  if (!cols) return cols.error();
  out.cols = *cols;
  for (;;) {
    std::vector<NativeValue> row;
    auto more = (*rows)->next(row);
    if (!more) return more.error();
    if (!*more) break;
    out.rows.push_back(std::move(row));
  }
  if (auto err = (*rows)->close()) return err;
  return out;
}

}  // namespace durev::sql::odbc::testing

#include "contract/contract.h"
#include "executor/errors.h"
#include "sql/sql.h"
#include "tunnel/executor.h"

namespace durev::sql::odbc::testing {

// Records what the executor streams.
class Sink final : public tunnel::RowSink {
 public:
  std::vector<contract::Column> columns;
  std::vector<std::vector<contract::RawJSON>> rows;
  std::vector<size_t> frames;
  // Stays -1 until End is called, so a test can tell a missing End from an empty result that
  // reported 0.
  int64_t endCount = -1;
  bool endTruncated = false;

  Error Columns(const std::vector<contract::Column>& c) override {
    columns = c;
    return {};
  }
  Error Rows(const std::vector<std::vector<contract::RawJSON>>& r) override {
    // frames keeps each Rows call's row count, showing how the executor split the result; rows
    // keeps all rows concatenated.
    frames.push_back(r.size());
    rows.insert(rows.end(), r.begin(), r.end());
    return {};
  }
  Error End(int64_t count, bool truncated) override {
    endCount = count;
    endTruncated = truncated;
    return {};
  }
};

// An SQL executor whose SQL Server engine is the FreeTDS one.
inline std::unique_ptr<SQL> Executor(std::shared_ptr<const allowlist::List> list,
                                     std::shared_ptr<allowlist::Resolver> resolver = nullptr) {
  auto s = std::make_unique<SQL>();
  // Allow hands out the same list on every call; the lambda's copy of the shared pointer keeps it
  // alive.
  s->Allow = [list] { return list; };
  s->Resolver = std::move(resolver);
  s->AppName = "durev-iziru/1.1.0";
  s->Engines["sqlserver"] = NewSQLServerEngine();
  s->ConnectTimeout = std::chrono::seconds(5);
  return s;
}

inline contract::SQLQuery Request(const std::string& host, int64_t port, const std::string& query) {
  contract::SQLQuery q;
  q.engine = "sqlserver";
  q.host = host;
  q.port = port;
  q.database = "db1";
  q.username = kUser;
  q.password = kPassword;
  q.query = query;
  return q;
}

// Null when As finds no executor::Error in err.
inline const executor::Error* ExecError(const Error& err) { return As<executor::Error>(err); }

}  // namespace durev::sql::odbc::testing
