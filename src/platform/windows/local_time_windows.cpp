#include <chrono>
#include <ctime>

#include "platform/local_time.h"

namespace durev::platform {
namespace {

// Seconds since 1970 of calendar fields read as UTC. The C runtime's
// _mkgmtime refuses anything before 1970, which a zone west of UTC reaches
// at the epoch itself.
int64_t fieldsAsUTC(const std::tm& tm) {
  using namespace std::chrono;
  const sys_days date =
      year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) / day(static_cast<unsigned>(tm.tm_mday));
  return date.time_since_epoch().count() * int64_t{86400} + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::tm fieldsOf(int64_t sec) {
  using namespace std::chrono;
  const sys_seconds at{seconds(sec)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(at - day);
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(weekday(day).c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days(ymd.year() / January / 1)).count());
  return tm;
}

}  // namespace

LocalTime ToLocalTime(int64_t unixSec) {
  auto tt = static_cast<std::time_t>(unixSec);
  LocalTime out;
  if (localtime_s(&out.tm, &tt) == 0) {
    // The local fields read as if they were UTC, minus the instant: the
    // offset, daylight saving included.
    out.offsetSec = static_cast<int>(fieldsAsUTC(out.tm) - unixSec);
    return out;
  }
  // Outside what the C runtime converts (before 1970 or past 3000): the
  // zone's standard offset.
  _tzset();
  out.offsetSec = static_cast<int>(-_timezone);  // _timezone: seconds west of UTC
  out.tm = fieldsOf(unixSec + out.offsetSec);
  return out;
}

}  // namespace durev::platform
