#pragma once

// Everything that touches the operating system directly, one small group of
// functions per concern. posix/ and windows/ implement it; CMake picks one.

#include <string>

#include "base/error.h"

namespace durev::platform {

// Which system this build is for, for the rules that differ as plain data
// (path separators, ...) and are tested on both.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// True when the service manager started this process. On Linux the systemd
// unit runs `durev-iziru run` explicitly, so this is never true there.
Result<bool> IsServiceStart();

// Process-wide settings made once at start: on POSIX a write to a peer that
// has gone must fail with EPIPE instead of killing the agent.
void PrepareProcess();

// The machine's host name; empty when unknown.
std::string HostName();

// Names for hello/pairing: "linux"/"windows", "amd64"/"arm64"/...
std::string OSName();
std::string ArchName();

// Default locations of the configuration file and the data folder.
std::string DefaultConfigFile();
std::string DefaultDataDir();

}  // namespace durev::platform
