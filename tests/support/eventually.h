#pragma once
// Waiting in tests for something another thread does: one helper instead of
// hand-written polling loops and fixed sleeps.

#include <algorithm>
#include <chrono>
#include <thread>

namespace durev::support {

// True as soon as predicate() holds; false when it still does not after
// timeout. Checks often at first, then every 10 ms.
template <class Predicate>
bool eventually(Predicate&& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (predicate()) return true;
    if (Clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace durev::support
