#pragma once

// Local calendar time, for the times the agent shows to people and writes in
// its log. Kept apart from the rest of platform/ because base itself needs it
// (this part depends on nothing).

#include <cstdint>
#include <ctime>

namespace durev::platform {

struct LocalTime {
  std::tm tm{};       // the local calendar fields
  int offsetSec = 0;  // local time minus UTC at that instant, in seconds
};

// The local time zone's reading of a Unix time (seconds).
LocalTime ToLocalTime(int64_t unixSec);

}  // namespace durev::platform
