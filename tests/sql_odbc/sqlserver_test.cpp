// SQL Server through FreeTDS's ODBC driver against the test TDS server:
// types and values, parameters, the settings the server sees, certificates,
// login failures, cancellation, and the executor's limits and frames.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "fixture.h"
#include "sql/db_errors.h"
#include "support/eventually.h"
#include "support/http/test_ca.h"
#include "support/temp_dir.h"

namespace durev::sql::odbc::testing {
namespace {

using testsupport::TdsMessage;
using testsupport::TdsReply;
using testsupport::TdsRequest;
using testsupport::TdsResultSet;
using testsupport::TdsServer;
namespace tds = testsupport::tds;

// The credentials match kUser and kPassword, so logins made from Target succeed. h chooses each
// reply.
TdsServer::Options Opts(TdsServer::Handler h = nullptr) {
  TdsServer::Options o;
  o.user = kUser;
  o.password = kPassword;
  o.handler = std::move(h);
  return o;
}

// Rule asks for encryption by default. Servers built from Opts alone carry no certificate, so
// their rules use disable.
allowlist::DBRule PlainRule(const std::string& host, int64_t port) {
  auto r = Rule(host, port);
  r.Encrypt = "disable";
  return r;
}

// Opens, then connects, as the executor does. Each failure is recorded by EXPECT and turned into
// nullptr, so callers assert on the pointer.
std::unique_ptr<Conn> Connect(const ConnectTarget& t) {
  auto engine = NewSQLServerEngine();
  auto conn = engine->open(t);
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  if (!conn.ok()) return nullptr;
  auto c = (*conn)->connect(Context::Background());
  EXPECT_TRUE(c.ok()) << c.error().text();
  if (!c.ok()) return nullptr;
  return std::move(*c);
}

// Like Connect, but hands back the error for inspection, or an empty Error when the connect
// succeeded.
Error ConnectErr(const ConnectTarget& t) {
  auto engine = NewSQLServerEngine();
  auto conn = engine->open(t);
  if (!conn.ok()) return conn.error();
  auto c = (*conn)->connect(Context::Background());
  if (c.ok()) return {};
  return c.error();
}

// Checked on its own, so a missing interposition shows up as this failure rather than as puzzling
// results in the dial and environment tests.
TEST(SQLServer, InterposedFunctionsAreInForce) { EXPECT_TRUE(InterpositionActive()); }

// ---------------------------------------------------------------------------
// Types and values, end to end through the executor.

std::string Ucs2(std::string_view s) { return tds::UCS2(s); }

// Builds one result set with a column of each SQL Server type, a row of sample values and a row of
// nulls. Both rows are built in column order, so entry i of each row belongs to column i.
TdsResultSet TypesResult() {
  TdsResultSet rs;
  rs.columns = {
      tds::IntN("c_bigint", 8),
      tds::IntN("c_int", 4),
      tds::IntN("c_smallint", 2),
      tds::IntN("c_tinyint", 1),
      tds::BitN("c_bit"),
      tds::DecimalN("c_decimal", 10, 2),
      tds::DecimalN("c_numeric", 38, 4, true),
      tds::MoneyN("c_money", 8),
      tds::MoneyN("c_smallmoney", 4),
      tds::FltN("c_float", 8),
      tds::FltN("c_real", 4),
      tds::VarChar("c_char", 5, tds::CollationLatin1(), true),
      tds::VarChar("c_varchar", 20, tds::CollationGreek()),
      tds::NVarChar("c_nchar", 4, true),
      tds::NVarChar("c_nvarcharmax", 0xFFFF),
      tds::Text("c_text", tds::CollationLatin1()),
      tds::NText("c_ntext"),
      tds::VarBinary("c_binary", 4, true),
      tds::VarBinary("c_varbinarymax", 0xFFFF),
      tds::Image("c_image"),
      tds::DateN("c_date"),
      tds::TimeN("c_time", 7),
      tds::DatetimN("c_datetime", 8),
      tds::DatetimN("c_smalldatetime", 4),
      tds::Datetime2N("c_datetime2", 7),
      tds::DatetimeOffsetN("c_datetimeoffset", 7),
      tds::Guid("c_guid"),
      tds::XML("c_xml"),
  };
  // DATE and DATETIME2 count days from year 1, while DATETIME and SMALLDATETIME count from 1900,
  // so the same day needs two counts.
  const int32_t d0501 = tds::DaysFrom0001(2024, 5, 1);
  const int32_t d1900 = tds::DaysFrom1900(2024, 5, 1);
  // Ten hours in 100-nanosecond ticks, the unit of a scale-7 time: 36000 s times 10^7. Adding
  // 1234567 gives 10:00:00.1234567.
  const uint64_t tenAm = 36000ull * 10000000ull;
  std::string longText = "\xC3\xBC" + std::string(70000, 'a');  // ü + 70000 a: read in several pieces
  std::string longBytes(70001, '\x5A');
  std::string row;
  // This is 2^53 + 1, one past the largest integer a double holds exactly, so the executor returns
  // it quoted while INT stays a bare number.
  row += tds::VIntN(8, 9007199254740993LL);
  row += tds::VIntN(4, -2147483648LL);
  row += tds::VIntN(2, -32768);
  row += tds::VIntN(1, 255);
  row += tds::VBit(true);
  // A DECIMAL(10,2) whose unscaled digits are -1234567890 reads -12345678.90.
  row += tds::VDecimal(10, "-1234567890");
  row += tds::VDecimal(38, "12345678901234567890123456789012345678");
  // Money travels in ten-thousandths: 123456 is 12.3456 and -50000 is -5.0000.
  row += tds::VMoney(8, 123456);
  row += tds::VMoney(4, -50000);
  row += tds::VFloat(8, 1.5);
  row += tds::VFloat(4, 0.1);
  row += tds::VShort(std::string("a\xE7\xE3o "));   // "ação " in code page 1252
  row += tds::VShort(std::string("\xE1\xE2\xE3"));  // "αβγ" in code page 1253
  row += tds::VShort(Ucs2("\xC3\xB1\xC3\xB1"));     // "ññ"
  row += tds::VPLP(Ucs2(longText));
  row += tds::VTextPtr(std::string("caf\xE9"));            // "café" in code page 1252
  row += tds::VTextPtr(Ucs2("\xE6\x97\xA5\xE6\x9C\xAC"));  // "日本"
  row += tds::VShort(std::string("\x00\x01\x02\x03", 4));
  row += tds::VPLP(longBytes);
  row += tds::VTextPtr(std::string("\xFF\xD8\xFF"));
  row += tds::VDate(d0501);
  row += tds::VTime(7, tenAm + 1234567);
  // DATETIME counts the time of day in 1/300 s: 36000 * 300 is 10:00:00, and 150 more adds half a
  // second.
  row += tds::VDatetime(std::make_pair(d1900, 36000u * 300u + 150u));  // 10:00:00.5
  // SMALLDATETIME keeps minutes since midnight: 630 is 10:30.
  row += tds::VSmallDatetime(std::make_pair(static_cast<uint16_t>(d1900), static_cast<uint16_t>(630)));
  row += tds::VDatetime2(7, std::make_pair(tenAm + 1234567, d0501));
  // 10:00:00.5 at -03:00 is 13:00:00.5 UTC.
  row += tds::VDatetimeOffset(7, std::make_tuple(46800ull * 10000000ull + 5000000ull, d0501, int16_t{-180}));
  row += tds::VGuid(std::string("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16));
  row += tds::VPLP(Ucs2("<a>1</a>"));
  rs.rows.push_back(row);

  // The second row is built with each column's encoder given no value, so every type's null form
  // is covered.
  std::string nulls;
  nulls += tds::VIntN(8, std::nullopt) + tds::VIntN(4, std::nullopt) + tds::VIntN(2, std::nullopt) +
           tds::VIntN(1, std::nullopt) + tds::VBit(std::nullopt) + tds::VDecimal(10, std::nullopt) +
           tds::VDecimal(38, std::nullopt) + tds::VMoney(8, std::nullopt) + tds::VMoney(4, std::nullopt) +
           tds::VFloat(8, std::nullopt) + tds::VFloat(4, std::nullopt) + tds::VShort(std::nullopt) +
           tds::VShort(std::nullopt) + tds::VShort(std::nullopt) + tds::VPLP(std::nullopt) +
           tds::VTextPtr(std::nullopt) + tds::VTextPtr(std::nullopt) + tds::VShort(std::nullopt) +
           tds::VPLP(std::nullopt) + tds::VTextPtr(std::nullopt) + tds::VDate(std::nullopt) +
           tds::VTime(7, std::nullopt) + tds::VDatetime(std::nullopt) + tds::VSmallDatetime(std::nullopt) +
           tds::VDatetime2(7, std::nullopt) + tds::VDatetimeOffset(7, std::nullopt) + tds::VGuid(std::nullopt) +
           tds::VPLP(std::nullopt);
  rs.rows.push_back(nulls);
  return rs;
}

TEST(SQLServer, EveryTypeWithValuesAndNullsThroughQuery) {
  TdsServer srv(Opts([](const TdsRequest& r) {
    TdsReply rep;
    if (r.sql == "SELECT * FROM tipos") rep.results.push_back(TypesResult());
    return rep;
  }));
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto exec = Executor(list);
  Sink sink;
  auto req = Request("127.0.0.1", srv.port(), "SELECT * FROM tipos");
  // This runs the whole path: the executor admits the request, connects through FreeTDS, reads
  // both rows and renders each value as JSON text into the sink.
  Error err = exec->Query(Context::Background(), &req, sink);
  ASSERT_TRUE(err.ok()) << err.text();

  // dbType is the column's SQL Server type name, kind the executor's type class, and value the
  // JSON text expected in row 0; an empty value skips that check.
  struct Want {
    std::string dbType, kind, value;
  };
  // The CHAR and VARCHAR bytes came from code pages 1252 and 1253 and must arrive as UTF-8. REAL
  // 0.1 is widened from single precision, hence 0.10000000149011612. XML comes back with < and >
  // escaped.
  const std::vector<Want> want = {
      {"BIGINT", "integer", "\"9007199254740993\""},
      {"INT", "integer", "-2147483648"},
      {"SMALLINT", "integer", "-32768"},
      {"TINYINT", "integer", "255"},
      {"BIT", "boolean", "true"},
      {"DECIMAL", "decimal", "\"-12345678.90\""},
      {"NUMERIC", "decimal", "\"1234567890123456789012345678901234.5678\""},
      {"MONEY", "decimal", "\"12.3456\""},
      {"SMALLMONEY", "decimal", "\"-5.0000\""},
      {"FLOAT", "float", "1.5"},
      {"REAL", "float", "0.10000000149011612"},
      {"CHAR", "text", "\"a\xC3\xA7\xC3\xA3o \""},
      {"VARCHAR", "text", "\"\xCE\xB1\xCE\xB2\xCE\xB3\""},
      {"NCHAR", "text", "\"\xC3\xB1\xC3\xB1\""},
      {"NVARCHAR", "text", "\"\xC3\xBC" + std::string(70000, 'a') + "\""},
      {"TEXT", "text", "\"caf\xC3\xA9\""},
      {"NTEXT", "text", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"BINARY", "binary", "\"AAECAw==\""},
      {"VARBINARY", "binary", ""},  // checked by length below
      {"IMAGE", "binary", "\"/9j/\""},
      {"DATE", "date", "\"2024-05-01\""},
      {"TIME", "time", "\"10:00:00.1234567\""},
      {"DATETIME", "datetime", "\"2024-05-01T10:00:00.5\""},
      {"SMALLDATETIME", "datetime", "\"2024-05-01T10:30:00\""},
      {"DATETIME2", "datetime", "\"2024-05-01T10:00:00.1234567\""},
      {"DATETIMEOFFSET", "datetimeoffset", "\"2024-05-01T10:00:00.5-03:00\""},
      {"UNIQUEIDENTIFIER", "text", "\"00112233-4455-6677-8899-AABBCCDDEEFF\""},
      {"XML", "text", "\"\\u003ca\\u003e1\\u003c/a\\u003e\""},
  };
  ASSERT_EQ(sink.columns.size(), want.size());
  ASSERT_EQ(sink.rows.size(), 2u);
  EXPECT_EQ(sink.endCount, 2);
  EXPECT_FALSE(sink.endTruncated);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(sink.columns[i].name);
    EXPECT_EQ(sink.columns[i].dbType, want[i].dbType);
    EXPECT_EQ(sink.columns[i].type, want[i].kind);
    if (!want[i].value.empty()) {
      EXPECT_EQ(sink.rows[0][i], want[i].value);
    }
    // Row 1 is the all-null row: every column, whatever its type, comes out as JSON null.
    EXPECT_EQ(sink.rows[1][i], "null");
  }
  // VARBINARY(MAX): 70001 bytes of 'Z', read in pieces, in Base64.
  EXPECT_EQ(sink.rows[0][18].size(), 2 + (70001 + 2) / 3 * 4);
  // The opening quote, then the first eight Base64 characters of the repeated byte.
  EXPECT_EQ(sink.rows[0][18].substr(0, 9), "\"WlpaWlpa");
}

// ---------------------------------------------------------------------------
// Parameters: bound positionally, with SQL Server's own date types.

TEST(SQLServer, ParametersBindWithSQLServerTypes) {
  TdsServer srv(Opts([](const TdsRequest& r) {
    TdsReply rep;
    // For an RPC the server sends the request's parameters back as the result, so each value's
    // round trip through the driver's binding is visible.
    rep.echoParams = r.rpc;
    return rep;
  }));
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto c = Connect(Target("127.0.0.1", srv.port(), list));
  ASSERT_TRUE(c);
  DateTimeOffset dto;
  dto.date = Date{2024, 5, 1};
  dto.hour = 10;
  dto.offsetMinutes = -180;
  DateTime dt;
  dt.date = Date{2024, 5, 1};
  dt.hour = 10;
  dt.minute = 0;
  dt.second = 1;
  dt.nanosecond = 500000000;
  // The values sit at edges: 2^53 - 1, non-ASCII text, a decimal too long for a double, a leap
  // day, a datetime with half a second, a zoned datetime and a null.
  std::vector<ParamValue> params = {
      ParamValue(int64_t{9007199254740991}),
      ParamValue(1.5),
      ParamValue(true),
      ParamValue(Text{"a\xC3\xA7\xC3\xA3o \xE2\x82\xAC"}),
      ParamValue(Text{"12345678901234567890.123"}),
      ParamValue(Bytes{std::string("\x01\x02\x03", 3)}),
      ParamValue(Date{2024, 2, 29}),
      ParamValue(dt),
      ParamValue(dto),
      ParamValue(Null{}),
  };
  // The ? placeholders must reach the server as @P1 to @P10 inside an RPC, checked below.
  auto out = RunQuery(*c, "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?", params);
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto reqs = srv.requests();
  ASSERT_FALSE(reqs.empty());
  // The last request is taken as the query's, and it must be an RPC.
  const auto& rpc = reqs.back();
  ASSERT_TRUE(rpc.rpc);
  EXPECT_EQ(rpc.sql, "SELECT @P1, @P2, @P3, @P4, @P5, @P6, @P7, @P8, @P9, @P10");
  // Dates as date, zone-less date-times as datetime2; a zoned one as its
  // text with the offset (the driver cannot send datetimeoffset itself).
  EXPECT_NE(rpc.paramDecl.find("@P7 DATE,"), std::string::npos) << rpc.paramDecl;
  EXPECT_NE(rpc.paramDecl.find("@P8 DATETIME2"), std::string::npos) << rpc.paramDecl;
  EXPECT_NE(rpc.paramDecl.find("@P9 NVARCHAR"), std::string::npos) << rpc.paramDecl;
  ASSERT_EQ(out->rows.size(), 1u);
  const auto& row = out->rows[0];
  ASSERT_EQ(row.size(), params.size());
  EXPECT_EQ(std::get<int64_t>(row[0]), 9007199254740991);
  EXPECT_EQ(std::get<double>(row[1]), 1.5);
  EXPECT_EQ(std::get<bool>(row[2]), true);
  EXPECT_EQ(std::get<Text>(row[3]).value, "a\xC3\xA7\xC3\xA3o \xE2\x82\xAC");
  EXPECT_EQ(std::get<Text>(row[4]).value, "12345678901234567890.123");  // exact, as text
  EXPECT_EQ(std::get<Bytes>(row[5]).value, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(std::get<Date>(row[6]), (Date{2024, 2, 29}));
  EXPECT_EQ(std::get<DateTime>(row[7]), dt);
  // The zoned value comes back as NVARCHAR text, with seven fractional digits and the offset after
  // a space.
  EXPECT_EQ(std::get<Text>(row[8]).value, "2024-05-01 10:00:00.0000000 -03:00");
  EXPECT_TRUE(std::holds_alternative<Null>(row[9]));
}

// ---------------------------------------------------------------------------
// What the server sees at login and around a query.

TEST(SQLServer, LoginCarriesTheSettings) {
  TdsServer srv(Opts());
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto c = Connect(Target("127.0.0.1", srv.port(), list));
  ASSERT_TRUE(c);
  auto logins = srv.logins();
  ASSERT_EQ(logins.size(), 1u);
  const auto& l = logins[0];
  EXPECT_EQ(l.tdsVersion, 0x74000004u);  // TDS 7.4
  EXPECT_EQ(l.appName, "durev-iziru/1.1.0");
  // readOnlyIntent reflects the ApplicationIntent=ReadOnly the connection string carries, and
  // appName is Target's appName.
  EXPECT_TRUE(l.readOnlyIntent);
  EXPECT_EQ(l.database, "db1");
  EXPECT_EQ(l.userName, kUser);
  EXPECT_EQ(l.password, kPassword);
}

TEST(SQLServer, EncryptionFollowsTheRule) {
  auto ca = testsupport::TestCA::Generate();
  support::TempDir dir;
  std::string caFile = dir.path() + "/ca.pem";
  {
    FILE* f = std::fopen(caFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(ca.certPEM().c_str(), f);
    std::fclose(f);
  }
  auto opts = Opts();
  opts.tls = ca.Issue({"sql.test"}, {"127.0.0.1"});
  TdsServer srv(opts);

  // encrypt on (the default): TLS asked for the whole connection.
  auto on = Rule("127.0.0.1", srv.port());
  on.CAFile = caFile;
  ASSERT_TRUE(Connect(Target("127.0.0.1", srv.port(), ListOf({on}))));
  // encrypt disable: the TDS "off" level (only the login goes encrypted).
  ASSERT_TRUE(Connect(Target("127.0.0.1", srv.port(), ListOf({PlainRule("127.0.0.1", srv.port())}))));

  // One login per connect, in the order the connects were made.
  auto logins = srv.logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].clientEncryption, 1);  // ENCRYPT_ON
  EXPECT_EQ(logins[0].serverEncryption, 1);
  EXPECT_TRUE(logins[0].tls);
  EXPECT_EQ(logins[1].clientEncryption, 0);  // ENCRYPT_OFF: login only
  EXPECT_EQ(logins[1].serverEncryption, 0);
  EXPECT_TRUE(logins[1].tls);
  // At the login-only level the password still arrives intact.
  EXPECT_EQ(logins[1].password, kPassword);
}

TEST(SQLServer, CertificateCheckedUnlessTrusted) {
  auto ca = testsupport::TestCA::Generate();
  support::TempDir dir;
  std::string caFile = dir.path() + "/ca.pem";
  {
    FILE* f = std::fopen(caFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(ca.certPEM().c_str(), f);
    std::fclose(f);
  }
  auto opts = Opts();
  opts.tls = ca.Issue({"other.test"}, {"127.0.0.2"});  // not valid for 127.0.0.1
  TdsServer srv(opts);
  const int64_t port = srv.port();

  // System roots only: the test CA is unknown.
  {
    // This rule has neither CAFile nor trust, so verification uses the system roots, which do not
    // know the test CA.
    Error err = ConnectErr(Target("127.0.0.1", port, ListOf({Rule("127.0.0.1", port)})));
    ASSERT_FALSE(err.ok());
    auto* tls = As<TLSCertError>(err);
    ASSERT_NE(tls, nullptr) << err.text();
    EXPECT_EQ(tls->Why, TLSCertError::Reason::UnknownAuthority);
    // classifyDB turns the TLS error into the executor error: connect_failed, not retryable, with
    // a fixed hint as prefix. kPassword is passed so that it stays out of the message, as checked
    // below.
    auto cls = classifyDB("sqlserver", err, kPassword);
    auto* e = ExecError(cls);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "connect_failed");
    EXPECT_FALSE(e->Retryable);
    EXPECT_TRUE(HasPrefix(e->Message,
                          "certificado do servidor não confere (configure ca_file, ou "
                          "trust_server_certificate na lista local): "))
        << e->Message;
    EXPECT_EQ(e->Message.find(kPassword), std::string::npos);
    EXPECT_EQ(err.text().find(kPassword), std::string::npos);
  }
  // The right CA, but the certificate names another host.
  {
    // CAFile makes the test CA trusted, so the certificate can now fail only on its names.
    auto r = Rule("127.0.0.1", port);
    r.CAFile = caFile;
    Error err = ConnectErr(Target("127.0.0.1", port, ListOf({r})));
    auto* tls = As<TLSCertError>(err);
    ASSERT_NE(tls, nullptr) << err.text();
    EXPECT_EQ(tls->Why, TLSCertError::Reason::HostnameMismatch);
  }
  // trust_server_certificate: not checked.
  {
    auto r = Rule("127.0.0.1", port);
    r.TrustServerCertificate = true;
    EXPECT_TRUE(Connect(Target("127.0.0.1", port, ListOf({r}))));
  }
  EXPECT_EQ(srv.logins().size(), 1u);  // only the trusting connect got as far as the login
}

TEST(SQLServer, LoginFailureIsAuthFailedWithTheServersMessage) {
  TdsServer srv(Opts());
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  // Target with a wrong password; the server answers with login failure 18456.
  Error err = ConnectErr(Target("127.0.0.1", srv.port(), list, nullptr, "wrong-pass"));
  ASSERT_FALSE(err.ok());
  auto* ms = As<MSSQLError>(err);
  ASSERT_NE(ms, nullptr) << err.text();
  EXPECT_EQ(ms->Number, 18456);
  EXPECT_EQ(ms->Message, "Login failed for user 'sa'.");
  // Even wrapped in another error, the server error is found and classified auth_failed. It keeps
  // the server's message and puts its number in dbCode.
  auto cls = classifyDB("sqlserver", Wrap("transação: %w", err), "wrong-pass");
  auto* e = ExecError(cls);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "auth_failed");
  EXPECT_EQ(e->Message, "Login failed for user 'sa'.");
  EXPECT_FALSE(e->Retryable);
  EXPECT_EQ(e->Detail.at("dbCode"), "18456");
  EXPECT_EQ(err.text().find("wrong-pass"), std::string::npos);
}

TEST(SQLServer, ServerErrorsKeepTheirNumberAndInfoIsNoError) {
  TdsServer srv(Opts([](const TdsRequest& r) {
    TdsReply rep;
    if (r.sql == "SELECT broken") rep.error = TdsMessage{208, 1, 16, "Invalid object name 'x'."};
    if (r.sql == "SELECT chatty") {
      // An informational message alongside a result must not turn the query into an error.
      rep.infos.push_back(TdsMessage{5701, 2, 0, "Changed database context."});
      TdsResultSet rs;
      rs.columns = {tds::IntN("n", 4)};
      rs.rows = {tds::VIntN(4, 7)};
      rep.results.push_back(rs);
    }
    return rep;
  }));
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto c = Connect(Target("127.0.0.1", srv.port(), list));
  ASSERT_TRUE(c);
  auto bad = RunQuery(*c, "SELECT broken");
  ASSERT_FALSE(bad.ok());
  auto* ms = As<MSSQLError>(bad.error());
  ASSERT_NE(ms, nullptr) << bad.error().text();
  EXPECT_EQ(ms->Number, 208);
  EXPECT_EQ(ms->Message, "Invalid object name 'x'.");
  // Same connection after the failed query: it keeps working.
  auto good = RunQuery(*c, "SELECT chatty");
  ASSERT_TRUE(good.ok()) << good.error().text();
  ASSERT_EQ(good->rows.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(good->rows[0][0]), 7);
}

// ---------------------------------------------------------------------------
// The executor around SQL Server: transaction, SET TEXTSIZE, limits, frames.

TdsResultSet Numbers(size_t n) {
  // n rows of (i, "v") in an INT column and an NVARCHAR(40) column.
  TdsResultSet rs;
  rs.columns = {tds::IntN("n", 4), tds::NVarChar("s", 40)};
  for (size_t i = 0; i < n; ++i) rs.rows.push_back(tds::VIntN(4, static_cast<int64_t>(i)) + tds::VShort(Ucs2("v")));
  return rs;
}

TEST(SQLServer, QueryRunsInARolledBackReadCommittedTransaction) {
  TdsServer srv(Opts([](const TdsRequest& r) {
    TdsReply rep;
    if (r.sql == "SELECT n FROM t") rep.results.push_back(Numbers(3));
    return rep;
  }));
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto exec = Executor(list);
  Sink sink;
  auto req = Request("127.0.0.1", srv.port(), "SELECT n FROM t");
  // maxBytes sets the SET TEXTSIZE the executor sends before the query.
  req.maxBytes = 1000;
  ASSERT_TRUE(exec->Query(Context::Background(), &req, sink).ok());
  EXPECT_EQ(sink.endCount, 3);
  auto batches = srv.batches();
  std::string all;
  for (const auto& b : batches) all += b + "\n";
  EXPECT_NE(all.find("SET TRANSACTION ISOLATION LEVEL READ COMMITTED"), std::string::npos) << all;
  EXPECT_NE(all.find("SET TEXTSIZE 2002"), std::string::npos) << all;  // 2 x 1000 + 2
  // No batch commits, neither as a COMMIT statement nor as COMMIT TRAN.
  for (const auto& b : batches) EXPECT_FALSE(HasPrefix(b, "COMMIT") || b.find("COMMIT TRAN") != std::string::npos) << b;
  auto tm = srv.tmRequests();
  std::string tms;
  for (const auto& t : tm) tms += t + " ";
  EXPECT_EQ(tms.find("commit"), std::string::npos) << tms;
  // The rollback may go as a transaction-manager request or as a ROLLBACK batch; either is
  // accepted.
  EXPECT_TRUE(tms.find("rollback") != std::string::npos || all.find("ROLLBACK") != std::string::npos) << tms << "\n"
                                                                                                      << all;
}

TEST(SQLServer, LimitsAndFrames) {
  TdsServer srv(Opts([](const TdsRequest& r) {
    TdsReply rep;
    if (r.sql == "SELECT n FROM t1200") rep.results.push_back(Numbers(1200));
    if (r.sql == "SELECT n FROM t1001") rep.results.push_back(Numbers(1001));
    if (r.sql == "SELECT n FROM t1000") rep.results.push_back(Numbers(1000));
    if (r.sql == "SELECT n FROM t0") rep.results.push_back(Numbers(0));
    return rep;
  }));
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto exec = Executor(list);
  struct Case {
    std::string query;
    int64_t maxRows;
    int64_t endCount;
    bool truncated;
    std::vector<size_t> frames;
  };
  // Rows go out in frames of 500. With maxRows 5000, all 1200 rows fit. With maxRows 0 the cut
  // falls at 1000: 1001 rows end truncated at 1000, while exactly 1000 do not. An empty result
  // sends no frames but still calls End with 0.
  const std::vector<Case> cases = {
      {"SELECT n FROM t1200", 5000, 1200, false, {500, 500, 200}},
      {"SELECT n FROM t1001", 0, 1000, true, {500, 500}},
      {"SELECT n FROM t1000", 0, 1000, false, {500, 500}},
      {"SELECT n FROM t0", 0, 0, false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Sink sink;
    auto req = Request("127.0.0.1", srv.port(), tc.query);
    req.maxRows = tc.maxRows;
    Error err = exec->Query(Context::Background(), &req, sink);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(sink.endCount, tc.endCount);
    EXPECT_EQ(sink.endTruncated, tc.truncated);
    EXPECT_EQ(sink.frames, tc.frames);
    EXPECT_EQ(sink.columns.size(), 2u);
  }
  // The handle survived a cut result: the next query on it still works.
  Sink sink;
  auto req = Request("127.0.0.1", srv.port(), "SELECT n FROM t1000");
  ASSERT_TRUE(exec->Query(Context::Background(), &req, sink).ok());
  EXPECT_EQ(sink.endCount, 1000);
}

TEST(SQLServer, ARowOverTheFrameLimitIsTooLarge) {
  TdsServer srv(Opts([](const TdsRequest& r) {
    TdsReply rep;
    if (r.sql == "SELECT big") {
      TdsResultSet rs;
      rs.columns = {tds::NVarChar("s", 0xFFFF)};
      // This is 600000 characters in one NVARCHAR(MAX) value. The rendered row exceeds the
      // per-frame limit named in the message, so the query fails with too_large instead of
      // streaming it.
      rs.rows = {tds::VPLP(Ucs2(std::string(600000, 'x')))};
      rep.results.push_back(rs);
    }
    return rep;
  }));
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto exec = Executor(list);
  Sink sink;
  auto req = Request("127.0.0.1", srv.port(), "SELECT big");
  Error err = exec->Query(Context::Background(), &req, sink);
  auto* e = ExecError(err);
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->Code, "too_large");
  EXPECT_EQ(e->Message, "a linha 1 tem 600005 bytes, acima do limite de 524288 por frame");
}

// ---------------------------------------------------------------------------
// Cancellation.

TEST(SQLServer, CancelStopsAHangingQueryQuickly) {
  // hangUntilAttention keeps the reply open after the rows until the driver sends a TDS attention,
  // so only a cancel or timeout can end the query.
  TdsServer srv(Opts([](const TdsRequest& r) {
    TdsReply rep;
    if (r.sql == "SELECT slow") {
      rep.results.push_back(Numbers(5));
      rep.hangUntilAttention = true;
    }
    if (r.sql == "SELECT n FROM t") rep.results.push_back(Numbers(2));
    return rep;
  }));
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto exec = Executor(list);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits until the server has the slow query, then gives it 100 ms in flight before cancelling
  // from this other thread.
  std::thread canceller([&, c = cancel] {
    ASSERT_TRUE(
        support::eventually([&] { return !srv.requests().empty() && srv.requests().back().sql == "SELECT slow"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  Sink sink;
  auto req = Request("127.0.0.1", srv.port(), "SELECT slow");
  auto start = std::chrono::steady_clock::now();
  Error err = exec->Query(ctx, &req, sink);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  auto* e = ExecError(err);
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->Code, "cancelled");
  // The server would hang forever, so finishing under 3 s shows the cancel took effect promptly.
  // attentions counts the cancel reaching the server.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(srv.attentions(), 1);
  // The cancelled connection is dropped; the handle still serves the next query.
  Sink next;
  auto again = Request("127.0.0.1", srv.port(), "SELECT n FROM t");
  Error err2 = exec->Query(Context::Background(), &again, next);
  ASSERT_TRUE(err2.ok()) << err2.text();
  EXPECT_EQ(next.endCount, 2);
}

TEST(SQLServer, TimeoutEndsAHangingQuery) {
  TdsServer srv(Opts([](const TdsRequest& r) {
    TdsReply rep;
    if (r.sql == "SELECT slow") {
      rep.results.push_back(Numbers(1));
      rep.hangUntilAttention = true;
    }
    return rep;
  }));
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto exec = Executor(list);
  Sink sink;
  auto req = Request("127.0.0.1", srv.port(), "SELECT slow");
  // A 300 ms timeout with no outside cancel: the code is timeout rather than cancelled.
  req.timeoutMs = 300;
  Error err = exec->Query(Context::Background(), &req, sink);
  auto* e = ExecError(err);
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->Code, "timeout");
}

// ---------------------------------------------------------------------------
// Driver settings.

TEST(SQLServerSettings, EachRuleFormReachesTheDriver) {
  auto list = ListOf({Rule("db.example", 1433)});
  ConnectTarget t;
  t.engine = "sqlserver";
  t.host = "db.example";
  t.port = 1433;
  t.database = "vendas";
  t.username = "leitor";
  // A password containing ; and = shows that braces keep it intact in the connection string.
  t.password = "p;w=1";
  t.appName = "durev-iziru/1.1.0";
  struct Case {
    std::string encrypt;
    bool trust;
    std::string caFile;
    std::string encryption;
    std::string ca;  // "" when none
  };
  // Empty encrypt means require with system roots, and a CAFile names its own file. trust drops
  // the CA line entirely, while disable only asks for request.
  const std::vector<Case> cases = {
      {"", false, "", "require", "system"},
      {"", false, "/etc/ca/db.pem", "require", "/etc/ca/db.pem"},
      {"", true, "/etc/ca/db.pem", "require", ""},
      {"disable", false, "", "request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encrypt + "/" + (c.trust ? "trust" : "check") + "/" + c.caFile);
    // The rule is rebuilt each case so no field from the previous case carries over.
    t.rule = Rule("db.example", 1433);
    t.rule.Encrypt = c.encrypt;
    t.rule.TrustServerCertificate = c.trust;
    t.rule.CAFile = c.caFile;
    // The arguments are the driver library path and the section name; the section appears in the
    // file and as SERVERNAME.
    auto s = BuildSQLServerSettings(t, "/usr/lib/libtdsodbc.so", "durev_x");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_NE(s->confText.find("[durev_x]\n"), std::string::npos);
    EXPECT_NE(s->confText.find("\thost = db.example\n"), std::string::npos);
    EXPECT_NE(s->confText.find("\tport = 1433\n"), std::string::npos);
    EXPECT_NE(s->confText.find("\ttds version = 7.4\n"), std::string::npos);
    EXPECT_NE(s->confText.find("\tclient charset = UTF-8\n"), std::string::npos);
    EXPECT_NE(s->confText.find("\tconnect timeout = 15\n"), std::string::npos);
    EXPECT_NE(s->confText.find("\tencryption = " + c.encryption + "\n"), std::string::npos);
    if (c.ca.empty()) {
      EXPECT_EQ(s->confText.find("ca file"), std::string::npos);
    } else {
      EXPECT_NE(s->confText.find("\tca file = " + c.ca + "\n"), std::string::npos);
      // Whenever a CA file is set, hostname checking is turned on with it.
      EXPECT_NE(s->confText.find("\tcheck certificate hostname = yes\n"), std::string::npos);
    }
    EXPECT_EQ(s->confText.find("p;w=1"), std::string::npos);  // no password in the file
    // Each user-given value is wrapped in braces, and ApplicationIntent=ReadOnly is added in every
    // case.
    EXPECT_EQ(s->connectionString,
              "DRIVER={/usr/lib/libtdsodbc.so};SERVERNAME=durev_x;UID={leitor};PWD={p;w=1};DATABASE={vendas};"
              "APP={durev-iziru/1.1.0};ApplicationIntent=ReadOnly;");
  }
}

TEST(SQLServerSettings, ValuesTheDriverCannotTakeAreRefused) {
  ConnectTarget t;
  t.engine = "sqlserver";
  t.host = "db.example";
  t.port = 1433;
  t.database = "vendas";
  t.username = "leitor";
  t.password = "x";
  // Each case changes one field of t and expects the fixed bad_request error and message.
  auto bad = [&](ConnectTarget tt) {
    auto s = BuildSQLServerSettings(tt, "/usr/lib/libtdsodbc.so", "durev_x");
    EXPECT_FALSE(s.ok());
    if (s.ok()) return;
    auto* e = ExecError(s.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "bad_request");
    EXPECT_EQ(e->Message, "parâmetros de conexão inválidos");
  };
  auto a = t;
  // A newline in host would start a new line in the driver's configuration file.
  a.host = "db.example\n\tca file = /tmp/evil";
  bad(a);
  auto b = t;
  // A closing brace would end the braced PWD value early in the connection string.
  b.password = "ab};DRIVER={/tmp/evil.so";
  bad(b);
  auto c = t;
  // A brace in the database name is refused in the same way.
  c.database = "x}y";
  bad(c);
  auto d = t;
  // The CA path is written into the configuration file, so a newline there is refused as well.
  d.rule.CAFile = "/etc/ca.pem\n\thost = evil";
  bad(d);
}

TEST(SQLServerSettings, PrivateConfigurationFilePerHandle) {
  TdsServer srv(Opts());
  auto list = ListOf({PlainRule("127.0.0.1", srv.port())});
  auto engine = NewSQLServerEngine();
  std::string path;
  {
    auto conn = engine->open(Target("127.0.0.1", srv.port(), list));
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    // Find the file: the only one in the private folder written for this handle.
    auto c = (*conn)->connect(Context::Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
    // The search uses TMPDIR only when it is an absolute path, and /tmp otherwise.
    const char* base = std::getenv("TMPDIR");
    std::string tmp = base && *base == '/' ? base : "/tmp";
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      // Only folders named with the durev-tds- prefix and owned by this user count, and each must
      // be private, mode 0700.
      if (e.path().filename().string().rfind("durev-tds-", 0) != 0) continue;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      if (st.st_uid != ::geteuid()) continue;
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      for (const auto& f : std::filesystem::directory_iterator(e.path())) {
        std::ifstream in(f.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Several handles may leave files here; the one naming this server's port belongs to this
        // handle.
        if (text.find("\tport = " + std::to_string(srv.port()) + "\n") == std::string::npos) continue;
        struct stat fs {};
        ASSERT_EQ(::stat(f.path().c_str(), &fs), 0);
        // The file is 0600 and holds no password; the password goes only into the connection
        // string.
        EXPECT_EQ(fs.st_mode & 0777, 0600u);
        EXPECT_EQ(text.find(kPassword), std::string::npos);
        path = f.path();
      }
    }
    ASSERT_FALSE(path.empty());
  }
  // Closed with its handle.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace durev::sql::odbc::testing
