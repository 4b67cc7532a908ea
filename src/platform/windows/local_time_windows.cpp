#include <ctime>

#include "platform/local_time.h"

namespace durev::platform {

LocalTime ToLocalTime(int64_t unixSec) {
  auto tt = static_cast<std::time_t>(unixSec);
  LocalTime out;
  if (localtime_s(&out.tm, &tt) != 0) {
    // Outside what the C runtime can convert: UTC.
    gmtime_s(&out.tm, &tt);
    return out;
  }
  // The local fields read as if they were UTC, minus the instant: the offset,
  // daylight saving included.
  std::tm copy = out.tm;
  out.offsetSec = static_cast<int>(_mkgmtime(&copy) - tt);
  return out;
}

}  // namespace durev::platform
