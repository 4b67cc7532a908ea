#pragma once

// Everything that touches the operating system directly, one small group of
// functions per concern. posix/ and windows/ implement it; CMake picks one.

#include <cstdint>
#include <string>
#include <vector>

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

// The program's arguments in UTF-8. POSIX hands them over as they are;
// Windows gives main() the ANSI code page's form, so they are read again
// from the wide command line.
std::vector<std::string> Arguments(int argc, char** argv);

// The full path of this program's executable file (links resolved on
// POSIX); the error is the system's.
Result<std::string> ExecutablePath();

// This process's id.
int64_t ProcessID();

// The machine's host name; empty when unknown.
std::string HostName();

// Names for hello/pairing: "linux"/"windows", "amd64"/"arm64"/...
std::string OSName();
std::string ArchName();

// Default locations of the configuration file and the data folder.
std::string DefaultConfigFile();
std::string DefaultDataDir();

}  // namespace durev::platform
