#pragma once

#include <string_view>

#include "base/error.h"

// The read-only SQL guard: a lexical check that one query is a single
// read-only SELECT (or WITH ... SELECT) the agent may run. It holds no state
// and touches no database.
namespace durev::sqlguard {

// Wrapped by every refusal: "só consultas de leitura (SELECT) são aceitas".
extern const Error ErrNotReadOnly;

// Checks query for the engine ("sqlserver", "oracle", "firebird"; the caller
// lower-cases it). Any other name gets the strictest generic rules; an empty
// name checks the query under every quoting dialect and accepts it only when
// all of them do. An empty Error means accepted.
Error CheckEngine(std::string_view engine, std::string_view query);

}  // namespace durev::sqlguard
