#pragma once

// Protected folders, owner checks and atomic writes of private files.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace durev::secfile {

// The data folder (credential, status): created if needed and protected for
// the service and administrators only, again on every call.
Error EnsureDir(const std::string& dir);
// The configuration folder: administrators write, everyone reads. Refuses a
// link or a folder owned by someone untrusted.
Error EnsureConfigDir(const std::string& dir);
// The update staging folder: administrators only, with the same refusals.
Error EnsureAdminDir(const std::string& dir);

// Replaces path whole with data, readable by its owner only: a temporary
// file beside it, flushed and renamed over the target. After a failure the
// target is as it was and no temporary file is left.
Error WritePrivate(const std::string& path, std::string_view data);

// Start-up check of the configuration and data locations: the owner must be
// an administrator, the service account or the current user. A path that
// does not exist passes.
Error CheckOwner(const std::string& path);

// The SID Windows gives the virtual account "NT SERVICE\<name>".
std::string ServiceSID(std::string_view name);

// Refuses links, junctions and anything but a plain folder.
Error checkPlainDir(const std::string& dir);
// The folder's owner must be an administrator or the current user.
Error checkAdminOwner(const std::string& dir);

// Steps of WritePrivate, for the fault hook below.
enum class WriteStep { kCreate, kRestrict, kWrite, kSync, kClose, kRename };
// Test seam: while set, the hook runs before each step of WritePrivate and a
// non-empty Error it returns stands in for that step's system error. Pass
// nullptr to clear it.
using WriteFaultHook = std::function<Error(WriteStep step, const std::string& file)>;
void SetWriteFaultHookForTest(WriteFaultHook hook);

}  // namespace durev::secfile
