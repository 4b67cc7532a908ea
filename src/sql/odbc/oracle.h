#pragma once

// Oracle through Oracle's own ODBC driver (Instant Client Basic + ODBC),
// found at run time: the driver named by ZIROD_ORACLE_ODBC_DRIVER (a name
// registered with the driver manager, or the driver's file), else the first
// driver the manager lists whose name starts with "Oracle". Where each
// connection setting travels:
//
//   setting                  carried by
//   host, port, database     "DBQ", an EZConnect text //host:port/service
//                            (the request's host, IPv6 in brackets; the
//                            guard answers the driver's lookup of it with
//                            the pinned addresses, tried in order; the
//                            database is the service name)
//   user, password           "UID", "PWD"
//   decimal mark "."         "NUM=US" (numbers read as text), and the
//                            session's NLS_NUMERIC_CHARACTERS
//   connection time-out 15 s "DBQ" ?connect_timeout=15 and the ODBC login
//                            time-out
//   program name             cannot be carried: the driver sends the
//                            process's own name
//   client character set     NLS_LANG read by the driver as <the
//                            administrator's language>.AL32UTF8 while it
//                            connects, so no text is narrowed to ASCII
//   value formats            ALTER SESSION on every new connection: "." as
//                            the decimal mark, ISO date-time formats with the
//                            zone offset, and the session zone UTC (TIMESTAMP
//                            WITH LOCAL TIME ZONE values read as UTC instants)

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/engine.h"
#include "sql/odbc/odbc.h"

namespace durev::sql::odbc {

// The variable that names the driver.
inline constexpr const char* kOracleDriverEnv = "ZIROD_ORACLE_ODBC_DRIVER";

// The names of the installed ODBC drivers, in the manager's order.
using DriverLister = std::function<std::vector<std::string>()>;

// The value for the connection string's DRIVER: envValue when set (a file
// path when it holds a slash, which must be an existing file; else a driver
// name, which must be installed, in the spelling the manager lists), else the
// first installed driver whose name starts with "Oracle" (letter case
// ignored). None: connect_failed, not retryable, telling how to install one.
Result<std::string> FindOracleDriver(std::string_view envValue, const DriverLister& installed);

// The EZConnect text for DBQ: //host:port/service?connect_timeout=<seconds>.
// Refuses (bad_request "parâmetros de conexão inválidos") a host, port or
// service the driver would read as something else.
Result<std::string> OracleConnectDescriptor(std::string_view host, int64_t port, std::string_view service,
                                            int64_t timeoutSeconds);

// The whole connection string for one target (carries the password), naming
// the request's host.
Result<std::string> BuildOracleConnectionString(const ConnectTarget& t, const std::string& driver);

// The host the connection string names for t.
std::string OracleDialHost(const ConnectTarget& t);

// The dial hook of t's connections: a dial to the request's own host and
// port is admitted by its decision; any other (a listener's redirect) is
// decided again by the allowlist.
GuardDialer OracleDialer(const ConnectTarget& t);

// The NLS_LANG the driver reads: the language and territory of nlsLang (the
// process's value, possibly empty) with the character set AL32UTF8.
std::string OracleClientLanguage(std::string_view nlsLang);

// The Oracle type code for a column as the driver describes it (its type
// name, any letter case, with or without sizes; else its ODBC type), or 0.
int OracleTypeCode(std::string_view driverName, int16_t sqlType);

// The Oracle error code in a diagnostic ("ORA-01017: ..." in the text, else
// the native error of an "[Ora]" message), or 0.
int32_t OracleErrorCode(const Diag& d);

// Oracle's diagnostics, types and session settings.
class OracleDriver final : public Driver {
 public:
  Error diagError(const std::vector<Diag>& diags) const override;
  bool connectionLost(const std::vector<Diag>& diags) const override;
  std::string typeName(const std::string& driverName, int16_t sqlType, uint64_t columnSize) const override;
  ReadAs restate(ColumnDesc& c, const std::string& driverName, int16_t sqlType, uint64_t columnSize,
                 int16_t decimalDigits) const override;
  std::vector<std::string> sessionStatements() const override;
  // Oracle's transactions are read committed unless told otherwise; the
  // read-only one must begin with SET TRANSACTION, so nothing goes before it.
  bool readCommittedByDefault() const override { return true; }
};

// The engine. lister defaults to the driver manager's list.
std::shared_ptr<Engine> NewOracleEngine(DriverLister lister = {});

}  // namespace durev::sql::odbc
