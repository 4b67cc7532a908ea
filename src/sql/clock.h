#pragma once

// Time for the SQL executor's pool rules (reaping, retirement, idle
// connections), injected so tests can move it by hand.

#include <chrono>
#include <functional>
#include <memory>

#include "base/time.h"

namespace durev::sql {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Runs fn once, on a thread of the clock's and without any of the
  // caller's locks, once d has passed. Timers still pending when the clock
  // is destroyed run at once then, so what they close is never left open.
  virtual void after(Duration d, std::function<void()> fn) = 0;
};

// The steady clock, with one owned thread for its timers.
std::shared_ptr<Clock> NewSystemClock();

}  // namespace durev::sql
