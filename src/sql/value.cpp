#include "sql/value.h"

namespace durev::sql {

bool isNull(const NativeValue& v) { return std::holds_alternative<Null>(v); }

bool isNull(const Scanned& v) {
  if (auto* n = std::get_if<NativeValue>(&v)) return isNull(*n);
  return !std::get<ScannedString>(v).has_value();
}

}  // namespace durev::sql
