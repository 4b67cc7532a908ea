#pragma once

// Column typing and value encoding: the portable kind of each result column,
// and every cell written as the JSON value the gateway receives.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "contract/contract.h"
#include "sql/value.h"

namespace durev::sql {

// The kinds of the wire's column type.
enum class Kind : uint8_t {
  kText,
  kBinary,
  kInteger,
  kDecimal,
  kFloat,
  kBoolean,
  kDate,
  kTime,
  kDateTime,
  kDateTimeOffset,
  kOther,
};

// "text", "binary", ..., "datetimeoffset", "other".
std::string_view KindName(Kind k);

// How the values of one column are scanned and written.
struct ColPlan {
  Kind kind = Kind::kOther;
  int scale = 0;      // decimals to pad to; 0 for none
  bool uuid = false;  // SQL Server GUIDs, written in their own byte order

  bool operator==(const ColPlan&) const = default;
};

struct PlannedColumns {
  std::vector<contract::Column> columns;
  std::vector<ColPlan> plans;
};

// The wire columns and the plans of a result, both in column order. The
// engine is the request's engine name in lower case.
PlannedColumns planColumns(std::string_view engine, const std::vector<ColumnDesc>& cols);

Kind columnKind(std::string_view engine, const ColumnDesc& col);
// upperType: the type name trimmed and in upper case.
std::optional<Kind> numericKind(std::string_view upperType, const ColumnDesc& col);
std::optional<Kind> temporalKind(std::string_view engine, std::string_view upperType);
bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts);

// True when a row scan must hand this column over as a nullable string
// (see ScanText); otherwise as its native value.
bool ScansAsString(const ColPlan& plan);

// The standard text of a native value, used to fill the nullable string of
// a "text" or "decimal" column: text and bytes as they are, integers in
// decimal, floats in their shortest %g form, booleans as true/false, exact
// numbers as their text, times in RFC 3339 with the fraction and the zone
// (UTC when the value has none). Null gives no value.
ScannedString ScanText(const NativeValue& v);

// One encoded row: the JSON text of each column, and the row's size
// (2 + for each column its length + 1), which the frame limits count.
struct EncodedRow {
  std::vector<contract::RawJSON> values;
  int64_t size = 0;
};

Result<EncodedRow> encodeRow(const std::vector<ColPlan>& plans, const std::vector<Scanned>& values);
// The same, filling out.
Error encodeRow(const std::vector<ColPlan>& plans, const std::vector<Scanned>& values, EncodedRow& out);

Result<contract::RawJSON> encodeColumn(Kind kind, int scale, bool uuid, const Scanned& value);
Result<contract::RawJSON> encodeValue(Kind kind, const Scanned& value);

// Writes the value as the kind wants it. A string is what a nullable-string
// scan held. The error is the one of a value JSON cannot carry.
Error encodeAny(JsonWriter& w, Kind kind, const NativeValue& v);
Error encodeAny(JsonWriter& w, Kind kind, std::string_view str);

contract::RawJSON encodeUUID(const NativeValue& v);

// ---- value helpers (each writes one JSON value) ----

// A JSON number, null for NaN and infinities, or the value's text as a
// JSON string when it is no number.
void floatValue(JsonWriter& w, const NativeValue& v);
void floatValue(JsonWriter& w, std::string_view str);
// The 64-bit float of a 64-bit integer, a float, or a text that parses
// completely as one (out of range does not).
std::optional<double> toFloat(const NativeValue& v);
std::optional<double> toFloat(std::string_view str);

void boolValue(JsonWriter& w, const NativeValue& v);

// The value as text: strings and bytes through validUTF8, time values in the
// zone-less date-time layout, anything else its usual text form.
std::string text(const NativeValue& v);

// UTF-8 as is; anything else read as Windows-1252, the 5 bytes that code
// page leaves undefined becoming U+FFFD.
std::string validUTF8(std::string_view bytes);

std::string decimalString(const NativeValue& v);

// Integers within ±(2^53−1) as JSON numbers, beyond as strings of digits.
void integer(JsonWriter& w, const NativeValue& v);
void integerString(JsonWriter& w, std::string_view text);

// The value as it is, for columns of a kind that says nothing.
Error other(JsonWriter& w, const NativeValue& v);

// "12" with scale 2 gives "12.00"; texts that are not plain decimals, or
// have more decimals than scale, are left unchanged.
std::string padScale(std::string_view text, int scale);

// ---- time layouts ----

// The value in the layout of a temporal kind (no quotes); nullopt when v is
// not a time value or kind is not temporal.
std::optional<std::string> FormatTemporal(Kind kind, const NativeValue& v);
// RFC 3339 with the fraction of the second (up to 9 digits, none when zero)
// and the zone ("Z" for UTC and for values without zone).
std::optional<std::string> FormatRFC3339(const NativeValue& v);

// ---- type names of the clients that report codes ----

// The name of a Firebird SQL type code (the low bit, the nullable flag, is
// ignored); empty for an unknown code.
std::string_view FirebirdTypeName(int sqltype);
// The name of an Oracle internal data type code; empty for an unknown code.
std::string_view OracleTypeName(int code);

// Go's %g with the shortest digits (used as the usual text of a float).
std::string FormatFloatG(double v, int bits);

}  // namespace durev::sql
