// SQL Server on Windows. The Linux engine's FreeTDS driver and its guarded
// dial do not exist here, and a driver of Windows' own would connect where
// it likes: the engine refuses every connection before any driver or
// network is touched, until the guard has a Windows form.

#include "executor/errors.h"
#include "sql/odbc/sqlserver.h"

namespace durev::sql::odbc {
namespace {

class RefusingConnector final : public Connector {
 public:
  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override {
    if (auto err = ctx.err()) return Wrap("conexão: %w", err);
    return executor::newError(executor::kInternal,
                              "o programa não controla as conexões do driver ODBC do SQL Server no Windows; "
                              "conexão recusada",
                              false);
  }
};

class SQLServerEngine final : public Engine {
 public:
  Result<std::shared_ptr<Connector>> open(const ConnectTarget& /*target*/) override {
    return std::shared_ptr<Connector>(std::make_shared<RefusingConnector>());
  }
};

}  // namespace

std::shared_ptr<Engine> NewSQLServerEngine(std::string /*driverPath*/) { return std::make_shared<SQLServerEngine>(); }

}  // namespace durev::sql::odbc
