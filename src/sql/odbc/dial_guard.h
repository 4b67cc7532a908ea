#pragma once

// Every network connection a database driver opens for a request goes
// through the request's guardDialer, although the driver cannot be handed a
// dial function: this program defines getaddrinfo and connect itself
// (exported from the executable, so a driver loaded at run time binds to
// them), and those consult a guard installed on the calling thread for the
// length of one driver call. Without a guard on the thread they forward to
// the C library unchanged.
//
// Under a guard:
//  - a lookup of the request's own host answers the request's pinned
//    addresses (or the system's answer when the decision pins none);
//  - a connect to the request's own host and port uses the request's
//    decision; any other host or port (a redirect) is decided by CheckDial
//    and refused (EACCES) unless admitted; only admitted, pinned addresses
//    are connected;
//  - the driver's TLS certificate checks are observed, so a refused
//    certificate can be told from other connection failures;
//  - the driver's configuration file is this guard's private one, and the
//    driver's debugging and override variables (TDS*, FREETDS*) read as unset;
//    the variables the engine sets for its driver read as it set them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "allowlist/allowlist.h"
#include "allowlist/decision.h"
#include "base/context.h"
#include "base/error.h"
#include "sql/value.h"

namespace durev::sql::odbc {

// The dial hook of one request.
struct GuardDialer {
  std::string engine;  // lower case
  std::shared_ptr<const allowlist::List> list;
  std::shared_ptr<allowlist::Resolver> resolver;
  std::string pinned;      // the request's host exactly as received
  int64_t pinnedPort = 0;  // the request's effective port
  allowlist::Decision decision;

  // The decision for one dial to host:port: the request's own for its own
  // host and port, CheckDial's otherwise (a refusal wraps ErrNotAllowed).
  Result<allowlist::Decision> DialContext(const Context& ctx, std::string_view host, int64_t port) const;
};

// Installs a guard on the calling thread for its lifetime. Not nestable.
class DialGuardScope {
 public:
  // confPath: the file the driver reads as its configuration (FREETDSCONF),
  // or empty for none. env: variables the driver reads with these values
  // (name, value) while the guard is in force.
  DialGuardScope(const Context& ctx, const GuardDialer& dialer, std::string confPath = {},
                 std::vector<std::pair<std::string, std::string>> env = {});
  ~DialGuardScope();
  DialGuardScope(const DialGuardScope&) = delete;
  DialGuardScope& operator=(const DialGuardScope&) = delete;

  // The first dial refused by the allowlist, if any.
  Error refusal() const;
  // A refused server certificate seen by the driver, if any.
  std::optional<TLSCertError::Reason> tlsFailure() const;
  // Every address connected to (after pinning), as "ip:port".
  std::vector<std::string> dialed() const;
  // The last host:port the driver tried to reach, for error texts.
  std::string lastTarget() const;
  // A duplicate of the last socket the driver connected (the caller owns
  // and closes it), or -1. Shutting it down ends whatever the driver waits
  // for on that connection.
  int takeSocket();

  struct State;

 private:
  std::shared_ptr<State> state_;
  Subscription sub_;
};

// True when getaddrinfo/connect of this process are the guarded ones (the
// executable exports them). Without it the guard would be bypassed, so
// connectors refuse to dial.
bool InterpositionActive();

}  // namespace durev::sql::odbc
