// Oracle through its ODBC driver, up to the driver boundary (no Oracle
// driver or server exists here): the driver's column types as Oracle type
// codes, names and kinds; its diagnostics as ORA codes and executor errors;
// the connection text; driver discovery; the adapter's hooks the engine uses,
// against the test TDS server; and an executor whose Oracle requests fail
// cleanly while SQL Server and Firebird requests keep working.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/strings.h"
#include "sql/db_errors.h"
#include "sql/odbc/oracle.h"
#include "sql/values.h"
#include "sql_odbc/fixture.h"
#include "support/listener.h"
#include "support/temp_dir.h"

namespace durev::sql::odbc::testing {
namespace {

using testsupport::TdsReply;
using testsupport::TdsRequest;
using testsupport::TdsResultSet;
using testsupport::TdsServer;
namespace tds = testsupport::tds;

// The exact driver-missing message; ExpectDriverMissing compares it byte for byte, so any change
// to the engine's wording fails every test that calls that helper.
constexpr const char* kMissing =
    "driver ODBC do Oracle não encontrado: instale o Oracle Instant Client (Basic e ODBC) ou defina "
    "ZIROD_ORACLE_ODBC_DRIVER";

// Checks that err unwraps to an executor error with code connect_failed, the driver-missing text
// and Retryable false. The ASSERT on a null executor error returns from this helper only, so the
// calling test keeps running and reports its own later failures.
void ExpectDriverMissing(const Error& err) {
  const auto* e = ExecError(err);
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->Code, "connect_failed");
  EXPECT_EQ(e->Message, kMissing);
  // A missing driver is reported as not retryable.
  EXPECT_FALSE(e->Retryable);
}

// ---------------------------------------------------------------------------
// Column types

struct TypeCase {
  std::string driverName;  // SQL_DESC_TYPE_NAME as the driver reports it
  // The ODBC SQL type code the driver reports, such as SQL_DECIMAL or SQL_TYPE_TIMESTAMP.
  int16_t sqlType;
  // The column size the driver reports; for SQL_DECIMAL and SQL_NUMERIC the test also copies it
  // into the column's precision.
  uint64_t size;
  // The decimal digits the driver reports; they become the column's scale for decimal and numeric
  // types and are always passed to restate.
  int16_t digits;
  std::string dbType;  // what goes on the wire
  // The planned column kind, such as text, integer, decimal or datetimeoffset.
  std::string kind;
  int scale;  // the plan's padding
  // The read mode restate must return for this column.
  Driver::ReadAs readAs;
};

// Each row takes a column as the driver describes it through typeName, restate and planColumns for
// engine "oracle", then checks the wire name, the kind, the padding scale and the read mode. The
// NUMBER rows show the precision boundary: sizes 10 and 18 give integer, sizes 20 and 0 give
// decimal, and number(12,2) gives decimal with padding 2. Zoned timestamps are read as zoned text
// and local-zone timestamps as UTC timestamps.
TEST(OracleTypes, DriverTypesBecomeOracleCodesNamesAndKinds) {
  using R = Driver::ReadAs;
  // Every NUMBER and FLOAT row, including the nameless SQL_DECIMAL one, is read as numeric text,
  // while BINARY_FLOAT and BINARY_DOUBLE keep the default read. VARCHAR2 and NVARCHAR2 both go on
  // the wire as NCHAR.
  const TypeCase cases[] = {
      {"VARCHAR2", SQL_VARCHAR, 20, 0, "NCHAR", "text", 0, R::kDefault},
      {"NVARCHAR2", SQL_WVARCHAR, 20, 0, "NCHAR", "text", 0, R::kDefault},
      {"CHAR", SQL_CHAR, 1, 0, "CHAR", "text", 0, R::kDefault},
      {"NCHAR", SQL_WCHAR, 4, 0, "CHAR", "text", 0, R::kDefault},
      {"NUMBER", SQL_DECIMAL, 10, 0, "NUMBER", "integer", 0, R::kNumericText},
      {"NUMBER", SQL_DECIMAL, 18, 0, "NUMBER", "integer", 0, R::kNumericText},
      {"number(12,2)", SQL_NUMERIC, 12, 2, "NUMBER", "decimal", 2, R::kNumericText},
      {"NUMBER", SQL_DECIMAL, 20, 0, "NUMBER", "decimal", 0, R::kNumericText},
      {"NUMBER", SQL_DECIMAL, 0, 0, "NUMBER", "decimal", 0, R::kNumericText},  // no precision
      {"NUMBER", SQL_DOUBLE, 15, 0, "NUMBER", "decimal", 0, R::kNumericText},  // no precision
      {"FLOAT", SQL_DOUBLE, 126, 0, "NUMBER", "decimal", 0, R::kNumericText},
      {"DATE", SQL_TYPE_TIMESTAMP, 19, 0, "DATE", "datetime", 0, R::kDefault},
      {"TIMESTAMP(6)", SQL_TYPE_TIMESTAMP, 26, 6, "TimeStampDTY", "datetime", 0, R::kDefault},
      {"TIMESTAMP WITH TIME ZONE", SQL_TYPE_TIMESTAMP, 33, 6, "TimeStampTZ_DTY", "datetimeoffset", 0, R::kZonedText},
      {"timestamp(9) with local time zone", SQL_TYPE_TIMESTAMP, 29, 9, "TimeStampLTZ_DTY", "datetimeoffset", 0,
       R::kUTCTimestamp},
      {"BINARY_FLOAT", SQL_REAL, 7, 0, "IBFloat", "float", 0, R::kDefault},
      {"BINARY_DOUBLE", SQL_DOUBLE, 15, 0, "IBDouble", "float", 0, R::kDefault},
      {"CLOB", SQL_LONGVARCHAR, 0, 0, "OCIClobLocator", "text", 0, R::kDefault},
      {"NCLOB", SQL_WLONGVARCHAR, 0, 0, "OCIClobLocator", "text", 0, R::kDefault},
      {"BLOB", SQL_LONGVARBINARY, 0, 0, "OCIBlobLocator", "binary", 0, R::kDefault},
      {"RAW", SQL_VARBINARY, 16, 0, "RAW", "binary", 0, R::kDefault},
      {"LONG RAW", SQL_LONGVARBINARY, 0, 0, "LongRaw", "other", 0, R::kDefault},
      {"LONG", SQL_LONGVARCHAR, 0, 0, "LONG", "text", 0, R::kDefault},
      {"ROWID", SQL_WCHAR, 18, 0, "ROWID", "other", 0, R::kDefault},
      {"UROWID", SQL_WVARCHAR, 4000, 0, "UROWID", "other", 0, R::kDefault},
      {"BFILE", SQL_LONGVARBINARY, 0, 0, "OCIFileLocator", "other", 0, R::kDefault},
      {"INTERVAL YEAR(2) TO MONTH", SQL_INTERVAL_YEAR_TO_MONTH, 5, 0, "IntervalYM_DTY", "other", 0, R::kDefault},
      {"INTERVAL DAY(2) TO SECOND(6)", SQL_INTERVAL_DAY_TO_SECOND, 18, 6, "IntervalDS_DTY", "other", 0, R::kDefault},
      {"SYS.XMLTYPE", SQL_WLONGVARCHAR, 0, 0, "XMLType", "other", 0, R::kDefault},
      // No type name: the ODBC type decides.
      {"", SQL_VARCHAR, 10, 0, "NCHAR", "text", 0, R::kDefault},
      {"", SQL_TYPE_TIMESTAMP, 26, 6, "TimeStampDTY", "datetime", 0, R::kDefault},
      {"", SQL_DECIMAL, 9, 0, "NUMBER", "integer", 0, R::kNumericText},
      {"", SQL_GUID, 36, 0, "", "other", 0, R::kDefault},
      // A name outside Oracle's list keeps the driver's spelling.
      {"BOOLEAN", SQL_BIT, 1, 0, "BOOLEAN", "boolean", 0, R::kDefault},
  };
  // A single driver instance serves every row of the table.
  OracleDriver drv;
  for (const auto& tc : cases) {
    // Labels each failure with the driver's name and SQL type code; rows that share a name, such
    // as NUMBER, differ by size.
    SCOPED_TRACE(tc.driverName + " / " + std::to_string(tc.sqlType));
    // As the adapter describes a column before the engine restates it.
    ColumnDesc c;
    c.name = "c";
    // typeName receives the driver's name, SQL type and size. Its result becomes the column's type
    // name, which is what the planner reads.
    c.typeName = drv.typeName(tc.driverName, tc.sqlType, tc.size);
    // Only decimal and numeric types get a precision and scale, as the adapter gives them. So
    // FLOAT, reported as SQL_DOUBLE with size 126, gets no precision and plans as decimal without
    // padding.
    if (tc.sqlType == SQL_DECIMAL || tc.sqlType == SQL_NUMERIC) {
      c.precision = static_cast<int64_t>(tc.size);
      c.scale = tc.digits;
    }
    // restate may change c, so it must run before planColumns sees the column. Its return value is
    // the read mode.
    EXPECT_EQ(drv.restate(c, tc.driverName, tc.sqlType, tc.size, tc.digits), tc.readAs);
    // With one column in, planColumns gives one planned column and one plan, both read at index 0.
    auto planned = planColumns("oracle", {c});
    ASSERT_EQ(planned.columns.size(), 1u);
    EXPECT_EQ(planned.columns[0].dbType, tc.dbType);
    EXPECT_EQ(planned.columns[0].type, tc.kind);
    // The plan's scale is the padding: 2 for number(12,2) and 0 for every other row.
    EXPECT_EQ(planned.plans[0].scale, tc.scale);
  }
}

// The 44 type codes must map to their wire names, and each name must plan to its listed kind.
// Unknown codes must give an empty name. OracleTypeCode turns a driver name and SQL type back into
// a code, ignoring letter case, blanks and precision.
TEST(OracleTypes, EveryCodeOfTheListHasItsNameAndKind) {
  // Oracle's 44 internal type codes, their names on the wire and the kinds
  // those names give.
  const struct {
    // The Oracle type code given to OracleTypeName.
    int code;
    // name is the expected OracleTypeName result; kind is the type planColumns gives that name.
    std::string name, kind;
  } codes[] = {
      {1, "NCHAR", "text"},
      {2, "NUMBER", "decimal"},  // without precision and scale
      {3, "SB1", "other"},
      {4, "FLOAT", "float"},
      {5, "NullStr", "other"},
      {6, "VarNum", "other"},
      {8, "LONG", "text"},
      {9, "VARCHAR", "text"},
      {11, "ROWID", "other"},
      {12, "DATE", "datetime"},
      {15, "VarRaw", "other"},
      {21, "BFloat", "float"},
      {22, "BDouble", "float"},
      {23, "RAW", "binary"},
      {24, "LongRaw", "other"},
      {68, "UINT", "integer"},
      {94, "LongVarChar", "text"},
      {95, "LongVarRaw", "other"},
      {96, "CHAR", "text"},
      {97, "CHARZ", "text"},
      {100, "IBFloat", "float"},
      {101, "IBDouble", "float"},
      {102, "REFCURSOR", "other"},
      {108, "OCIXMLType", "other"},
      {109, "XMLType", "other"},
      {110, "OCIRef", "other"},
      {112, "OCIClobLocator", "text"},
      {113, "OCIBlobLocator", "binary"},
      {114, "OCIFileLocator", "other"},
      {116, "ResultSet", "other"},
      {155, "OCIString", "other"},
      {156, "OCIDate", "other"},
      {180, "TimeStampDTY", "datetime"},
      {181, "TimeStampTZ_DTY", "datetimeoffset"},
      {182, "IntervalYM_DTY", "other"},
      {183, "IntervalDS_DTY", "other"},
      {186, "TimeTZ", "time"},
      {187, "TIMESTAMP", "datetime"},
      {188, "TimeStampTZ", "datetimeoffset"},
      {189, "IntervalYM", "other"},
      {190, "IntervalDS", "other"},
      {208, "UROWID", "other"},
      {231, "TimeStampLTZ_DTY", "datetimeoffset"},
      {232, "TimeStampeLTZ", "datetimeoffset"},
  };
  // A row added to or removed from the table fails here, before the loop runs.
  ASSERT_EQ(std::size(codes), 44u);
  for (const auto& c : codes) {
    // Labels each failure with the code being checked.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(OracleTypeName(c.code), c.name);
    ColumnDesc d;
    d.name = "c";
    // The name is used directly as the type name with no precision or scale. This is why code 2,
    // NUMBER, plans as decimal here while a NUMBER with size 10 planned as integer above.
    d.typeName = std::string(OracleTypeName(c.code));
    auto planned = planColumns("oracle", {d});
    // planColumns keeps each of the 44 names unchanged as the wire type.
    EXPECT_EQ(planned.columns[0].dbType, c.name);
    EXPECT_EQ(planned.columns[0].type, c.kind);
  }
  // Codes outside the list give an empty name: 0, the gaps 7 and 10, 99, and 233, one past the
  // highest listed code 232.
  for (int unknown : {0, 7, 10, 99, 233}) EXPECT_TRUE(OracleTypeName(unknown).empty()) << unknown;

  // VARCHAR2 maps to code 1, whose listed name is NCHAR. This matches the first test, where
  // VARCHAR2 plans as NCHAR.
  EXPECT_EQ(OracleTypeCode("VARCHAR2", SQL_VARCHAR), 1);
  // The lowercase spelling still maps to CHAR, code 96.
  EXPECT_EQ(OracleTypeCode("char", SQL_CHAR), 96);
  // Leading, trailing and repeated blanks are ignored, and so is the precision "( 3 )". The name
  // then matches TIMESTAMP WITH TIME ZONE, code 181.
  EXPECT_EQ(OracleTypeCode("  Timestamp ( 3 )  With  Time Zone ", SQL_TYPE_TIMESTAMP), 181);
  // A non-empty name outside the list gives 0, even though the SQL type alone would decide when
  // the name is empty.
  EXPECT_EQ(OracleTypeCode("VECTOR", SQL_VARCHAR), 0);
}

TEST(OracleTypes, ValuesComeOutAsTheirKindsSay) {
  // Each column as the driver describes it, and a value as the adapter
  // reads it for that column.
  struct Case {
    // The driver's type name for the column.
    std::string driverName;
    // The ODBC SQL type the driver reports.
    int16_t sqlType;
    // The column size; it becomes the precision for decimal types.
    uint64_t size;
    // The decimal digits; they become the scale for decimal types.
    int16_t digits;
    // The value as the adapter reads it natively for this column.
    NativeValue value;
    // The exact JSON text encodeRow must produce.
    std::string json;
  };
  // Fractions are trimmed, so 500000000 ns prints as ".5", and DATE prints no fraction. An offset
  // of -180 minutes prints as -03:00 and an offset of 0 prints as Z. The last row shows that a
  // null NUMBER encodes as null, not as a string.
  const Case cases[] = {
      {"NUMBER", SQL_DECIMAL, 10, 0, Numeric{"42"}, "42"},
      {"NUMBER", SQL_DECIMAL, 18, 0, Numeric{"9007199254740993"}, "\"9007199254740993\""},
      {"NUMBER", SQL_DECIMAL, 12, 2, Numeric{"12.5"}, "\"12.50\""},
      {"NUMBER", SQL_DECIMAL, 0, 0, Numeric{"123456789012345678901234.5"}, "\"123456789012345678901234.5\""},
      {"FLOAT", SQL_DOUBLE, 126, 0, Numeric{"0.1"}, "\"0.1\""},
      {"DATE", SQL_TYPE_TIMESTAMP, 19, 0, DateTime{Date{2024, 5, 1}, 10, 30, 0, 0}, "\"2024-05-01T10:30:00\""},
      {"TIMESTAMP(6)", SQL_TYPE_TIMESTAMP, 26, 6, DateTime{Date{2024, 5, 1}, 10, 30, 0, 500000000},
       "\"2024-05-01T10:30:00.5\""},
      {"TIMESTAMP(6) WITH TIME ZONE", SQL_TYPE_TIMESTAMP, 33, 6,
       DateTimeOffset{Date{2024, 5, 1}, 10, 0, 0, 500000000, -180}, "\"2024-05-01T10:00:00.5-03:00\""},
      {"TIMESTAMP(6) WITH LOCAL TIME ZONE", SQL_TYPE_TIMESTAMP, 26, 6, DateTimeOffset{Date{2024, 5, 1}, 13, 0, 0, 0, 0},
       "\"2024-05-01T13:00:00Z\""},
      {"BINARY_FLOAT", SQL_REAL, 7, 0, 0.1F, "0.10000000149011612"},
      {"BINARY_DOUBLE", SQL_DOUBLE, 15, 0, 2.5, "2.5"},
      {"VARCHAR2", SQL_VARCHAR, 20, 0, Text{"a\u00e7\u00e3o"}, "\"a\u00e7\u00e3o\""},
      {"NCLOB", SQL_WLONGVARCHAR, 0, 0, Text{"x"}, "\"x\""},
      {"RAW", SQL_VARBINARY, 3, 0, Bytes{"\x01\x02\x03"}, "\"AQID\""},
      {"BLOB", SQL_LONGVARBINARY, 0, 0, Bytes{"\x01\x02\x03"}, "\"AQID\""},
      {"LONG RAW", SQL_LONGVARBINARY, 0, 0, Bytes{std::string("\xff\x00", 2)}, "\"/wA=\""},
      {"INTERVAL DAY(2) TO SECOND(6)", SQL_INTERVAL_DAY_TO_SECOND, 18, 6, Text{"+01 02:03:04.500000"},
       "\"+01 02:03:04.500000\""},
      {"ROWID", SQL_WCHAR, 18, 0, Text{"AAAR3sAAEAAAACXAAA"}, "\"AAAR3sAAEAAAACXAAA\""},
      {"NUMBER", SQL_DECIMAL, 10, 0, Null{}, "null"},
  };
  OracleDriver drv;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.driverName + " " + tc.json);
    ColumnDesc c;
    c.name = "c";
    // Built the same way as in the type table, so the two tests plan columns identically.
    c.typeName = drv.typeName(tc.driverName, tc.sqlType, tc.size);
    if (tc.sqlType == SQL_DECIMAL || tc.sqlType == SQL_NUMERIC) {
      c.precision = static_cast<int64_t>(tc.size);
      c.scale = tc.digits;
    }
    (void)drv.restate(c, tc.driverName, tc.sqlType, tc.size, tc.digits);  // the read mode is the adapter's
    // Only the planner's result decides how the value is scanned and encoded below.
    auto planned = planColumns("oracle", {c});
    const ColPlan& plan = planned.plans[0];
    // When the plan wants text, the native value is first turned into text by ScanText, the form
    // the adapter's scan would deliver; otherwise the native value is passed through as it is.
    Scanned scanned = ScansAsString(plan) ? Scanned(ScanText(tc.value)) : Scanned(tc.value);
    // encodeRow takes one plan and one scanned value. It can fail, so the ok check comes before
    // the value is read.
    auto row = encodeRow({plan}, {scanned});
    ASSERT_TRUE(row.ok()) << row.error().text();
    // values[0] holds JSON text, so strings include their quotes while numbers such as 42 do not.
    EXPECT_EQ(row->values[0], tc.json);
  }
}

// ---------------------------------------------------------------------------
// Diagnostics

struct DiagCase {
  // The driver's diagnostic records in the order the driver gave them: state, native number and
  // message.
  std::vector<Diag> diags;
  int32_t oraCode;   // 0: not an Oracle error
  std::string code;  // executor code
  // Whether the classified executor error must be marked retryable.
  bool retryable;
  std::string dbCode;  // encoded JSON, empty: no detail
  // The expected executor message: the wrapped text with the password masked, or the
  // driver-not-loaded text for driver manager failures.
  std::string message;
};

// For each diagnostic stack, the first record with an ORA code gives that code. diagError's
// result, wrapped as a connection error, must expose an OracleError exactly when there is a code.
// Classification must then give the executor code, the retry flag, the message and the dbCode
// detail.
TEST(OracleErrors, DiagnosticsBecomeORACodesAndExecutorErrors) {
  const std::string pw = "tiger-pw";
  // Logon failures (01017, 28000, 01005) are auth_failed and not retryable. Listener and timeout
  // errors are connect_failed and retryable. Other ORA errors are query_failed. Driver manager
  // load failures carry no ORA code, and their message is the driver-not-loaded text instead of
  // the connection prefix.
  const DiagCase cases[] = {
      {{{"28000", 1017, "[Oracle][ODBC][Ora]ORA-01017: invalid username/password; logon denied\n"}},
       1017,
       "auth_failed",
       false,
       "\"ORA-01017\"",
       "conexão: ORA-01017: invalid username/password; logon denied"},
      {{{"08001", 12541, "[Oracle][ODBC][Ora]ORA-12541: TNS:no listener"}},
       12541,
       "connect_failed",
       true,
       "\"ORA-12541\"",
       "conexão: ORA-12541: TNS:no listener"},
      {{{"HYT00", 12170, "[Oracle][ODBC][Ora]ORA-12170: TNS:Connect timeout occurred"}},
       12170,
       "connect_failed",
       true,
       "\"ORA-12170\"",
       "conexão: ORA-12170: TNS:Connect timeout occurred"},
      {{{"08001", 12514, "[Oracle][ODBC][Ora]ORA-12514: TNS:listener does not currently know of service"}},
       12514,
       "connect_failed",
       true,
       "\"ORA-12514\"",
       "conexão: ORA-12514: TNS:listener does not currently know of service"},
      {{{"08001", 12505, "[Oracle][ODBC][Ora]ORA-12505: TNS:listener does not currently know of SID"}},
       12505,
       "connect_failed",
       true,
       "\"ORA-12505\"",
       "conexão: ORA-12505: TNS:listener does not currently know of SID"},
      {{{"HY000", 28000, "[Oracle][ODBC][Ora]ORA-28000: The account is locked."}},
       28000,
       "auth_failed",
       false,
       "\"ORA-28000\"",
       "conexão: ORA-28000: The account is locked."},
      {{{"HY000", 1005, "[Oracle][ODBC][Ora]ORA-01005: null password given; logon denied"}},
       1005,
       "auth_failed",
       false,
       "\"ORA-01005\"",
       "conexão: ORA-01005: null password given; logon denied"},
      {{{"42S02", 942, "[Oracle][ODBC][Ora]ORA-00942: table or view does not exist"}},
       942,
       "query_failed",
       false,
       "\"ORA-00942\"",
       "conexão: ORA-00942: table or view does not exist"},
      // The first code of a stack is the error's.
      {{{"HY000", 604, "[Oracle][ODBC][Ora]ORA-00604: error occurred at recursive SQL level 1\nORA-01017: x"}},
       604,
       "query_failed",
       false,
       "\"ORA-00604\"",
       "conexão: ORA-00604: error occurred at recursive SQL level 1\nORA-01017: x"},
      // The number only as the native error of an Oracle message.
      {{{"28000", 1017, "[Oracle][ODBC][Ora]invalid username/password"}},
       1017,
       "auth_failed",
       false,
       "\"ORA-01017\"",
       "conexão: invalid username/password"},
      // A warning of the driver manager before the server's error.
      {{{"01000", 0, "[unixODBC][Driver Manager]warning"},
        {"08001", 12541, "[Oracle][ODBC][Ora]ORA-12541: no listener"}},
       12541,
       "connect_failed",
       true,
       "\"ORA-12541\"",
       "conexão: ORA-12541: no listener"},
      // The password never leaves in a message.
      {{{"28000", 1017, "[Oracle][ODBC][Ora]ORA-01017: denied for scott/tiger-pw"}},
       1017,
       "auth_failed",
       false,
       "\"ORA-01017\"",
       "conexão: ORA-01017: denied for scott/***"},
      // Not the server's: the driver manager could not load the driver...
      {{{"IM002", 0, "[unixODBC][Driver Manager]Data source name not found and no default driver specified"}},
       0,
       "connect_failed",
       false,
       "",
       "driver ODBC do Oracle não carregou: Data source name not found and no default driver specified"},
      {{{"01000", 0, "[unixODBC][Driver Manager]Can't open lib 'Oracle 21 ODBC driver' : file not found"}},
       0,
       "connect_failed",
       false,
       "",
       "driver ODBC do Oracle não carregou: Can't open lib 'Oracle 21 ODBC driver' : file not found"},
      {{{"IM004", 0, "[unixODBC][Driver Manager]Driver's SQLAllocHandle on SQL_HANDLE_HENV failed"}},
       0,
       "connect_failed",
       false,
       "",
       "driver ODBC do Oracle não carregou: Driver's SQLAllocHandle on SQL_HANDLE_HENV failed"},
      // ... and the driver's own texts.
      {{{"HY010", 0, "[Oracle][ODBC]Function sequence error."}},
       0,
       "query_failed",
       false,
       "",
       "conexão: Function sequence error."},
      // A native number without Oracle's tag is not an ORA code.
      {{{"HY000", 1017, "[Other][ODBC]something"}}, 0, "query_failed", false, "", "conexão: something"},
  };
  OracleDriver drv;
  for (const auto& tc : cases) {
    // Labels each failure with the last record's message, which is the server's message in the
    // two-record case.
    SCOPED_TRACE(tc.diags.back().message);
    // Stops at the first record with a nonzero code. In the two-record case the driver manager
    // warning, with native number 0, gives none, so the scan moves on to ORA-12541.
    int32_t found = 0;
    for (const auto& d : tc.diags) {
      if (int32_t c = OracleErrorCode(d)) {
        found = c;
        break;
      }
    }
    EXPECT_EQ(found, tc.oraCode);
    // Wrapping with %w keeps diagError's error reachable as the cause, so As<OracleError> still
    // finds it behind the "conexão: " prefix.
    Error err = Wrap("conexão: %w", drv.diagError(tc.diags));
    const auto* ora = As<OracleError>(err);
    // An OracleError must exist exactly when an ORA code was found.
    EXPECT_EQ(ora != nullptr, tc.oraCode != 0);
    if (ora) {
      EXPECT_EQ(ora->Code, tc.oraCode);
    }
    // In the executor's order: the general mapping first, then the database's.
    Error classified = executor::classify(Context::Background(), err);
    // classifyDB receives the password so the message can be masked before it leaves.
    if (!classified) classified = classifyDB("oracle", err, pw);
    const auto* e = ExecError(classified);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, tc.code);
    EXPECT_EQ(e->Retryable, tc.retryable);
    EXPECT_EQ(e->Message, tc.message);
    // Rows with no dbCode must leave Detail empty as a whole, not merely lack that key.
    if (tc.dbCode.empty()) {
      EXPECT_TRUE(e->Detail.empty());
    } else {
      // dbCode holds encoded JSON, hence the expected quotes, as in "\"ORA-01017\"".
      EXPECT_EQ(e->Detail.count("dbCode") ? e->Detail.at("dbCode") : "", tc.dbCode);
    }
  }
}

// connectionLost takes the records of a failed call. End-of-file ORA-03113, SQLSTATE 08S01 with
// native number 0, and a killed session ORA-00028 count as lost. A missing table and a
// user-requested cancel, ORA-01013, do not.
TEST(OracleErrors, LostConnectionsAreToldFromFailedCalls) {
  OracleDriver drv;
  EXPECT_TRUE(
      drv.connectionLost({{"HY000", 3113, "[Oracle][ODBC][Ora]ORA-03113: end-of-file on communication channel"}}));
  EXPECT_TRUE(drv.connectionLost({{"08S01", 0, "[Oracle][ODBC]Communication link failure"}}));
  EXPECT_TRUE(drv.connectionLost({{"HY000", 28, "[Oracle][ODBC][Ora]ORA-00028: your session has been killed"}}));
  EXPECT_FALSE(drv.connectionLost({{"42S02", 942, "[Oracle][ODBC][Ora]ORA-00942: table or view does not exist"}}));
  EXPECT_FALSE(drv.connectionLost({{"HY000", 1013, "[Oracle][ODBC][Ora]ORA-01013: user requested cancel"}}));
}

// ---------------------------------------------------------------------------
// Connection text

using support::Listener;

// Builds a target with fixed service ORCLPDB1, user scott, password tiger and an app name. Each
// pinned string is parsed into decision.Pinned.
ConnectTarget OracleTarget(const std::string& host, int64_t port, std::vector<std::string> pinned) {
  ConnectTarget t;
  t.engine = "oracle";
  t.host = host;
  t.port = port;
  t.database = "ORCLPDB1";
  t.username = "scott";
  t.password = "tiger";
  t.appName = "durev-iziru/1.1.0";
  // parseIP's result is dereferenced without a check, so every pinned string passed in must be an
  // IP address.
  for (const auto& p : pinned) t.decision.Pinned.push_back(*allowlist::parseIP(p));
  return t;
}

// The connection text keeps the host exactly as requested, whether a name, a mixed-case name or a
// literal. IPv6 literals get brackets exactly once, and every value sits in braces. The service
// carries connect_timeout, and NUM=US closes the text.
TEST(OracleConnect, TheConnectionTextNamesTheRequestHostAndTheService) {
  struct Case {
    ConnectTarget t;
    std::string want;
  };
  // NUM=US: numbers read as text keep "." as the decimal mark whatever
  // territory NLS_LANG names (the driver settles it while it connects).
  const std::string tail = "/ORCLPDB1?connect_timeout=15};UID={scott};PWD={tiger};NUM={US};";
  // DRIVER in braces, then DBQ opening the //host:port/service form.
  const std::string head = "DRIVER={Oracle 21 ODBC driver};DBQ={//";
  // The host as the request gave it: the guard answers the driver's lookup
  // of it with the pinned addresses, which the driver tries in order.
  std::vector<Case> cases = {
      {OracleTarget("db.example", 1521, {"10.0.0.5", "10.0.0.6"}), head + "db.example:1521" + tail},
      {OracleTarget("10.0.0.7", 1522, {"10.0.0.7"}), head + "10.0.0.7:1522" + tail},
      {OracleTarget("db.example", 1521, {"fd00::5"}), head + "db.example:1521" + tail},
      {OracleTarget("[fd00::6]", 2484, {"fd00::6"}), head + "[fd00::6]:2484" + tail},
      {OracleTarget("fd00::6", 1521, {"fd00::6"}), head + "[fd00::6]:1521" + tail},
      {OracleTarget("DB.Example", 1521, {}), head + "DB.Example:1521" + tail},
      {OracleTarget("[::1]", 1521, {}), head + "[::1]:1521" + tail},
      {OracleTarget("127.0.0.1", 1521, {}), head + "127.0.0.1:1521" + tail},
  };
  // These targets set no connectTimeout, and each one yields connect_timeout=15, as in tail.
  // Pinned addresses never appear: db.example shows its name whether two IPv4 addresses or one
  // IPv6 address were pinned.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.t.host);
    // The driver name is passed separately and lands unchanged in DRIVER={...}.
    auto cs = BuildOracleConnectionString(tc.t, "Oracle 21 ODBC driver");
    ASSERT_TRUE(cs.ok()) << cs.error().text();
    EXPECT_EQ(*cs, tc.want);
  }

  // The time-out follows the target's, in whole seconds rounded up.
  auto t = OracleTarget("db.example", 1521, {"10.0.0.5"});
  // 1500 ms is 1.5 seconds, which rounds up to 2, so the text carries connect_timeout=2.
  t.connectTimeout = std::chrono::milliseconds(1500);
  EXPECT_NE(BuildOracleConnectionString(t, "/opt/oracle/libsqora.so.21.1")->find("?connect_timeout=2}"),
            std::string::npos);
  // A driver file, and values with the connection string's own characters.
  t.password = "p;w{d=1";
  // A blank in the user name is kept as is inside the braces.
  t.username = "app user";
  auto cs = BuildOracleConnectionString(t, "/opt/oracle/libsqora.so.21.1");
  ASSERT_TRUE(cs.ok());
  // A driver given as a file path also goes inside the DRIVER braces unchanged.
  EXPECT_EQ(*cs,
            "DRIVER={/opt/oracle/libsqora.so.21.1};DBQ={//db.example:1521/ORCLPDB1?connect_timeout=2};"
            "UID={app user};PWD={p;w{d=1};NUM={US};");
}

// Requests with port 0 and with port 1521 must both reach the engine with 1521 in DBQ. The
// request's engine is spelled "Oracle" while the engine is registered as "oracle", and both calls
// still reach the recorder.
TEST(OracleConnect, ARequestWithoutAPortReachesTheListenerPort) {
  // What the executor hands the engine for a request without a port.
  struct Recorder final : Engine {
    // One entry per open call, in call order.
    std::vector<std::string> texts;
    Result<std::shared_ptr<Connector>> open(const ConnectTarget& t) override {
      auto cs = BuildOracleConnectionString(t, "Oracle");
      texts.push_back(cs.ok() ? *cs : cs.error().text());
      // This failure ends each query right after the text has been recorded.
      return executor::newError(executor::kConnectFailed, "registrado", false);
    }
  };
  auto rec = std::make_shared<Recorder>();
  allowlist::DBRule r = Rule("127.0.0.1", 1521);
  r.Engine = "oracle";
  auto exec = Executor(ListOf({r}));
  exec->Engines["oracle"] = rec;
  // Port 0 is how a request without a port is written here.
  for (int64_t port : {0, 1521}) {
    auto req = Request("127.0.0.1", port, "SELECT 1 FROM DUAL");
    req.engine = "Oracle";
    req.database = "XEPDB1";
    Sink sink;
    // Each query fails because the recorder refuses every open.
    EXPECT_FALSE(exec->Query(Context::Background(), &req, sink).ok());
  }
  // Exactly one open per request.
  ASSERT_EQ(rec->texts.size(), 2u);
  for (const auto& text : rec->texts) {
    // The request's database, XEPDB1, becomes the service after the host and port.
    EXPECT_NE(text.find("DBQ={//127.0.0.1:1521/XEPDB1?connect_timeout="), std::string::npos) << text;
  }
}

// Values that would change the DBQ text or close a braced field are refused with bad_request and a
// fixed message. The service is refused when it carries '?' options, a parenthesised descriptor or
// a '/', or is empty. The host is refused with ';', a blank or a ':port'. Ports 0 and 70000 are
// refused, and so is '}' in the user or the password.
TEST(OracleConnect, ValuesTheDriverWouldMisreadAreRefused) {
  struct Case {
    std::string what;
    ConnectTarget t;
  };
  std::vector<Case> cases;
  // Starts from a valid target, applies one change and queues it with its label, so each case
  // differs from a good target in exactly one field.
  auto with = [&](std::string what, auto change) {
    auto t = OracleTarget("db.example", 1521, {});
    change(t);
    cases.push_back({std::move(what), std::move(t)});
  };
  with("service with options", [](ConnectTarget& t) { t.database = "ORCL?https_proxy=evil"; });
  with("service with a descriptor", [](ConnectTarget& t) { t.database = "X)(ADDRESS=(HOST=evil))"; });
  with("service with a path", [](ConnectTarget& t) { t.database = "a/b"; });
  with("empty service", [](ConnectTarget& t) { t.database = ""; });
  with("host with a separator", [](ConnectTarget& t) { t.host = "db;x"; });
  with("host with a blank", [](ConnectTarget& t) { t.host = "db example"; });
  with("host with a port", [](ConnectTarget& t) { t.host = "db:1522"; });
  with("port 0", [](ConnectTarget& t) { t.port = 0; });
  with("port 70000", [](ConnectTarget& t) { t.port = 70000; });
  with("password with a closing brace", [](ConnectTarget& t) { t.password = "a}b"; });
  with("user with a closing brace", [](ConnectTarget& t) { t.username = "a}b"; });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto cs = BuildOracleConnectionString(tc.t, "Oracle 21 ODBC driver");
    // If building unexpectedly succeeds, the built text is printed.
    ASSERT_FALSE(cs.ok()) << *cs;
    const auto* e = ExecError(cs.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "bad_request");
    // The message is the same for every case and never repeats the bad value.
    EXPECT_EQ(e->Message, "parâmetros de conexão inválidos");
  }
}

// OracleClientLanguage keeps NLS_LANG's language and territory and forces the character set
// AL32UTF8. An empty value gives ".AL32UTF8", a character set after '.' is replaced, and a value
// without one gets ".AL32UTF8" appended.
TEST(OracleConnect, TheClientCharacterSetIsUTF8) {
  EXPECT_EQ(OracleClientLanguage(""), ".AL32UTF8");
  EXPECT_EQ(OracleClientLanguage("BRAZILIAN PORTUGUESE_BRAZIL.WE8MSWIN1252"), "BRAZILIAN PORTUGUESE_BRAZIL.AL32UTF8");
  EXPECT_EQ(OracleClientLanguage("AMERICAN_AMERICA"), "AMERICAN_AMERICA.AL32UTF8");
}

// DialGuardScope sets the given variables for as long as it lives, here DUREV_ORACLE_TEST_VAR and
// NLS_LANG. When it ends, the variable set before it returns to its earlier value.
TEST(OracleConnect, TheDriverReadsTheEngineVariablesOnlyUnderTheGuard) {
  // The last argument, 1, lets setenv overwrite any existing value.
  ASSERT_EQ(::setenv("DUREV_ORACLE_TEST_VAR", "outer", 1), 0);
  GuardDialer d;
  d.engine = "oracle";
  {
    DialGuardScope g(Context::Background(), d, {}, {{"DUREV_ORACLE_TEST_VAR", "inner"}, {"NLS_LANG", ".AL32UTF8"}});
    // Inside the scope, the scope's value replaces the outer one.
    EXPECT_STREQ(std::getenv("DUREV_ORACLE_TEST_VAR"), "inner");
    EXPECT_STREQ(std::getenv("NLS_LANG"), ".AL32UTF8");
  }
  // After the scope is destroyed, the earlier value is back.
  EXPECT_STREQ(std::getenv("DUREV_ORACLE_TEST_VAR"), "outer");
  ::unsetenv("DUREV_ORACLE_TEST_VAR");
}

// Connects as the driver does: looks host up and tries each answer in
// order. The address that took the connection ("" when none did) and the
// last connect error.
std::pair<std::string, int> DialLikeTheDriver(const std::string& host, int port) {
  // Only the socket type is fixed, so both IPv4 and IPv6 answers come back in the resolver's
  // order.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup gives no address and ENOENT, which keeps it apart from connect errors.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return {"", ENOENT};
  // Starts with no address and error 0.
  std::pair<std::string, int> out{"", 0};
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The first address that connects wins, and its numeric text is stored.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      char text[INET6_ADDRSTRLEN] = {0};
      // The address field depends on the family: sin_addr for IPv4, sin6_addr otherwise.
      const void* a = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      ::inet_ntop(ai->ai_family, a, text, sizeof text);
      out.first = text;
      ::close(fd);
      break;
    }
    // Keeps the errno of the failed connect. Only the last failure's value survives, and it stays
    // in place even if a later address connects.
    out.second = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  // When the first address connects, second is 0. When a later one connects, second still holds an
  // earlier failure's errno.
  return out;
}

TEST(OracleConnect, EveryDialOfTheDriverGoesThroughTheGuard) {
  // target's port is admitted by the rule below; other's port is in no rule.
  Listener target, other;
  auto resolver = std::make_shared<MapResolver>();
  // Two admitted addresses; nothing listens on the first.
  resolver->names["db.test"] = {*allowlist::parseIP("127.0.0.2"), *allowlist::parseIP("127.0.0.1")};
  allowlist::DBRule r = Rule("127.0.0.0/29", target.port());
  r.Engine = "oracle";
  auto list = ListOf({r});
  // CheckDB resolves db.test through the map resolver for service XE and returns a decision
  // pinning both addresses.
  auto d = allowlist::CheckDB(*list, Context::Background(), resolver.get(), "oracle", "db.test", target.port(), "XE");
  ASSERT_TRUE(d.ok()) << d.error().text();
  ASSERT_EQ(d->Pinned.size(), 2u);
  // The pinned list is left empty here because the decision is replaced by CheckDB's result right
  // after.
  ConnectTarget t = OracleTarget("db.test", target.port(), {});
  t.decision = *d;
  t.list = list;
  t.resolver = resolver;
  // The connection text names the request's host, and a dial to it is the request's own.
  const std::string port = std::to_string(target.port());
  EXPECT_NE(BuildOracleConnectionString(t, "Oracle")->find("DBQ={//db.test:" + port + "/"), std::string::npos);
  GuardDialer dialer = OracleDialer(t);
  // "DB.test" differs from db.test only in letter case. It still counts as the request's own host
  // and gets the same pinned addresses.
  auto own = dialer.DialContext(Context::Background(), "DB.test", target.port());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->Pinned, d->Pinned);

  // For the rest of the test, the guard scope answers lookups and records every dial.
  DialGuardScope guard(Context::Background(), dialer);
  // The driver's lookup of the name answers the pinned addresses, in order:
  // the second takes over when the first does not answer.
  auto [connected, err] = DialLikeTheDriver("db.test", target.port());
  // On failure, the last connect error is printed.
  EXPECT_EQ(connected, "127.0.0.1") << err;
  // dialed() lists both attempts in order as address:port, including the refused first address.
  EXPECT_EQ(guard.dialed(), (std::vector<std::string>{"127.0.0.2:" + port, "127.0.0.1:" + port}));
  // The admitted listener received a connection.
  EXPECT_TRUE(target.knocked());
  // A redirect to an address and port no rule admits never leaves the machine.
  auto redirected = DialLikeTheDriver("127.0.0.1", other.port());
  EXPECT_EQ(redirected.first, "");
  // The guard's refusal reaches the caller as EACCES from connect.
  EXPECT_EQ(redirected.second, EACCES);
  // refusal() keeps the guard's own reason, ErrNotAllowed.
  EXPECT_TRUE(Is(guard.refusal(), allowlist::ErrNotAllowed)) << guard.refusal().text();
  EXPECT_FALSE(other.knocked());
}

// ---------------------------------------------------------------------------
// Driver discovery

TEST(OracleDiscovery, TheVariableThenTheInstalledList) {
  // A temporary folder for a file that only looks like a driver library.
  support::TempDir dir;
  const std::string lib = dir.file("libsqora.so.21.1");
  // The file exists but holds plain text. Discovery still accepts it by path, as the lib rows
  // show, while a missing file and a folder are refused.
  std::ofstream(lib) << "not really a driver";
  struct Case {
    std::string env;
    std::vector<std::string> installed;
    std::string want;  // empty: the driver-missing error
  };
  // With no variable, the first installed name beginning with Oracle in any case is chosen, and
  // "MyOracle" is not. A name in the variable is trimmed and matched against the list without
  // regard to case, and the list's spelling is returned. A name the list lacks fails. A path must
  // be an existing file and wins over the list.
  const Case cases[] = {
      {"", {"FreeTDS", "Oracle 21 ODBC driver", "Oracle 19 ODBC driver"}, "Oracle 21 ODBC driver"},
      {"", {"ORACLE in instantclient_21_12"}, "ORACLE in instantclient_21_12"},
      {"", {"FreeTDS", "PostgreSQL Unicode", "MyOracle"}, ""},
      {"", {}, ""},
      {"oracle 19 odbc driver", {"Oracle 21 ODBC driver", "Oracle 19 ODBC driver"}, "Oracle 19 ODBC driver"},
      {"  Oracle 21 ODBC driver  ", {"Oracle 21 ODBC driver"}, "Oracle 21 ODBC driver"},
      {"Meu Oracle", {"Oracle 21 ODBC driver"}, ""},  // a name the manager does not know
      {lib, {}, lib},
      {lib, {"Oracle 21 ODBC driver"}, lib},
      {dir.file("missing.so"), {"Oracle 21 ODBC driver"}, ""},
      {dir.path(), {}, ""},  // a folder is no driver
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("env=" + tc.env);
    // Counts how many times the installed list is fetched.
    int calls = 0;
    // The variable's value and a callback for the installed driver names.
    auto found = FindOracleDriver(tc.env, [&] {
      ++calls;
      return tc.installed;
    });
    if (tc.want.empty()) {
      ASSERT_FALSE(found.ok()) << *found;
      // Every failure, including an unknown name and a folder, is the driver-missing error.
      ExpectDriverMissing(found.error());
    } else {
      ASSERT_TRUE(found.ok()) << found.error().text();
      EXPECT_EQ(*found, tc.want);
    }
    // The installed list is fetched at most once per lookup.
    EXPECT_LE(calls, 1);
  }
}

// Opening fails with driver missing when no Oracle driver is listed. With a bad service, the same
// engine reports bad_request instead, so the settings check comes first. With a listed driver that
// cannot load, open succeeds, and connect fails with the connection prefix and no password in its
// text.
TEST(OracleDiscovery, TheEngineOpensOnlyWithADriver) {
  auto t = OracleTarget("127.0.0.1", 1521, {"127.0.0.1"});
  // The callback lists FreeTDS only.
  auto none = NewOracleEngine([] { return std::vector<std::string>{"FreeTDS"}; });
  auto refused = none->open(t);
  ASSERT_FALSE(refused.ok());
  ExpectDriverMissing(refused.error());

  // Bad settings are told apart from a missing driver.
  t.database = "ORCL?x=1";
  // The same engine, now with a service containing '?'.
  auto bad = none->open(t);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ExecError(bad.error())->Code, "bad_request");

  // A listed driver that the manager cannot load: the open needs no
  // network, the connect fails without the password in its text.
  t.database = "ORCL";
  t.password = "Secr3t-pw";
  auto listed = NewOracleEngine([] { return std::vector<std::string>{"Oracle Not Really Installed"}; });
  // Open succeeds because a name is listed; nothing has been loaded yet.
  auto conn = listed->open(t);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // connect is where the driver manager first tries the driver, and fails.
  auto c = (*conn)->connect(Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text().find("Secr3t-pw"), std::string::npos) << c.error().text();
  EXPECT_TRUE(HasPrefix(c.error().text(), "conexão: ")) << c.error().text();
}

// Two cases: a listed name that cannot be loaded, and a variable naming a file that is no library.
// In both, connect must fail as connect_failed, not retryable, with the not-loaded prefix and no
// password. The listener must never be contacted.
TEST(OracleDiscovery, ADriverThatDoesNotLoadIsNoNetworkFailure) {
  support::TempDir dir;
  const std::string lib = dir.file("libsqora.so.21.1");
  std::ofstream(lib) << "not really a driver";
  // The listener's port is the target's; knocked() tells whether any connection arrived.
  Listener listener;
  auto t = OracleTarget("127.0.0.1", listener.port(), {"127.0.0.1"});
  t.password = "Secr3t-pw";
  struct Case {
    std::string what;
    std::string env;
    std::vector<std::string> installed;
  };
  const Case cases[] = {
      {"a name the manager lists but cannot find", "", {"Oracle Not Really Installed"}},
      {"a file that is no library", lib, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The variable is set only for the path case. It is unset right after open, so the path must
    // be taken by then.
    if (!tc.env.empty()) {
      ASSERT_EQ(::setenv(kOracleDriverEnv, tc.env.c_str(), 1), 0);
    }
    auto engine = NewOracleEngine([&] { return tc.installed; });
    auto conn = engine->open(t);
    ::unsetenv(kOracleDriverEnv);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto c = (*conn)->connect(Context::Background());
    ASSERT_FALSE(c.ok());
    // Trying again will not help, and the network was never asked.
    Error classified = executor::classify(Context::Background(), c.error());
    const auto* e = ExecError(classified);
    ASSERT_NE(e, nullptr) << c.error().text();
    EXPECT_EQ(e->Code, "connect_failed");
    EXPECT_FALSE(e->Retryable);
    EXPECT_TRUE(HasPrefix(e->Message, "driver ODBC do Oracle não carregou: ")) << e->Message;
    EXPECT_EQ(e->Message.find("Secr3t-pw"), std::string::npos) << e->Message;
    // Failing to load the driver happens before any dial.
    EXPECT_FALSE(listener.knocked());
  }
}

// ---------------------------------------------------------------------------
// The adapter's hooks, through a real driver (FreeTDS) and the test TDS
// server: session statements on every new connection, and values read as
// the engine asks.

class HookDriver final : public Driver {
 public:
  // The statements sessionStatements returns; each test fills them.
  std::vector<std::string> session;
  // Diagnostics go to a SQL Server driver because the test server speaks TDS. This is why the
  // session test finds an MSSQLError.
  Error diagError(const std::vector<Diag>& d) const override { return inner_.diagError(d); }
  // Chooses the read mode from the column's name prefix: z_ gives zoned text, n_ numeric text, u_
  // a UTC timestamp, and any other name the default. The type arguments are ignored.
  ReadAs restate(ColumnDesc& c, const std::string&, int16_t, uint64_t, int16_t) const override {
    if (HasPrefix(c.name, "z_")) return ReadAs::kZonedText;
    if (HasPrefix(c.name, "n_")) return ReadAs::kNumericText;
    if (HasPrefix(c.name, "u_")) return ReadAs::kUTCTimestamp;
    return ReadAs::kDefault;
  }
  std::vector<std::string> sessionStatements() const override { return session; }
  // FreeTDS sends nothing for the isolation attribute at its own default:
  // a statement makes what begin sends visible.
  std::string readCommittedStatement() const override { return "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"; }
  // Tells the connector that read committed is already the driver's default.
  bool readCommittedByDefault() const override { return byDefault; }
  bool byDefault = false;

 private:
  // The SQL Server driver that handles diagnostics.
  SQLServerDriver inner_;
};

// The temporary folder lives as long as params, whose confPath points at a file inside it.
struct HookSetup {
  support::TempDir dir;
  ConnectParams params;
};

void Prepare(HookSetup& s, const TdsServer& srv) {
  auto r = Rule("127.0.0.1", srv.port());
  r.Encrypt = "disable";
  auto t = Target("127.0.0.1", srv.port(), ListOf({r}));
  auto settings = BuildSQLServerSettings(t, TDSDriverPath(), "durev_hook");
  // An ASSERT in this void helper returns only from Prepare, so a caller would carry on with
  // unfilled params.
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  const std::string conf = s.dir.file("hook.conf");
  std::ofstream(conf) << settings->confText;
  s.params.connectionString = settings->connectionString;
  s.params.confPath = conf;
  s.params.dialer.engine = t.engine;
  s.params.dialer.list = t.list;
  // The dialer is pinned to the target's host.
  s.params.dialer.pinned = t.host;
  s.params.dialer.pinnedPort = t.port;
  s.params.dialer.decision = t.decision;
  s.params.loginTimeout = std::chrono::seconds(5);
  s.params.targetText = "127.0.0.1:" + std::to_string(srv.port());
}

// Each of two connections must run both session statements, which gives 2 × 2 = 4 matching
// batches. A session statement that fails must fail connect, with the "conexão: " prefix and the
// server's error number 102 reachable as an MSSQLError.
TEST(OracleAdapter, SessionStatementsRunOnEveryNewConnection) {
  ASSERT_FALSE(TDSDriverPath().empty());
  TdsServer::Options o;
  o.user = kUser;
  o.password = kPassword;
  // Answers every batch with an empty reply, except "SET BROKEN", which gets error 102.
  o.handler = [](const TdsRequest& r) {
    TdsReply rep;
    if (r.sql == "SET BROKEN") rep.error = testsupport::TdsMessage{102, 1, 15, "Incorrect syntax near 'BROKEN'."};
    return rep;
  };
  TdsServer srv(o);
  HookSetup s;
  Prepare(s, srv);

  auto drv = std::make_shared<HookDriver>();
  drv->session = {"SET DATEFORMAT ymd", "SET LANGUAGE us_english"};
  // One connector makes both connections; each connect opens a new one.
  OdbcConnector connector(drv, s.params);
  for (int i = 0; i < 2; ++i) {
    auto c = connector.connect(Context::Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
  }
  int seen = 0;
  // Counts matching batches across the server's whole log and ignores all others.
  for (const auto& b : srv.batches()) seen += b == "SET DATEFORMAT ymd" || b == "SET LANGUAGE us_english";
  // 2 connections × 2 statements each.
  EXPECT_EQ(seen, 4);

  auto broken = std::make_shared<HookDriver>();
  broken->session = {"SET BROKEN"};
  OdbcConnector failing(broken, s.params);
  auto c = failing.connect(Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(HasPrefix(c.error().text(), "conexão: ")) << c.error().text();
  const auto* ms = As<MSSQLError>(c.error());
  ASSERT_NE(ms, nullptr) << c.error().text();
  EXPECT_EQ(ms->Number, 102);
}

// For a read-write begin with byDefault false, the read committed statement goes first. With
// byDefault true, begin sends nothing, so the SET TRANSACTION READ ONLY given to exec is the
// transaction's first batch.
TEST(OracleAdapter, AReadWriteBeginSendsNothingWhenReadCommittedIsTheDefault) {
  ASSERT_FALSE(TDSDriverPath().empty());
  TdsServer::Options o;
  o.user = kUser;
  o.password = kPassword;
  TdsServer srv(o);
  HookSetup s;
  Prepare(s, srv);
  for (bool byDefault : {false, true}) {
    SCOPED_TRACE(byDefault);
    auto drv = std::make_shared<HookDriver>();
    drv->byDefault = byDefault;
    OdbcConnector connector(drv, s.params);
    auto c = connector.connect(Context::Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
    // Batches already logged by login and session setup are skipped, so only the transaction's
    // batches are examined.
    const size_t before = srv.batches().size();
    // false asks for a read-write transaction.
    ASSERT_TRUE((*c)->begin(false).ok());
    ASSERT_TRUE((*c)->exec("SET TRANSACTION READ ONLY").ok());
    ASSERT_TRUE((*c)->rollback().ok());
    auto batches = srv.batches();
    ASSERT_GT(batches.size(), before);
    std::string sent;
    // Joins the new batches with newlines so prefix and substring checks cover them all.
    for (size_t i = before; i < batches.size(); ++i) sent += batches[i] + "\n";
    // The first statement of the transaction is the engine's own.
    EXPECT_EQ(HasPrefix(sent, "SET TRANSACTION READ ONLY"), byDefault) << sent;
    // ISOLATION appears exactly when byDefault is false.
    EXPECT_EQ(sent.find("ISOLATION") == std::string::npos, byDefault) << sent;
  }
}

// HookDriver's name prefixes make the connector read NVARCHAR text as zoned offsets and as
// numbers, and a datetime2 as a UTC offset value. ".5" becomes 0.5 and "-.25" becomes -0.25.
// "-03:00" becomes -180 minutes, and 10:00:00.1234567 comes back with offset 0.
TEST(OracleAdapter, ValuesAreReadAsTheEngineAsks) {
  ASSERT_FALSE(TDSDriverPath().empty());
  // Encodes text as NVARCHAR carries it on the TDS wire.
  auto ucs2 = [](std::string_view v) { return tds::UCS2(v); };
  TdsServer::Options o;
  o.user = kUser;
  o.password = kPassword;
  o.handler = [&](const TdsRequest& r) {
    TdsReply rep;
    // Every other batch, such as setup sent while connecting, gets an empty reply.
    if (r.sql != "SELECT hooks") return rep;
    TdsResultSet rs;
    // Seven columns. The prefixes choose the read mode, and z_null checks a null under a zoned
    // read.
    rs.columns = {tds::NVarChar("z_ts", 80),  tds::NVarChar("z_utc", 80), tds::NVarChar("n_half", 20),
                  tds::NVarChar("n_neg", 20), tds::NVarChar("n_int", 20), tds::Datetime2N("u_ts", 7),
                  tds::NVarChar("z_null", 20)};
    // The day count of 2024-05-01 that datetime2 carries.
    const int32_t d0501 = tds::DaysFrom0001(2024, 5, 1);
    std::string row;
    row += tds::VShort(ucs2("2024-05-01 10:00:00.500000000 -03:00"));
    row += tds::VShort(ucs2("2024-12-31 23:59:59 +00:00"));
    row += tds::VShort(ucs2(".5"));
    row += tds::VShort(ucs2("-.25"));
    row += tds::VShort(ucs2("12"));
    // The time is in 100 ns units at scale 7. 36000 s × 10^7 is 10:00:00; adding 1234567 gives
    // .1234567 s, expected below as 123456700 ns.
    row += tds::VDatetime2(7, std::make_pair(36000ull * 10000000ull + 1234567ull, d0501));
    // nullopt writes NULL for the last column.
    row += tds::VShort(std::nullopt);
    rs.rows.push_back(row);
    rep.results.push_back(rs);
    return rep;
  };
  TdsServer srv(o);
  HookSetup s;
  Prepare(s, srv);
  OdbcConnector connector(std::make_shared<HookDriver>(), s.params);
  auto c = connector.connect(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto out = RunQuery(**c, "SELECT hooks");
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(out->rows.size(), 1u);
  const auto& row = out->rows[0];
  // One value per column, in column order.
  ASSERT_EQ(row.size(), 7u);

  // An offset of -180 minutes is the "-03:00" in the text.
  DateTimeOffset zoned{Date{2024, 5, 1}, 10, 0, 0, 500000000, -180};
  EXPECT_EQ(row[0], NativeValue(zoned));
  DateTimeOffset utc{Date{2024, 12, 31}, 23, 59, 59, 0, 0};
  EXPECT_EQ(row[1], NativeValue(utc));
  // The leading zero is added to ".5".
  EXPECT_EQ(row[2], NativeValue(Numeric{"0.5"}));
  EXPECT_EQ(row[3], NativeValue(Numeric{"-0.25"}));
  EXPECT_EQ(row[4], NativeValue(Numeric{"12"}));
  // The u_ read keeps the wall-clock time and gives it offset 0.
  DateTimeOffset wall{Date{2024, 5, 1}, 10, 0, 0, 123456700, 0};
  EXPECT_EQ(row[5], NativeValue(wall));
  EXPECT_EQ(row[6], NativeValue(Null{}));
}

// ---------------------------------------------------------------------------
// The read-only transaction, through the executor, over a connection that
// records what it is asked to do.

struct TxLog {
  // mu guards calls; the test copies calls under the same lock.
  std::mutex mu;
  std::vector<std::string> calls;
  // Returned by every begin; an empty error means success.
  Error beginErr;
  // Returned only for the exact statement SET TRANSACTION READ ONLY.
  Error readOnlyErr;
  void add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
};

// One NUMBER column named ONE and a single row holding Numeric 1, then the end.
class LoggedRows final : public Rows {
 public:
  Result<std::vector<ColumnDesc>> columns() override {
    ColumnDesc c;
    c.name = "ONE";
    c.typeName = "NUMBER";
    return std::vector<ColumnDesc>{c};
  }
  // The first call fills out and returns true. Later calls return false and leave out untouched.
  Result<bool> next(std::vector<NativeValue>& out) override {
    if (done_) return false;
    done_ = true;
    out = {NativeValue(Numeric{"1"})};
    return true;
  }
  Error close() override { return {}; }

 private:
  bool done_ = false;
};

// Logs each begin, marking read-only ones, each exec's text, each query prefixed with "query ",
// and each rollback. Query parameters are ignored, cancel does nothing, and the connection always
// reports itself usable.
class LoggedConn final : public Conn {
 public:
  explicit LoggedConn(std::shared_ptr<TxLog> log) : log_(std::move(log)) {}
  Error begin(bool readOnly) override {
    log_->add(readOnly ? "begin read-only" : "begin");
    return log_->beginErr;
  }
  Error exec(std::string_view sql) override {
    log_->add(std::string(sql));
    // Only the exact read-only statement can fail; every other exec succeeds.
    return sql == "SET TRANSACTION READ ONLY" ? log_->readOnlyErr : Error{};
  }
  Result<std::unique_ptr<Rows>> query(std::string_view sql, const std::vector<ParamValue>&) override {
    log_->add("query " + std::string(sql));
    return std::unique_ptr<Rows>(std::make_unique<LoggedRows>());
  }
  Error rollback() override {
    log_->add("rollback");
    return {};
  }
  void cancel() override {}
  bool usable() const override { return true; }

 private:
  std::shared_ptr<TxLog> log_;
};

// Acts as both the engine and its connector, sharing one log with every connection it makes.
struct LoggedEngine final : Engine, Connector {
  std::shared_ptr<TxLog> log = std::make_shared<TxLog>();
  Result<std::shared_ptr<Connector>> open(const ConnectTarget&) override {
    // An aliasing pointer: it shares ownership of log but points at this engine. Dropping the
    // connector therefore never deletes the engine.
    return std::shared_ptr<Connector>(log, this);  // lives as long as the test's engine
  }
  Result<std::unique_ptr<Conn>> connect(const Context&) override {
    // Each connect gives a new LoggedConn writing to the same log.
    return std::unique_ptr<Conn>(std::make_unique<LoggedConn>(log));
  }
};

// The executor runs an Oracle read as a read-write begin, then SET TRANSACTION READ ONLY, then the
// query, then a rollback. If the statement fails, the transaction is rolled back without querying,
// and the message starts "transação só leitura: ". If begin fails, nothing else is logged, and the
// message starts "transação: ". Both failures are query_failed and not retryable, and no columns
// reach the sink.
TEST(OracleTransaction, ReadOnlyByItsOwnStatementWithTheTwoErrorTexts) {
  struct Case {
    std::string what;
    Error beginErr, readOnlyErr;
    std::vector<std::string> calls;
    std::string prefix;  // of the error's message; empty: success
  };
  const std::string sql = "SELECT 1 FROM DUAL";
  // The expected call lists show where each failure cuts the sequence short.
  const Case cases[] = {
      {"success", {}, {}, {"begin", "SET TRANSACTION READ ONLY", "query " + sql, "rollback"}, ""},
      {"the statement fails",
       {},
       MakeError<OracleError>(1453, "ORA-01453: SET TRANSACTION must be first statement of transaction"),
       {"begin", "SET TRANSACTION READ ONLY", "rollback"},
       "transação só leitura: ORA-01453: SET TRANSACTION must be first statement of transaction"},
      {"the begin fails",
       MakeError<OracleError>(3113, "ORA-03113: end-of-file on communication channel"),
       {},
       {"begin"},
       "transação: ORA-03113: end-of-file on communication channel"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto engine = std::make_shared<LoggedEngine>();
    engine->log->beginErr = tc.beginErr;
    engine->log->readOnlyErr = tc.readOnlyErr;
    allowlist::DBRule r = Rule("127.0.0.1", 1521);
    r.Engine = "oracle";
    auto exec = Executor(ListOf({r}));
    exec->Engines["oracle"] = engine;
    // Port 0, so the rule's 1521 is used.
    auto req = Request("127.0.0.1", 0, sql);
    req.engine = "oracle";
    Sink sink;
    Error err = exec->Query(Context::Background(), &req, sink);
    std::vector<std::string> calls;
    {
      // Copies the log under its lock before comparing.
      std::lock_guard lk(engine->log->mu);
      calls = engine->log->calls;
    }
    // A read-write begin that sends nothing, so the statement opens the transaction.
    EXPECT_EQ(calls, tc.calls);
    if (tc.prefix.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      // endCount is 1 here for the single row, as it is 3 below for three rows.
      EXPECT_EQ(sink.endCount, 1);
      // The error checks below apply only to the failing cases.
      continue;
    }
    const auto* e = ExecError(err);
    ASSERT_NE(e, nullptr) << err.text();
    EXPECT_EQ(e->Code, "query_failed");
    EXPECT_EQ(e->Message, tc.prefix);
    // Not retryable, even for ORA-03113, which connectionLost counts as a lost connection.
    EXPECT_FALSE(e->Retryable);
    // Nothing reached the sink's columns.
    EXPECT_TRUE(sink.columns.empty());
  }
}

// ---------------------------------------------------------------------------
// The executor with no Oracle driver on the machine.

bool OracleDriverInstalled() {
  for (const auto& name : InstalledDrivers()) {
    // Names shorter than 6 characters are checked out before substr, so they never match.
    if (name.size() >= 6 && EqualFoldASCII(std::string_view(name).substr(0, 6), "Oracle")) return true;
  }
  return false;
}

// With no Oracle driver and no variable, two Oracle requests fail with driver missing. They leave
// no columns, no end and no pool, and the Oracle listener is never contacted. A SQL Server request
// on the same executor then returns 3 rows and creates one pool.
TEST(OracleWithoutDriver, OracleFailsCleanlyAndSQLServerKeepsWorking) {
  ASSERT_EQ(std::getenv(kOracleDriverEnv), nullptr);
  ASSERT_FALSE(OracleDriverInstalled()) << "this machine has an Oracle ODBC driver";
  TdsServer::Options o;
  o.user = kUser;
  o.password = kPassword;
  // Gives three INT rows, 0, 1 and 2, for "SELECT n FROM t" and an empty reply otherwise.
  o.handler = [](const TdsRequest& r) {
    TdsReply rep;
    if (r.sql == "SELECT n FROM t") {
      TdsResultSet rs;
      rs.columns = {tds::IntN("n", 4)};
      for (int i = 0; i < 3; ++i) rs.rows.push_back(tds::VIntN(4, i));
      rep.results.push_back(rs);
    }
    return rep;
  };
  TdsServer srv(o);
  // Listens only to show that no Oracle request ever connects.
  Listener oracle;
  auto ms = Rule("127.0.0.1", srv.port());
  ms.Encrypt = "disable";
  auto ora = Rule("127.0.0.1", oracle.port());
  ora.Engine = "oracle";
  auto exec = Executor(ListOf({ms, ora}));
  exec->Engines = DefaultEngines();  // the program's own engines

  // The second attempt must fail the same way and leave no pool behind.
  for (int i = 0; i < 2; ++i) {
    auto req = Request("127.0.0.1", oracle.port(), "SELECT 1 FROM DUAL");
    req.engine = "oracle";
    Sink sink;
    Error err = exec->Query(Context::Background(), &req, sink);
    ExpectDriverMissing(err);
    EXPECT_TRUE(sink.columns.empty());
    // -1 means the query never reached its end.
    EXPECT_EQ(sink.endCount, -1);
    EXPECT_TRUE(exec->pools().empty());
  }
  EXPECT_FALSE(oracle.knocked());

  auto req = Request("127.0.0.1", srv.port(), "SELECT n FROM t");
  Sink sink;
  Error err = exec->Query(Context::Background(), &req, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.endCount, 3);
  // The only pool is the SQL Server one.
  EXPECT_EQ(exec->pools().size(), 1u);
}

// The Firebird test server's settings, written by the fixture.
std::map<std::string, std::string> FirebirdEnv() {
  // Reads KEY=VALUE lines from the file named by DUREV_FB_ENV. Without that variable the map is
  // empty, lines without '=' are skipped, and a later key overwrites an earlier one.
  std::map<std::string, std::string> out;
  const char* path = std::getenv("DUREV_FB_ENV");
  // With no variable the map is empty, which the test reports with its own message.
  if (!path) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string raw = line.substr(eq + 1), value;
    for (size_t i = 0; i < raw.size(); ++i) {
      // A backslash makes the next character literal; a backslash at the end of the line is kept
      // as is.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    // The key is the text before the first '='; any later '=' stays in the value.
    out[line.substr(0, eq)] = value;
  }
  return out;
}

// An Oracle rule shares the executor with a Firebird rule. The Oracle request fails with driver
// missing, while a Firebird query against the fixture's server returns one row holding "1" and
// leaves one pool.
TEST(OracleWithoutDriver, FirebirdKeepsWorking) {
  auto fb = FirebirdEnv();
  // The fixture writes FB_PORT; its absence fails the test here.
  ASSERT_TRUE(fb.count("FB_PORT")) << "DUREV_FB_ENV is not set or unreadable: run through ctest";
  // stoll throws if FB_PORT is not a number.
  const int64_t port = std::stoll(fb["FB_PORT"]);
  allowlist::DBRule fr;
  fr.Engine = "firebird";
  fr.Host = "127.0.0.1";
  fr.Port = port;
  fr.Databases = {"*"};
  auto ora = Rule("127.0.0.1", 1521);
  ora.Engine = "oracle";
  auto exec = Executor(ListOf({fr, ora}));
  exec->Engines = DefaultEngines();

  // Port 0, so the Oracle rule's 1521 is used. The request still fails before any dial.
  auto oreq = Request("127.0.0.1", 0, "SELECT 1 FROM DUAL");
  oreq.engine = "oracle";
  Sink osink;
  ExpectDriverMissing(exec->Query(Context::Background(), &oreq, osink));

  contract::SQLQuery q;
  q.engine = "firebird";
  q.host = "127.0.0.1";
  q.port = port;
  q.database = fb["FB_DATABASE"];
  q.username = fb["FB_USER"];
  q.password = fb["FB_PASSWORD"];
  // The BIGINT value comes out of the sink as the text "1".
  q.query = "SELECT CAST(1 AS BIGINT) AS one FROM RDB$DATABASE";
  Sink sink;
  Error err = exec->Query(Context::Background(), &q, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.endCount, 1);
  ASSERT_EQ(sink.rows.size(), 1u);
  EXPECT_EQ(sink.rows[0][0], "1");
  // Only the Firebird request left a pool.
  EXPECT_EQ(exec->pools().size(), 1u);
}

}  // namespace
}  // namespace durev::sql::odbc::testing
