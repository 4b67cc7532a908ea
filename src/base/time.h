#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace durev {

using Duration = std::chrono::nanoseconds;

// A wall-clock instant with nanoseconds, able to hold the zero time
// 0001-01-01T00:00:00Z that files use for "never" (beyond system_clock's
// nanosecond range). A default-constructed Time is that zero time.
class Time {
 public:
  Time() = default;
  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMilli() const;
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(Duration d) const;
  // this - other, saturated to the int64 nanosecond range.
  Duration Sub(Time other) const;

  // NOLINTNEXTLINE(modernize-use-nullptr): a false report on the defaulted comparison
  auto operator<=>(const Time&) const = default;
  bool operator==(const Time&) const = default;

  // Seconds of 0001-01-01T00:00:00Z since the Unix epoch.
  static constexpr int64_t kZeroSec = -62135596800;

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped,
// no fraction when it is zero: 2026-01-02T03:04:05.5Z.
std::string FormatRFC3339Nano(Time t);
// The same with the local zone's offset (+hh:mm, or Z when it is UTC).
std::string FormatRFC3339NanoLocal(Time t);
// Accepts any RFC 3339 text (fraction optional, Z or ±hh:mm).
Result<Time> ParseRFC3339(std::string_view text);

// Local time for people: 02/01/2006 15:04:05.
std::string FormatLocalDateTime(Time t);

// Go's duration text: "1h2m3.5s", "6m0s", "150ms", "0s".
std::string FormatDuration(Duration d);

// Civil date helpers (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace durev
