#pragma once

// The engine adapter over ODBC (unixODBC), shared by every engine whose
// client is an ODBC driver. The engine supplies a Driver (connection text,
// how its diagnostics become its error record, how its types are named and
// bound); this file does the handles, transactions, parameters, fetching,
// cancellation and the guarded connect.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/engine.h"
#include "sql/odbc/dial_guard.h"

namespace durev::sql::odbc {

// One diagnostic record of a failed call.
struct Diag {
  std::string state;  // SQLSTATE
  int32_t native = 0;
  std::string message;
};

// What one engine brings to the adapter. Safe for concurrent use.
class Driver {
 public:
  virtual ~Driver() = default;

  // The engine's error for the diagnostics of a failed call: its own error
  // record (MSSQLError, OracleError) when the server reported the error,
  // else a plain error with the driver's text. Never empty.
  virtual Error diagError(const std::vector<Diag>& diags) const = 0;

  // True when a diagnostic says the connection is gone (not only the call).
  virtual bool connectionLost(const std::vector<Diag>& diags) const;

  // The type name reported for a column, from the driver's name, the ODBC
  // type and the column size.
  virtual std::string typeName(const std::string& driverName, int16_t sqlType, uint64_t columnSize) const;

  // The statement that sets read committed isolation, when the driver does
  // not send one for the connection attribute (empty: the attribute).
  virtual std::string readCommittedStatement() const { return {}; }

  // True when the server's own default is read committed, so a read-write
  // transaction begins with the client's default options and nothing is
  // sent for its isolation.
  virtual bool readCommittedByDefault() const { return false; }

  // SQL Server binds dates as date, zone-less date-times as datetime2 and
  // zoned ones as datetimeoffset.
  virtual bool sqlServerTemporals() const { return false; }

  // How a column's values are read when its ODBC type alone would read them
  // wrongly: exact numbers as text, a zoned time stamp as text with its
  // offset ("YYYY-MM-DD hh:mm:ss[.f] +hh:mm"), a time stamp that is a UTC
  // wall clock.
  enum class ReadAs { kDefault, kNumericText, kZonedText, kUTCTimestamp };

  // Lets the engine restate a column: c arrives with its name, the type name
  // from typeName(), and the precision and scale of a DECIMAL/NUMERIC column.
  virtual ReadAs restate(ColumnDesc& c, const std::string& driverName, int16_t sqlType, uint64_t columnSize,
                         int16_t decimalDigits) const;

  // Statements run once on every new connection, before its first
  // transaction (session settings the reading of values relies on).
  virtual std::vector<std::string> sessionStatements() const { return {}; }
};

// How to reach one target. The connection string carries the password.
struct ConnectParams {
  std::string connectionString;
  std::string confPath;  // the driver's private configuration file, or empty
  GuardDialer dialer;    // every dial of the driver goes through it
  std::chrono::milliseconds loginTimeout{15000};
  bool needGuard = true;   // refuse to dial when the guard is not in force
  std::string targetText;  // "host:port", for error texts
  // Variables the driver reads with these values while it connects (name, value).
  std::vector<std::pair<std::string, std::string>> env;
};

// Opens ODBC connections for one handle.
class OdbcConnector final : public Connector {
 public:
  OdbcConnector(std::shared_ptr<const Driver> driver, ConnectParams params);
  ~OdbcConnector() override;
  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override;

 private:
  std::shared_ptr<const Driver> driver_;
  ConnectParams params_;
};

// UTF-8 to UTF-16 (invalid bytes become U+FFFD), for wide parameters.
std::u16string ToUTF16(std::string_view utf8);

// A connection string value in {braces}. Refused (bad_request "parâmetros de
// conexão inválidos") when it holds a closing brace (the driver manager and
// the drivers end the value at the first "}") or a NUL.
Result<std::string> BracedValue(std::string_view v);

// The names of the ODBC drivers the driver manager knows (odbcinst.ini), in
// its order; empty when it knows none or cannot be asked.
std::vector<std::string> InstalledDrivers();

}  // namespace durev::sql::odbc
