// The engines of the Windows build on a machine without database clients
// (Wine's prefix has neither fbclient.dll nor any ODBC driver).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "executor/errors.h"
#include "sql/firebird/firebird.h"
#include "sql/odbc/dial_guard.h"
#include "sql/odbc/oracle.h"
#include "sql/odbc/sqlserver.h"

namespace durev::sql {
namespace {

ConnectTarget target(const std::string& engine, int64_t port) {
  ConnectTarget t;
  t.engine = engine;
  // Nothing listens there; a connect that dialed would fail differently.
  t.host = "127.0.0.1";
  t.port = port;
  t.database = engine == "firebird" ? "C:\\dados\\loja.fdb" : "loja";
  t.username = "leitor";
  t.password = "segredo";
  t.appName = "durev-iziru/test";
  t.connectTimeout = std::chrono::milliseconds(2000);
  return t;
}

const executor::Error* execError(const Error& err) { return As<executor::Error>(err); }

TEST(WindowsEngines, FirebirdWithoutItsClientSaysWhatToInstall) {
  auto engine = firebird::NewEngine();
  auto connector = engine->open(target("firebird", 3050));
  ASSERT_TRUE(connector.ok()) << connector.error().text();
  auto conn = (*connector)->connect(Context::Background());
  ASSERT_FALSE(conn.ok());
  const auto* e = execError(conn.error());
  ASSERT_NE(e, nullptr) << conn.error().text();
  EXPECT_EQ(e->Code, executor::kConnectFailed);
  EXPECT_FALSE(e->Retryable);
  EXPECT_NE(e->Message.find("fbclient.dll"), std::string::npos) << e->Message;
  // Asked again: the same answer, no crash on the missing library.
  auto again = (*connector)->connect(Context::Background());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), conn.error().text());
}

TEST(WindowsEngines, TheDriversCannotDialUnguarded) { EXPECT_FALSE(odbc::InterpositionActive()); }

TEST(WindowsEngines, SQLServerIsRefusedBeforeAnyDial) {
  auto connector = odbc::NewSQLServerEngine()->open(target("sqlserver", 1433));
  ASSERT_TRUE(connector.ok()) << connector.error().text();
  auto conn = (*connector)->connect(Context::Background());
  ASSERT_FALSE(conn.ok());
  const auto* e = execError(conn.error());
  ASSERT_NE(e, nullptr) << conn.error().text();
  EXPECT_EQ(e->Code, executor::kInternal);
  EXPECT_NE(e->Message.find("conexão recusada"), std::string::npos) << e->Message;
}

TEST(WindowsEngines, SQLServerHonoursAnEndedRequest) {
  auto connector = odbc::NewSQLServerEngine()->open(target("sqlserver", 1433));
  ASSERT_TRUE(connector.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto conn = (*connector)->connect(ctx);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(Is(conn.error(), ErrCanceled)) << conn.error().text();
}

// With a driver present (as named by the administrator) the connect is
// still refused before the driver is asked to dial.
TEST(WindowsEngines, OracleIsRefusedBeforeAnyDial) {
  auto engine = odbc::NewOracleEngine([] { return std::vector<std::string>{"Oracle in instantclient_21_13"}; });
  auto connector = engine->open(target("oracle", 1521));
  ASSERT_TRUE(connector.ok()) << connector.error().text();
  auto conn = (*connector)->connect(Context::Background());
  ASSERT_FALSE(conn.ok());
  const auto* e = execError(conn.error());
  ASSERT_NE(e, nullptr) << conn.error().text();
  EXPECT_EQ(e->Code, executor::kInternal);
  EXPECT_NE(e->Message.find("conexão recusada"), std::string::npos) << e->Message;
}

}  // namespace
}  // namespace durev::sql
