// The engines this agent opens handles with.

#include <string>

#include "executor/errors.h"
#include "sql/firebird/firebird.h"
#include "sql/odbc/sqlserver.h"
#include "sql/sql.h"

namespace durev::sql {
namespace {

// An engine whose client is not part of this build yet: every open fails
// without touching the network.
class unavailableEngine final : public Engine {
 public:
  explicit unavailableEngine(std::string name) : name_(std::move(name)) {}
  Result<std::shared_ptr<Connector>> open(const ConnectTarget&) override {
    return executor::newError(executor::kUnsupported, "engine \"" + name_ + "\" ainda não disponível neste agente",
                              false);
  }

 private:
  std::string name_;
};

}  // namespace

std::map<std::string, std::shared_ptr<Engine>> DefaultEngines() {
  return {
      {"firebird", firebird::NewEngine()},
      {"sqlserver", odbc::NewSQLServerEngine()},
      {"oracle", std::make_shared<unavailableEngine>("oracle")},
  };
}

}  // namespace durev::sql
