#include <gtest/gtest.h>

#include "base/time.h"

namespace durev {
namespace {

TEST(Time, RFC3339NanoDropsTrailingZeros) {
  struct Case {
    int64_t sec, nsec;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1767323045, 500000000, "2026-01-02T03:04:05.5Z"},
      {1767323045, 123456789, "2026-01-02T03:04:05.123456789Z"},
      {1767323045, 1000, "2026-01-02T03:04:05.000001Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(c.sec, c.nsec)), c.want);
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.IsZero());
}

TEST(Time, ParseRoundTripsAndAppliesOffsets) {
  for (const char* s : {"0001-01-01T00:00:00Z", "2026-01-02T03:04:05.123456789Z", "1999-12-31T23:59:59.5Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
  auto t = ParseRFC3339("2026-01-02T00:30:00-03:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-01-02T03:30:00Z");
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  for (const char* bad : {"", "2026-01-02", "2026-02-30T00:00:00Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z",
                          "2026-01-02T03:04:05Zx", "2025-02-29T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
}

TEST(Time, SubAndAdd) {
  Time a = Time::FromUnix(100, 5);
  Time b = a.Add(std::chrono::hours(24 * 90));
  EXPECT_EQ(b.Sub(a), std::chrono::hours(24 * 90));
  EXPECT_LT(a, b);
  EXPECT_EQ(a.Add(Duration(-10)).Nanos(), 999999995);
}

TEST(Time, ToSystemSaturatesOutsideTheClockRange) {
  using Sys = std::chrono::system_clock;
  const Time t = Time::FromUnix(1767323045, 123456789);
  EXPECT_EQ(Time::FromSystem(t.ToSystem()), t);
  // The zero time is far before what a nanosecond system clock can hold.
  EXPECT_EQ(Time{}.ToSystem(), Sys::time_point::min());
  EXPECT_EQ(Time::FromUnix(int64_t{1} << 40).ToSystem(), Sys::time_point::max());
}

TEST(Time, GoDurationText) {
  using namespace std::chrono_literals;
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{0ns, "0s"},  {6min, "6m0s"},   {1500ms, "1.5s"},  {150ms, "150ms"}, {1h + 2min + 3s, "1h2m3s"},
               {-2s, "-2s"}, {999ns, "999ns"}, {1500ns, "1.5µs"}, {60s, "1m0s"},    {36h, "36h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace durev
