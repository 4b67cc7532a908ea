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

  // SQL Server binds dates as date, zone-less date-times as datetime2 and
  // zoned ones as datetimeoffset.
  virtual bool sqlServerTemporals() const { return false; }
};

// How to reach one target. The connection string carries the password.
struct ConnectParams {
  std::string connectionString;
  std::string confPath;  // the driver's private configuration file, or empty
  guardDialer dialer;    // every dial of the driver goes through it
  std::chrono::milliseconds loginTimeout{15000};
  bool needGuard = true;   // refuse to dial when the guard is not in force
  std::string targetText;  // "host:port", for error texts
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

}  // namespace durev::sql::odbc
