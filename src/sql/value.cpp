/*
 * Tells whether a native or scanned cell is SQL NULL; an absent scanned string counts.
 */
#include "sql/value.h"

namespace durev::sql {

bool IsNull(const NativeValue& v) { return std::holds_alternative<Null>(v); }

bool IsNull(const Scanned& v) {
  if (auto* n = std::get_if<NativeValue>(&v)) return IsNull(*n);
  return !std::get<ScannedString>(v).has_value();
}

}  // namespace durev::sql
