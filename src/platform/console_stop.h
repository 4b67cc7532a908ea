#pragma once

// The stop request of a foreground run: SIGINT or SIGTERM on POSIX; on
// Windows the console's Ctrl+C, Ctrl+Break, close, logoff and shutdown
// events. (A run under the service manager gets its stop from the service
// instead.)

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace durev::platform {

// While it lives, every stop request cancels through the canceller given to
// start(); requests that come while the run is already stopping change
// nothing. One at a time per process.
class ConsoleStop {
 public:
  ConsoleStop();
  ~ConsoleStop();
  ConsoleStop(const ConsoleStop&) = delete;
  ConsoleStop& operator=(const ConsoleStop&) = delete;

  // Call before the run starts any thread.
  [[nodiscard]] Error start(Canceller cancel);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace durev::platform
