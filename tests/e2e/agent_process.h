#pragma once
// The real agent executable as a child process: started with its own
// environment, its standard error in a file, stopped by a signal.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace durev::e2e {

class ChildProcess {
 public:
  // argv[0] is the executable's path. env entries are set on top of the
  // current environment (an empty value unsets the variable). Standard
  // output and error go to the two files (appended).
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& outFile, const std::string& errFile);
  // Kills the process if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // The exit code (or 128 + the signal) once it ended within timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Reads a whole file ("" when missing).
std::string ReadAll(const std::string& path);

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long ResidentKiB(pid_t pid);

}  // namespace durev::e2e
