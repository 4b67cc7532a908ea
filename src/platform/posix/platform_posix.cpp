/*
 * Answers the Linux side of the platform questions: process setup, arguments, executable path,
 * host and system names, and default locations.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace durev::platform {

Result<bool> IsServiceStart() { return false; }

// Writes to a closed peer then fail with EPIPE instead of ending the process.
void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New(ec.message());
  auto real = std::filesystem::canonical(p, ec);
  // When canonical fails, the link's own text is still returned.
  return ec ? p.string() : real.string();
}

int64_t ProcessID() { return static_cast<int64_t>(::getpid()); }

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so a truncated name still ends in a
  // terminator.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string OSName() { return "linux"; }

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u {};
  // Architectures not named above report the kernel's machine string.
  if (uname(&u) == 0) return u.machine;
  return "unknown";
#endif
}

std::string DefaultConfigFile() { return "/etc/zirod-agent/config.yaml"; }
std::string DefaultDataDir() { return "/var/lib/zirod-agent/data"; }

}  // namespace durev::platform
