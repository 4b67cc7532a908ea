#pragma once

#include <map>
#include <string>
#include <vector>

namespace durev::testsupport {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, feeding `input` on standard input, and
// collects both output streams. `env` entries are set (an empty value
// unsets the variable) on top of the current environment.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& input = "");

}  // namespace durev::testsupport
