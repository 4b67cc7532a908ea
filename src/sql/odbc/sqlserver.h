#pragma once

// SQL Server through FreeTDS's ODBC driver, loaded by its file path (no DSN,
// no odbcinst.ini). Where each connection setting travels:
//
//   setting                  carried by
//   host, port               private freetds.conf section: "host", "port"
//   database                 connection string "DATABASE"
//   app name                 connection string "APP"
//   ApplicationIntent        connection string "ApplicationIntent=ReadOnly"
//   dial timeout 15 s        freetds.conf "connect timeout" and the ODBC login time-out
//   TDS 7.4                  freetds.conf "tds version = 7.4"
//   UTF-8 client charset     freetds.conf "client charset = UTF-8"
//   encrypt true / false     freetds.conf "encryption = require" / "request"
//                            ("request": the login is encrypted whenever the
//                            server can, the TDS meaning of encrypt=false)
//   certificate checking     freetds.conf "ca file = system" (system roots) or
//                            the rule's ca_file, with "check certificate
//                            hostname = yes"; no "ca file" (unchecked) when
//                            TrustServerCertificate is true
//
// FreeTDS reads "ca file" only from a configuration file, so each handle
// gets its own file (mode 0600 in a private 0700 temporary folder), with a
// section of a random name that the connection string selects by
// SERVERNAME. The driver finds the file through FREETDSCONF, which is read
// through the dial guard on the connecting thread only, so no process-wide
// variable is changed and concurrent connects never see each other's file.
// The file holds no password.

#include <memory>
#include <string>

#include "sql/engine.h"
#include "sql/odbc/odbc.h"

namespace durev::sql::odbc {

// The FreeTDS ODBC driver's file: the build's, else the usual places.
// Empty when none is installed.
std::string TDSDriverPath();

// The settings of one SQL Server target, as handed to FreeTDS.
struct SQLServerSettings {
  std::string section;           // the freetds.conf section name
  std::string confText;          // the private freetds.conf
  std::string connectionString;  // carries the password
};

// Builds the settings; refuses values the driver cannot be given safely
// (bad_request "parâmetros de conexão inválidos").
Result<SQLServerSettings> BuildSQLServerSettings(const ConnectTarget& t, const std::string& driverPath,
                                                 const std::string& section);

// The SQL Server error record (server error number and its own text), or
// the driver's text.
class SQLServerDriver final : public Driver {
 public:
  Error diagError(const std::vector<Diag>& diags) const override;
  bool sqlServerTemporals() const override { return true; }
  // The driver reports SMALLMONEY as MONEY and SMALLDATETIME as DATETIME;
  // their sizes tell them apart.
  std::string typeName(const std::string& driverName, int16_t sqlType, uint64_t columnSize) const override;
  // FreeTDS sends nothing for its default level; the server's may differ.
  std::string readCommittedStatement() const override { return "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"; }
};

// The engine: open() writes the handle's private configuration file and
// prepares the connection string; connections dial through the guard.
std::shared_ptr<Engine> NewSQLServerEngine(std::string driverPath = {});

}  // namespace durev::sql::odbc
