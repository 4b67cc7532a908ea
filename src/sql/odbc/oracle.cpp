/*
 * Turns a connection target into an ODBC connection to Oracle and supplies the Oracle rules the
 * shared ODBC adapter asks its Driver for. OracleEngine::open finds the driver, either from an
 * environment override or from the installed list. It then builds a braced connection string whose
 * DBQ is a "//host:port/service" descriptor, forces a UTF-8 client character set through NLS_LANG,
 * and hands these with a pinned GuardDialer to OdbcConnector. OracleDriver then turns diagnostics
 * into OracleError by their ORA- number, spots lost sessions, and names and restates columns
 * through a table of Oracle's internal type codes. It also fixes the session formats that text
 * reads rely on.
 */
#include "sql/odbc/oracle.h"

#include "odbc_system.h"  // the platform's ODBC headers (posix/ or windows/)

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "executor/dialer.h"
#include "executor/errors.h"
#include "platform/net.h"
#include "sql/values.h"

namespace durev::sql::odbc {

namespace {

constexpr std::string_view kDriverMissing =
    "driver ODBC do Oracle não encontrado: instale o Oracle Instant Client (Basic e ODBC) ou defina "
    "ZIROD_ORACLE_ODBC_DRIVER";

// Oracle's internal type codes this file names.
constexpr int kVarchar = 1, kNumber = 2, kLong = 8, kRowid = 11, kDate = 12, kRaw = 23, kLongRaw = 24, kBFloat = 100,
              kBDouble = 101, kRefCursor = 102, kXMLType = 109, kClob = 112, kBlob = 113, kBFile = 114,
              kTimestamp = 180, kTimestampTZ = 181, kIntervalYM = 182, kIntervalDS = 183, kURowid = 208,
              kTimestampLTZ = 231;

// The error_code overload reports a path it cannot examine as false instead of throwing.
bool isFile(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

Error driverMissing() { return executor::newError(executor::kConnectFailed, std::string(kDriverMissing), false); }

// The type name without sizes, schema or extra blanks, upper-cased:
// "timestamp(6) with time zone" -> "TIMESTAMP WITH TIME ZONE".
std::string normalName(std::string_view name) {
  // Text inside parentheses is dropped, with nesting counted and a stray ')' ignored. A blank only
  // sets a flag, and the single space is written before the next kept character, so leading and
  // trailing blanks leave nothing: "  sys.number ( 10 , 2 ) " gives "SYS.NUMBER", then "NUMBER".
  std::string out;
  int depth = 0;
  bool blank = false;
  for (char ch : name) {
    if (ch == '(') {
      ++depth;
      continue;
    }
    if (ch == ')') {
      if (depth > 0) --depth;
      continue;
    }
    if (depth > 0) continue;
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(ch);
  }
  out = ToUpperASCII(out);
  // Only the first qualifier is cut, up to the first dot: "PUBLIC.XMLTYPE" becomes "XMLTYPE".
  if (HasPrefix(out, "SYS.") || HasPrefix(out, "PUBLIC.")) out.erase(0, out.find('.') + 1);
  return out;
}

struct NamedCode {
  std::string_view name;
  int code;
};

// The names Oracle's driver reports, and the ANSI names Oracle keeps as NUMBER.
constexpr NamedCode kNames[] = {
    {"VARCHAR2", kVarchar},
    {"NVARCHAR2", kVarchar},
    {"VARCHAR", kVarchar},
    {"NVARCHAR", kVarchar},
    {"CHARACTER VARYING", kVarchar},
    {"CHAR", 96},
    {"NCHAR", 96},
    {"CHARACTER", 96},
    {"NUMBER", kNumber},
    {"DECIMAL", kNumber},
    {"DEC", kNumber},
    {"NUMERIC", kNumber},
    {"INTEGER", kNumber},
    {"INT", kNumber},
    {"SMALLINT", kNumber},
    {"FLOAT", kNumber},
    {"REAL", kNumber},
    {"DOUBLE PRECISION", kNumber},
    {"BINARY_FLOAT", kBFloat},
    {"BINARY_DOUBLE", kBDouble},
    {"LONG", kLong},
    {"LONG RAW", kLongRaw},
    {"RAW", kRaw},
    {"DATE", kDate},
    {"TIMESTAMP", kTimestamp},
    {"TIMESTAMP WITH TIME ZONE", kTimestampTZ},
    {"TIMESTAMP WITH LOCAL TIME ZONE", kTimestampLTZ},
    {"INTERVAL YEAR TO MONTH", kIntervalYM},
    {"INTERVAL DAY TO SECOND", kIntervalDS},
    {"CLOB", kClob},
    {"NCLOB", kClob},
    {"BLOB", kBlob},
    {"BFILE", kBFile},
    {"ROWID", kRowid},
    {"UROWID", kURowid},
    {"XMLTYPE", kXMLType},
    {"REF CURSOR", kRefCursor},
    {"REFCURSOR", kRefCursor},
};

// Without a type name, the ODBC type is all there is to go on.
int codeOfSQLType(int16_t sqlType) {
  // Any ODBC type not listed gives 0, which typeName treats as unknown and hands to
  // Driver::typeName.
  switch (sqlType) {
    case SQL_CHAR:
    case SQL_WCHAR: return 96;
    case SQL_VARCHAR:
    case SQL_WVARCHAR: return kVarchar;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return kClob;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT: return kNumber;
    case SQL_REAL: return kBFloat;
    case SQL_FLOAT:
    case SQL_DOUBLE: return kBDouble;
    case SQL_TYPE_DATE:
    case SQL_DATE: return kDate;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return kTimestamp;
    case SQL_BINARY:
    case SQL_VARBINARY: return kRaw;
    case SQL_LONGVARBINARY: return kBlob;
    case SQL_INTERVAL_YEAR:
    case SQL_INTERVAL_MONTH:
    case SQL_INTERVAL_YEAR_TO_MONTH: return kIntervalYM;
    case SQL_INTERVAL_DAY:
    case SQL_INTERVAL_HOUR:
    case SQL_INTERVAL_MINUTE:
    case SQL_INTERVAL_SECOND:
    case SQL_INTERVAL_DAY_TO_HOUR:
    case SQL_INTERVAL_DAY_TO_MINUTE:
    case SQL_INTERVAL_DAY_TO_SECOND:
    case SQL_INTERVAL_HOUR_TO_MINUTE:
    case SQL_INTERVAL_HOUR_TO_SECOND:
    case SQL_INTERVAL_MINUTE_TO_SECOND: return kIntervalDS;
    default: return 0;
  }
}

// restate gives these ODBC types scale 0 instead of the driver's decimal digits.
bool isIntegerSQLType(int16_t t) {
  return t == SQL_INTEGER || t == SQL_SMALLINT || t == SQL_TINYINT || t == SQL_BIGINT;
}

// The message without the driver's "[Oracle][ODBC][Ora]" tags and the
// trailing line break.
std::string serverText(std::string_view m) {
  // Leading bracketed tags are stripped one after another; an unclosed '[' stops the stripping and
  // keeps the rest. For example, "[Oracle][ODBC][Ora]ORA-00942: text\n" becomes "ORA-00942: text".
  while (!m.empty() && m.front() == '[') {
    size_t end = m.find(']');
    if (end == std::string_view::npos) break;
    m.remove_prefix(end + 1);
  }
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.remove_suffix(1);
  return std::string(m);
}

// The driver manager could not load or start the driver: nothing went to
// the network, and trying again will not help.
bool driverNotLoaded(const Diag& d) {
  // The IM states come from the driver manager before any driver code runs; the message check
  // catches a driver library that fails to load.
  return d.state == "IM002" || d.state == "IM003" || d.state == "IM004" || d.state == "IM005" ||
         d.message.find("Can't open lib") != std::string::npos;
}

// Characters allowed in a service name. Anything else, such as '/', '?' or ')', is refused, so the
// value cannot add parts to the descriptor.
bool serviceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '$' || c == '#';
}

// The same set as serviceChar without '$' and '#'. A host holding ':' is checked by isIPv6
// instead.
bool hostChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Only a literal the platform parser reads as an address other than IPv4 passes.
bool isIPv6(const std::string& h) {
  auto a = platform::ParseAddressLiteral(h);
  return a && !a->v4;
}

class OracleEngine final : public Engine {
 public:
  explicit OracleEngine(DriverLister lister) : lister_(std::move(lister)) {}

  // An environment value takes precedence. Otherwise the injected lister is used, or
  // InstalledDrivers when none was given.
  Result<std::shared_ptr<Connector>> open(const ConnectTarget& t) override {
    const char* env = std::getenv(kOracleDriverEnv);
    auto driver = FindOracleDriver(env ? env : "", lister_ ? lister_ : DriverLister(InstalledDrivers));
    // Settings the driver could not take are the caller's fault whatever is installed.
    auto cs = BuildOracleConnectionString(t, driver ? *driver : std::string("Oracle"));
    if (!cs) return cs.error();
    if (!driver) return driver.error();
    // Rebuilt with the real name, which BracedValue still refuses if it holds '}' or a NUL.
    cs = BuildOracleConnectionString(t, *driver);
    if (!cs) return cs.error();

    ConnectParams params;
    params.connectionString = std::move(*cs);
    // Every dial the driver makes is pinned to the target's own host and port.
    params.dialer = OracleDialer(t);
    params.loginTimeout = t.connectTimeout;
    params.targetText = executor::hostPort(t.host, t.port);
    const char* nls = std::getenv("NLS_LANG");
    // The language and territory of any NLS_LANG in the environment are kept, and only its
    // character set is replaced.
    params.env.emplace_back("NLS_LANG", OracleClientLanguage(nls ? nls : ""));
    return std::shared_ptr<Connector>(
        std::make_shared<OdbcConnector>(std::make_shared<OracleDriver>(), std::move(params)));
  }

 private:
  // May be empty; open then asks the driver manager.
  DriverLister lister_;
};

}  // namespace

// A value is trimmed, so a blank-only value counts as unset. A value with '/' or '\\' is a library
// path and must be a regular file. Any other value is matched case-insensitively against the
// installed names, and the installed spelling is returned. Without a value, the first installed
// name starting with "Oracle" in any case wins. Every failure is the same driverMissing error.
Result<std::string> FindOracleDriver(std::string_view envValue, const DriverLister& installed) {
  std::string want(TrimSpaceASCII(envValue));
  if (!want.empty()) {
    if (want.find('/') != std::string::npos || want.find('\\') != std::string::npos) {
      if (!isFile(want)) return driverMissing();
      return want;
    }
    for (const auto& name : installed ? installed() : std::vector<std::string>{}) {
      if (EqualFoldASCII(name, want)) return name;
    }
    return driverMissing();
  }
  for (const auto& name : installed ? installed() : std::vector<std::string>{}) {
    if (name.size() >= 6 && EqualFoldASCII(std::string_view(name).substr(0, 6), "Oracle")) return name;
  }
  return driverMissing();
}

// "AMERICAN_AMERICA.WE8ISO8859P1" becomes "AMERICAN_AMERICA.AL32UTF8". A value without a dot is
// kept whole, and an empty one gives ".AL32UTF8".
std::string OracleClientLanguage(std::string_view nlsLang) {
  // Without it the client's character set is 7-bit ASCII and every other
  // letter would come back as "?".
  return std::string(nlsLang.substr(0, nlsLang.find('.'))) + ".AL32UTF8";
}

// Brackets around the host are removed first; a remaining ':' marks IPv6, which must parse as such
// and is bracketed again. For example, ("db", 1521, "ORCLPDB1", 0) gives
// "//db:1521/ORCLPDB1?connect_timeout=1", because the timeout is raised to at least one second.
Result<std::string> OracleConnectDescriptor(std::string_view host, int64_t port, std::string_view service,
                                            int64_t timeoutSeconds) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || port <= 0 || port > 65535 || service.empty()) return BadConnectionSettings();
  const bool v6 = h.find(':') != std::string::npos;
  if (v6 ? !isIPv6(h) : !std::all_of(h.begin(), h.end(), hostChar)) return BadConnectionSettings();
  for (char c : service) {
    if (!serviceChar(c)) return BadConnectionSettings();
  }
  std::string out = "//" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(port) + "/" + std::string(service);
  out += "?connect_timeout=" + std::to_string(std::max<int64_t>(1, timeoutSeconds));
  return out;
}

// The host with any IPv6 brackets removed, which is the form OracleConnectDescriptor checks.
std::string OracleDialHost(const ConnectTarget& t) {
  std::string h = t.host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

GuardDialer OracleDialer(const ConnectTarget& t) {
  GuardDialer d;
  d.engine = t.engine;
  d.list = t.list;
  d.resolver = t.resolver;
  d.pinned = t.host;
  d.pinnedPort = t.port;
  d.decision = t.decision;
  return d;
}

Result<std::string> BuildOracleConnectionString(const ConnectTarget& t, const std::string& driver) {
  // Milliseconds are rounded up to whole seconds: 15000 gives 15 and 1500 gives 2, while 0 gives
  // 0, which the descriptor raises to 1.
  const int64_t secs = (t.connectTimeout.count() + 999) / 1000;
  auto dbq = OracleConnectDescriptor(OracleDialHost(t), t.port, t.database, secs);
  if (!dbq) return dbq.error();
  std::string cs;
  // Each value is braced. A '}' or NUL in any of them, the password included, fails the whole
  // string.
  auto add = [&](std::string_view key, std::string_view value) -> Error {
    auto b = BracedValue(value);
    if (!b) return b.error();
    cs += std::string(key) + "=" + *b + ";";
    return {};
  };
  if (driver.empty()) return BadConnectionSettings();
  if (auto e = add("DRIVER", driver)) return e;
  if (auto e = add("DBQ", *dbq)) return e;
  if (auto e = add("UID", t.username)) return e;
  if (auto e = add("PWD", t.password)) return e;
  // Numbers read as text keep "." as the decimal mark whatever territory
  // NLS_LANG names (BRAZIL's is a comma): the driver's own numeric setting,
  // beside the session's, which it may not follow.
  if (auto e = add("NUM", "US")) return e;
  return cs;
}

// When the driver reports a name, only the table decides, and an unknown name gives 0 even if its
// ODBC type is known. The ODBC type is used only when the name is empty after normalName.
int OracleTypeCode(std::string_view driverName, int16_t sqlType) {
  std::string n = normalName(driverName);
  if (n.empty()) return codeOfSQLType(sqlType);
  for (const auto& e : kNames) {
    if (e.name == n) return e.code;
  }
  return 0;
}

// Each "ORA-" is read for up to five digits, and the first nonzero number wins: "ORA-00000 ...
// ORA-03113" gives 3113. The native code counts only when the message carries the "[Ora]" tag.
int32_t OracleErrorCode(const Diag& d) {
  std::string_view m = d.message;
  for (size_t at = m.find("ORA-"); at != std::string_view::npos; at = m.find("ORA-", at + 4)) {
    int32_t code = 0;
    size_t i = at + 4, n = 0;
    while (i < m.size() && n < 5 && m[i] >= '0' && m[i] <= '9') {
      code = code * 10 + (m[i] - '0');
      ++i;
      ++n;
    }
    if (n > 0 && code > 0) return code;
  }
  if (d.native > 0 && m.find("[Ora]") != std::string_view::npos) return d.native;
  return 0;
}

// A server error number in any record comes first, then a driver that did not load, then the first
// record's text, or its SQLSTATE when the text is empty.
Error OracleDriver::diagError(const std::vector<Diag>& diags) const {
  for (const auto& d : diags) {
    if (int32_t code = OracleErrorCode(d)) return MakeError<OracleError>(code, serverText(d.message));
  }
  for (const auto& d : diags) {
    if (driverNotLoaded(d)) {
      return executor::newError(executor::kConnectFailed,
                                "driver ODBC do Oracle não carregou: " + serverText(d.message), false);
    }
  }
  if (diags.empty()) return Error::New("falha do driver ODBC sem diagnóstico");
  std::string text = serverText(diags.front().message);
  if (text.empty()) text = diags.front().state;
  return Error::New(text);
}

// The adapter's generic check runs first; the ORA- numbers below add the session losses that check
// does not know.
bool OracleDriver::connectionLost(const std::vector<Diag>& diags) const {
  if (Driver::connectionLost(diags)) return true;
  return std::any_of(diags.begin(), diags.end(), [](const Diag& d) {
    switch (OracleErrorCode(d)) {
      case 28:     // session killed
      case 1012:   // not logged on
      case 2396:   // idle time exceeded
      case 3113:   // end-of-file on communication channel
      case 3114:   // not connected
      case 3135:   // connection lost contact
      case 12537:  // connection closed
      case 12547:  // lost contact
      case 12570:  // packet reader failure
      case 12571:  // packet writer failure
      case 12583: return true;
      default: return false;
    }
  });
}

// A nonzero code is named through OracleTypeName; 0 falls back to the adapter's naming.
std::string OracleDriver::typeName(const std::string& driverName, int16_t sqlType, uint64_t columnSize) const {
  if (int code = OracleTypeCode(driverName, sqlType)) return std::string(OracleTypeName(code));
  return Driver::typeName(driverName, sqlType, columnSize);
}

// For NUMBER, precision and scale are first cleared and then set only from sizes that fit.
// NUMBER(10,2) seen as SQL_DECIMAL, size 10, 2 digits, gives 10 and 2. SQL_INTEGER of size 10
// gives 10 and 0. A size outside 1..38 leaves both unset.
Driver::ReadAs OracleDriver::restate(ColumnDesc& c, const std::string& driverName, int16_t sqlType, uint64_t columnSize,
                                     int16_t decimalDigits) const {
  switch (OracleTypeCode(driverName, sqlType)) {
    case kNumber: {
      c.precision.reset();
      c.scale.reset();
      std::string n = normalName(driverName);
      if (n == "FLOAT" || n == "REAL" || n == "DOUBLE PRECISION") {
        // A binary-precision NUMBER: Oracle describes it with scale -127.
        c.precision = columnSize >= 1 && columnSize <= 126 ? static_cast<int64_t>(columnSize) : 126;
        c.scale = -127;
      } else if ((sqlType == SQL_DECIMAL || sqlType == SQL_NUMERIC || isIntegerSQLType(sqlType)) && columnSize >= 1 &&
                 columnSize <= 38) {
        c.precision = static_cast<int64_t>(columnSize);
        c.scale = isIntegerSQLType(sqlType) ? 0 : decimalDigits;
      }
      // Every digit kept, whatever ODBC type the driver chose for it.
      return ReadAs::kNumericText;
    }
    // Read as text in the "TZH:TZM" layout that sessionStatements sets, so the offset is kept.
    case kTimestampTZ: return ReadAs::kZonedText;
    // The session TIME_ZONE of '+00:00' from sessionStatements makes these values UTC wall clocks.
    case kTimestampLTZ: return ReadAs::kUTCTimestamp;
    default: return ReadAs::kDefault;
  }
}

// Fixes '.' as the decimal mark, ISO-style dates and nine fractional digits for text reads, and
// sets the session zone that kUTCTimestamp relies on.
std::vector<std::string> OracleDriver::sessionStatements() const {
  return {
      "ALTER SESSION SET NLS_NUMERIC_CHARACTERS = '.,' NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' "
      "NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF9' NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF9 "
      "TZH:TZM' TIME_ZONE = '+00:00'"};
}

// The lister may be empty, and open then falls back to InstalledDrivers.
std::shared_ptr<Engine> NewOracleEngine(DriverLister lister) {
  return std::make_shared<OracleEngine>(std::move(lister));
}

}  // namespace durev::sql::odbc
