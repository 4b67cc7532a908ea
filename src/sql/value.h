#pragma once

// The engine-neutral value model shared by the SQL engine adapters and the
// value encoder: what a client reports about a column, the native values it
// hands back, the parameter values it binds, and the error records of the
// three database clients. Nothing here depends on a client library.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace durev::sql {

// ---------------------------------------------------------------------------
// Columns

// One result column as the client describes it.
struct ColumnDesc {
  std::string name;
  // The database type name exactly as the adapter reports it (NVARCHAR,
  // NUMBER, INT64, TIMESTAMP WITH TIMEZONE, ...). Kind rules trim and
  // upper-case it themselves; the wire carries it unchanged.
  std::string typeName;
  // Decimal precision and scale, only when the client knows them. The kind
  // rules look at them only when both are present. A Firebird scale is
  // negative (NUMERIC(18,2) reports -2); its absolute value is used.
  std::optional<int64_t> precision;
  std::optional<int64_t> scale;
  // Informational, not used by the kind rules.
  std::optional<bool> nullable;
  std::optional<int64_t> length;

  bool hasPrecisionScale() const { return precision.has_value() && scale.has_value(); }
};

// ---------------------------------------------------------------------------
// Native values

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

// Text as the client returned it. Usually UTF-8; bytes that are not are
// re-read as Windows-1252 when encoded.
struct Text {
  std::string value;
  friend bool operator==(const Text&, const Text&) = default;
};

// A byte list (binary columns, GUIDs, LOBs read whole).
struct Bytes {
  std::string value;  // raw bytes
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// An exact number kept as its text so no digit is lost: big integers,
// DECIMAL/NUMERIC/NUMBER, DECFLOAT, INT128. Plain decimal notation
// ("-12.50", "123456789012345678901234") or exponent form ("1E+400").
struct Numeric {
  std::string value;
  friend bool operator==(const Numeric&, const Numeric&) = default;
};

// A calendar date (proleptic Gregorian; year 1..9999 in practice).
struct Date {
  int32_t year = 1;
  int32_t month = 1;  // 1..12
  int32_t day = 1;    // 1..31
  friend bool operator==(const Date&, const Date&) = default;
};

// A time of day, optionally with the zone offset it carries
// (Firebird TIME WITH TIME ZONE, SQL Server TIME has none).
struct TimeOfDay {
  int32_t hour = 0;                      // 0..23
  int32_t minute = 0;                    // 0..59
  int32_t second = 0;                    // 0..59
  int32_t nanosecond = 0;                // 0..999999999
  std::optional<int32_t> offsetMinutes;  // east of UTC
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// A date and time without zone (DATETIME2, TIMESTAMP, an Oracle DATE).
// Where a zone must be printed it reads as UTC.
struct DateTime {
  Date date;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t nanosecond = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A date and time as a wall clock in the zone it carries, with that zone's
// offset (DATETIMEOFFSET, TIMESTAMP WITH TIME ZONE). Printed in that zone,
// never converted.
struct DateTimeOffset {
  Date date;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t nanosecond = 0;
  int32_t offsetMinutes = 0;  // east of UTC; 0 prints as "Z"
  friend bool operator==(const DateTimeOffset&, const DateTimeOffset&) = default;
};

// A signed integer narrower than 64 bits, as the client returned it
// (Firebird SHORT and LONG). Only 64-bit integers print as JSON numbers in
// columns of kind "other", "float" and "boolean"; these print as their
// decimal digits there. In "integer" columns both print alike.
struct NarrowInt {
  int64_t value = 0;
  friend bool operator==(const NarrowInt&, const NarrowInt&) = default;
};

// A value of a type the model does not know (SQL_VARIANT contents, intervals,
// ROWIDs, arrays...), carried as the text the adapter made of it.
struct Other {
  std::string value;
  friend bool operator==(const Other&, const Other&) = default;
};

// The value of one cell as the adapter converts it from its client.
// 64-bit integers go in int64_t / uint64_t; narrower signed ones in
// NarrowInt when the client keeps the width apart (else int64_t is fine);
// narrower unsigned ones widen to uint64_t. A 32-bit float stays a float:
// in a "float" column it prints from its 64-bit value
// (0.1f prints 0.10000000149011612).
using NativeValue = std::variant<Null, int64_t, uint64_t, float, double, bool, Text, Bytes, Numeric, Date, TimeOfDay,
                                 DateTime, DateTimeOffset, Other, NarrowInt>;

// What a row scan puts in one column, chosen by the column's plan: columns
// of kind "text" or "decimal" (and not GUIDs) are scanned as a nullable
// string made by ScanText() (sql/values.h); every other column keeps its
// native value.
using ScannedString = std::optional<std::string>;
using Scanned = std::variant<NativeValue, ScannedString>;

// True for the SQL NULL of either holder.
bool IsNull(const NativeValue& v);
bool IsNull(const Scanned& v);

// ---------------------------------------------------------------------------
// Parameter values bound by the adapters, in order, one per placeholder.
//
//   Null           SQL NULL
//   int64_t        a 64-bit integer
//   double         a 64-bit float
//   bool           a boolean
//   Text           text (also exact decimals, sent as text so that the
//                  server converts them exactly)
//   Bytes          binary data
//   Date           SQL Server only: the type date
//   DateTime       SQL Server only: a zone-less date and time, as datetime2
//   DateTimeOffset a date and time with its zone offset (UTC is offset 0)
using ParamValue = std::variant<Null, int64_t, double, bool, Text, Bytes, Date, DateTime, DateTimeOffset>;

// ---------------------------------------------------------------------------
// Error records of the database clients. Adapters put one in their error
// chain (wrapped as deep as they like); the classifier finds it with
// durev::As<T>().

// An error the SQL Server returned, with its error number and its own text.
struct MSSQLError final : ErrorNode {
  MSSQLError(int32_t number, std::string message) : Number(number), Message(std::move(message)) {}
  std::string text() const override { return "mssql: " + Message; }

  int32_t Number;
  std::string Message;
};

// An Oracle error with its numeric code (1017 for ORA-01017).
struct OracleError final : ErrorNode {
  OracleError(int32_t code, std::string message) : Code(code), Message(std::move(message)) {}
  std::string text() const override { return Message; }

  int32_t Code;
  std::string Message;
};

// A Firebird error with its status vector codes (GDS codes) in the order the
// server sent them.
struct FirebirdError final : ErrorNode {
  FirebirdError(std::vector<int64_t> status, std::string message)
      : Status(std::move(status)), Message(std::move(message)) {}
  std::string text() const override { return Message; }

  std::vector<int64_t> Status;
  std::string Message;
};

// A server certificate that was refused during a TLS handshake with a
// database, whatever the client that saw it.
struct TLSCertError final : ErrorNode {
  enum class Reason {
    Verification,      // the chain did not verify
    UnknownAuthority,  // signed by an authority that is not trusted
    HostnameMismatch,  // the names in the certificate do not match the host
  };
  TLSCertError(Reason reason, std::string message) : Why(reason), Message(std::move(message)) {}
  std::string text() const override { return Message; }

  Reason Why;
  std::string Message;
};

}  // namespace durev::sql
