#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>

#include "platform/core_dumps.h"
#include "platform/secfile_platform.h"

namespace durev::platform {

Error DisableCoreDumps() {
  // Both: a core pattern that pipes to a helper ignores the size limit,
  // but no dump at all is made of a process that is not dumpable.
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return SysError("setrlimit", "RLIMIT_CORE", errno);
#ifdef __linux__
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return SysError("prctl", "PR_SET_DUMPABLE", errno);
#endif
  return {};
}

}  // namespace durev::platform
