/*
 * Handles time as whole seconds plus nanoseconds since the Unix epoch, with the nanoseconds kept
 * in [0, 1e9). FromUnix is the normalising constructor that FromSystem, Add and ParseRFC3339 all
 * go through. DaysFromCivil and CivilFromDays map Gregorian dates to day counts and back, for any
 * year. format shifts the seconds by an offset, splits them into a day and a time of day, and
 * writes RFC 3339. Local forms take the offset or the broken-down time from platform::ToLocalTime,
 * and FormatDuration writes durations in Go's style.
 */
#include "base/time.h"

#include "base/strings.h"
#include "platform/local_time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace durev {

// Counts years from March so the leap day falls last, and groups them in 400-year eras of 146097
// days; e.g. 2000-03-01 gives era 5, doe 0 and returns 11017.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year.
  y -= m <= 2;
  // Floors the division, so negative years land in the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // 153/5 follows the 31/30 pattern of month lengths from March; m=3, d=1 gives 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant offset makes 1970-01-01 return 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Corrects for the leap days at 4, 100 and 400 year marks to get the year of the era, 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0 is March; mp 10 and 11 are January and February, which then move into the next year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Carries whole seconds out of nsec; e.g. sec=5, nsec=-1 ends as sec=4, nsec=999999999.
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

// Since nsec_ is never negative this floors: sec=-1 with half a second gives -500.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

std::chrono::system_clock::time_point Time::ToSystem() const {
  using Sys = std::chrono::system_clock;
  // The zero time (year 1) and far futures do not fit a nanosecond clock.
  constexpr auto kMaxSec = std::chrono::duration_cast<std::chrono::seconds>(Sys::duration::max()).count() - 1;
  // Saturates at the clock's limits instead of overflowing.
  if (sec_ < -kMaxSec) return Sys::time_point::min();
  if (sec_ > kMaxSec) return Sys::time_point::max();
  return Sys::time_point(
      std::chrono::duration_cast<Sys::duration>(std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  // The remainder may be negative; FromUnix borrows a second for it: nsec_ 100 plus -200ns gives
  // nsec 999999900, one second earlier.
  return FromUnix(sec_ + n / 1000000000, nsec_ + n % 1000000000);
}

Duration Time::Sub(Time other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // A 128-bit difference cannot overflow; the result then saturates at int64 nanoseconds, about
  // 292 years.
  __extension__ typedef __int128 Int128;
  Int128 ns = (static_cast<Int128>(sec_) - other.sec_) * 1000000000 + (nsec_ - other.nsec_);
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

namespace {

std::string format(Time t, int offsetSec) {
  int64_t s = t.UnixSec() + offsetSec;
  // Floor division keeps rem in [0, 86400): s=-1 gives day -1, rem 86399, shown as
  // 1969-12-31T23:59:59.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, mo, d, rem / 3600, rem / 60 % 60, rem % 60);
  // Trailing zeros are trimmed, so 500000000 ns prints as ".5"; a zero fraction is omitted.
  if (t.Nanos() != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offsetSec == 0) {
    out += 'Z';
  } else {
    char sign = offsetSec < 0 ? '-' : '+';
    int off = offsetSec < 0 ? -offsetSec : offsetSec;
    // Seconds of the offset are dropped; -10800 prints as "-03:00".
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

int localOffset(Time t) { return platform::ToLocalTime(t.UnixSec()).offsetSec; }

bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  // Reads a field of exactly n ASCII digits at pos; false when the text is too short or holds a
  // non-digit.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return format(t, 0); }

std::string FormatRFC3339NanoLocal(Time t) { return format(t, localOffset(t)); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::New("data inválida " + Quote(s)); };
  int64_t y, mo, d, h, mi, se;
  // digits(0, 4) checks its own length first, and the size test then covers every index up to 19;
  // "YYYY-MM-DDTHH:MM:SSZ" is the shortest valid form, at 20 characters.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  // February allows 29 here; the leap year test below rejects it in other years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    // Any number of digits is accepted, but only the first nine count; ".123" gives 123000000.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nsec += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // Subtracting the offset turns local time into UTC: T10:00:00+02:00 becomes 08:00 UTC.
    offset = static_cast<int>(oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Anything after the zone is rejected.
  if (i != s.size()) return bad();
  int64_t sec =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time::FromUnix(sec, nsec);
}

std::string FormatLocalDateTime(Time t) {
  const std::tm tm = platform::ToLocalTime(t.UnixSec()).tm;
  // Day, month, year order; tm_mon counts from 0 and tm_year from 1900.
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatDuration(Duration dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Writing the magnitude as -(d+1)+1 lets INT64_MIN's 2^63 fit in uint64 without negating an
  // int64.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  auto frac = [](uint64_t v, int prec) {
    // v has prec fractional digits; print integer part and trimmed fraction.
    uint64_t pow = 1;
    for (int i = 0; i < prec; i++) pow *= 10;
    std::string s = std::to_string(v / pow);
    uint64_t f = v % pow;
    if (f) {
      std::string fs = fmt::format("{:0{}d}", f, prec);
      while (fs.back() == '0') fs.pop_back();
      s += '.' + fs;
    }
    return s;
  };
  // Below a second one unit is used: 1500000 gives frac(1500000, 6), which is "1.5ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = frac(u, 3) + "µs";
    else
      out = frac(u, 6) + "ms";
  } else {
    // From a second on, the seconds keep their fraction and whole minutes and hours are prefixed:
    // 3661.5s gives "1h1m1.5s", and 60s gives "1m0s".
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = frac(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      // Hours are not split into days.
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace durev
