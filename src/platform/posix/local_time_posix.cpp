/*
 * Splits unix seconds into local calendar fields; tm_gmtoff gives the UTC offset in seconds.
 */
#include <ctime>

#include "platform/local_time.h"

namespace durev::platform {

LocalTime ToLocalTime(int64_t unixSec) {
  auto tt = static_cast<std::time_t>(unixSec);
  LocalTime out;
  localtime_r(&tt, &out.tm);
  out.offsetSec = static_cast<int>(out.tm.tm_gmtoff);
  return out;
}

}  // namespace durev::platform
