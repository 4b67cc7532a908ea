#pragma once

// The configuration file: the one file an administrator edits. It is read
// strictly (unknown keys, duplicate keys, wrong kinds and malformed YAML are
// errors naming the line), validated, and written back whole with a fixed
// header.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "allowlist/allowlist.h"
#include "base/error.h"
#include "platform/secfile_platform.h"

namespace durev::config {

// Self-update settings.
struct Updates {
  bool Disabled = false;    // the scheduled update run does nothing
  std::string ManifestURL;  // replaces the built-in manifest address

  bool operator==(const Updates&) const = default;
};

struct Config {
  std::string Gateway;   // base address of the gateway, used for pairing
  std::string Proxy;     // proxy for the agent's own connections to the service
  std::string LogLevel;  // "debug", "info", "warn", "error"; empty means info
  config::Updates Updates;
  allowlist::List Allow;

  // Checks the settings and normalises the allowlist rules in place. The
  // gateway check follows the running build (a "dev" build also takes http://).
  Error Validate();
  // The same with the build kind given, for tests and callers that know it.
  Error Validate(bool devBuild);

  bool operator==(const Config&) const = default;
};

// Reads path; a missing file is the empty configuration (not validated).
Result<Config> Load(const std::string& path);
// Strict YAML reading of the first document, then Validate.
Result<Config> Parse(std::string_view bytes);
Result<Config> Parse(std::string_view bytes, bool devBuild);
// Validates a copy, renders it under the header and writes it atomically.
Error Save(const std::string& path, const Config& cfg);
Error Save(const std::string& path, const Config& cfg, bool devBuild);

// How long an edit waits for another process's edit of the same file.
inline constexpr std::chrono::milliseconds kEditLockWait{30000};

// Load, change, Save, with an exclusive lock on LockPath(path) held across
// the whole edit: edits started at once (provisioning scripts run several
// `allow add` in parallel) each see the one before, so none is lost. A lock
// still busy after maxWait is an error wrapping platform::ErrLockBusy; an
// error from change is returned as it is and nothing is written.
Error Update(const std::string& path, const std::function<Error(Config&)>& change,
             std::chrono::milliseconds maxWait = kEditLockWait);
// The lock file beside the configuration: path + ".lock".
std::string LockPath(const std::string& path);

// The text Save writes: header plus the block-style rendering. cfg must be
// validated already.
Result<std::string> Render(const Config& cfg);

// The four lines every saved file starts with.
extern const std::string_view kHeader;

// Replaces path whole: a temporary file next to it (created owner-only),
// written, flushed, given its final mode, moved over the target, then the
// folder flushed. The final mode is mode, narrowed to the existing file's
// mode when that is stricter (a file an administrator made 0600 stays so).
// Creates no folder. A failure leaves the old file (or none) and no
// temporary file; a success also removes the temporaries that killed writes
// of the same file left behind.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// True when err (or what it wraps) is an access refusal by the system:
// something an administrator could do.
inline bool IsPermission(const Error& err) { return platform::IsPermission(err); }

// Reads a whole file; a missing file wraps ErrNotExist.
Result<std::string> ReadFile(const std::string& path);

}  // namespace durev::config
