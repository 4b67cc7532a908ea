#pragma once

// Runs a helper program of the system (systemctl, schtasks) and collects
// what it printed.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace durev::platform {

struct CommandResult {
  int exitCode = -1;   // -1 when it ended by a signal
  std::string output;  // standard output and standard error together
};

// Runs argv (argv[0] looked up on PATH) with standard input closed and waits
// at most `limit`; then the program is killed and the call fails. Output is
// kept up to `maxOutput` bytes, the rest read and dropped, so a chatty
// program neither blocks nor grows memory. A program that cannot be started
// is an error; a non-zero exit is a result.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                 size_t maxOutput = 64 * 1024);

}  // namespace durev::platform
