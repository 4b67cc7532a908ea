#pragma once

#include "base/error.h"

namespace durev::platform {

// Keeps this process's memory (the agent key, the proxy password) out of
// crash dumps from now on: on Linux the process is made not dumpable
// (prctl PR_SET_DUMPABLE 0, which also keeps other users' debuggers out)
// and its core size limit, soft and hard, set to 0; on Windows the crash
// dialog and the error reporting dump are switched off for it. Call it
// before any secret is read.
Error DisableCoreDumps();

}  // namespace durev::platform
