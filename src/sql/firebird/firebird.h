#pragma once

// The Firebird engine, on the client library's object-oriented API
// (libfbclient). The address is pinned in the attachment string itself:
// the client is handed the first admitted address, never the name.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sql/engine.h"

namespace durev::sql::firebird {

// What one attachment is made with.
struct AttachParams {
  // The connection text in URL form, for people and tests; it carries the
  // password, so it is never logged.
  std::string url;
  // inet://host:port/database, as the client library takes it.
  std::string attach;
  std::string user;
  std::string password;
  std::string charset;  // lc_ctype
  std::string config;   // per-attachment client configuration lines
  std::string processName;
};

// Builds the attachment parameters of a target (no network). A target the
// client could not take (a host or database that does not fit an
// attachment string, a NUL byte, fields too long for the parameter block) is
// refused with BadConnectionSettings().
Result<AttachParams> BuildAttachParams(const ConnectTarget& target);

// The engine. Its connect workers are owned by it: destroying it waits for
// an abandoned connect to end (bounded by the connect time-out).
std::shared_ptr<Engine> NewEngine();

}  // namespace durev::sql::firebird
