#pragma once

// The two roots of an installation (configuration file, data folder) and
// the fixed places derived from the data folder. Pure path arithmetic:
// nothing here touches the file system and nothing fails.

#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace durev::paths {

struct Paths {
  std::string ConfigFile;
  std::string DataDir;

  std::string CredentialFile() const;
  std::string StatusFile() const;
  std::string LogDir() const;
  // A sibling of the data folder (".../data" -> ".../data-update"), so it
  // can be protected apart from the folder the service writes in.
  std::string UpdateDir() const;

  bool operator==(const Paths&) const = default;
};

// Each root is the first non-empty of: the flag, its environment variable
// (ZIROD_AGENT_CONFIG / ZIROD_AGENT_DATA), the system default; then cleaned
// lexically. Relative paths stay relative.
Paths Resolve(std::string_view configFlag, std::string_view dataFlag);

inline constexpr std::string_view kConfigEnv = "ZIROD_AGENT_CONFIG";
inline constexpr std::string_view kDataEnv = "ZIROD_AGENT_DATA";

// The path rules of both systems are plain functions, so each is tested
// wherever the build runs.
enum class Flavor { Posix, Windows };
inline constexpr Flavor kNative = platform::kWindows ? Flavor::Windows : Flavor::Posix;

// Reads an environment variable; "" when unset.
using Getenv = std::function<std::string(std::string_view name)>;
std::string systemGetenv(std::string_view name);

// Lexical cleaning like Go's path/filepath.Clean: repeated separators
// collapsed, "." removed, ".." resolved against the element before it,
// trailing separators removed, "." for an empty result. On Windows "/" is a
// separator too, the result uses "\" and volume names (C:, \\host\share)
// are kept.
std::string cleanPosix(std::string_view path);
std::string cleanWindows(std::string_view path);
// Joins two elements with the separator and cleans the result ("" when
// both are empty). On Windows "C:" + "x" stays drive-relative: "C:x".
std::string joinPosix(std::string_view a, std::string_view b);
std::string joinWindows(std::string_view a, std::string_view b);
std::string clean(Flavor f, std::string_view path);
std::string join(Flavor f, std::string_view a, std::string_view b);
// Everything but the last element, cleaned; and the last element.
std::string dir(Flavor f, std::string_view path);
std::string base(Flavor f, std::string_view path);

std::string credentialFile(Flavor f, std::string_view dataDir);
std::string statusFile(Flavor f, std::string_view dataDir);
std::string logDir(Flavor f, std::string_view dataDir);
std::string updateDir(Flavor f, std::string_view dataDir);

// %ProgramData%\ZirodAgent\config.yaml and ...\data; C:\ProgramData when
// the variable is unset or empty.
std::string defaultConfigFileWindows(const Getenv& getenv);
std::string defaultDataDirWindows(const Getenv& getenv);

// Resolve with everything it depends on passed in.
Paths resolve(Flavor f, std::string_view configFlag, std::string_view dataFlag, const Getenv& getenv,
              std::string_view defaultConfig, std::string_view defaultData);

}  // namespace durev::paths
