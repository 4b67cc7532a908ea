#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/core_dumps.h"

namespace durev::platform {

// Windows writes a dump of a crashed process only through Windows Error
// Reporting; without the fault dialog, and with no LocalDumps configured by
// an administrator, nothing of this process's memory is written.
Error DisableCoreDumps() {
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return {};
}

}  // namespace durev::platform
