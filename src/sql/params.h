#pragma once

// Query parameters: the raw JSON elements of a request, turned into the
// values bound to the query's placeholders, in order.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "contract/contract.h"
#include "sql/value.h"

namespace durev::sql {

// More elements than this are refused.
inline constexpr size_t kMaxParams = 100;

// The values of all elements, or the first failure as "parâmetro N: cause".
// The engine is the request's engine name in lower case.
Result<std::vector<ParamValue>> decodeParams(std::string_view engine, const std::vector<contract::RawJSON>& params);

// One element: null, a string, a boolean, a number, or a typed object
// {"type": ..., "value": ...}. Lists are refused.
Result<ParamValue> decodeParam(std::string_view engine, std::string_view raw);

// A typed object's value: "date", "datetime", "decimal" or "binary".
Result<ParamValue> decodeTyped(std::string_view engine, std::string_view type, std::string_view value);

// The date-time layouts a "datetime" parameter may take, tried in order.
enum class DatetimeLayout {
  kRFC3339,       // 2006-01-02T15:04:05[.fraction]Z07:00
  kSeconds,       // 2006-01-02T15:04:05[.fraction]
  kMinutesZone,   // 2006-01-02T15:04Z07:00
  kMinutes,       // 2006-01-02T15:04
  kSpaceSeconds,  // 2006-01-02 15:04:05[.fraction]
};

struct ParsedDatetime {
  DatetimeLayout layout;
  DateTimeOffset value;  // offsetMinutes 0 when the layout has no zone
  bool hasZone = false;
};

// The first of the layouts that matches the whole text, or nullopt.
std::optional<ParsedDatetime> ParseDatetimeParam(std::string_view text);
// A four-digit year, two-digit month and day that name a real day.
std::optional<Date> ParseDateParam(std::string_view text);

}  // namespace durev::sql
