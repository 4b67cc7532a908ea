// Windows has no guarded resolver and connect for the drivers yet: a driver
// loaded into this process would dial with the system's own calls,
// unpinned and unchecked. InterpositionActive() says so, and every connector
// that needs the guard refuses before the driver is asked to connect.

#include "sql/odbc/dial_guard.h"

namespace durev::sql::odbc {

struct DialGuardScope::State {};

DialGuardScope::DialGuardScope(const Context& /*ctx*/, const GuardDialer& /*dialer*/, std::string /*confPath*/,
                               std::vector<std::pair<std::string, std::string>> /*env*/)
    : state_(std::make_shared<State>()) {}

DialGuardScope::~DialGuardScope() = default;

Error DialGuardScope::refusal() const { return {}; }
std::optional<TLSCertError::Reason> DialGuardScope::tlsFailure() const { return std::nullopt; }
std::vector<std::string> DialGuardScope::dialed() const { return {}; }
std::string DialGuardScope::lastTarget() const { return {}; }
int DialGuardScope::takeSocket() { return -1; }

bool InterpositionActive() { return false; }

}  // namespace durev::sql::odbc
