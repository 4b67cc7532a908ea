// The engines this agent opens handles with.

#include <string>

#include "sql/firebird/firebird.h"
#include "sql/odbc/oracle.h"
#include "sql/odbc/sqlserver.h"
#include "sql/sql.h"

namespace durev::sql {

std::map<std::string, std::shared_ptr<Engine>> DefaultEngines() {
  return {
      {"firebird", firebird::NewEngine()},
      {"sqlserver", odbc::NewSQLServerEngine()},
      {"oracle", odbc::NewOracleEngine()},
  };
}

}  // namespace durev::sql
