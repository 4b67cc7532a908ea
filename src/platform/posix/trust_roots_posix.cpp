#include "platform/trust_roots.h"

namespace durev::platform {

// OpenSSL's default verify paths are the distribution's bundle.
std::string SystemRootsPEM() { return {}; }

bool CurlNeedsNativeRoots() { return false; }

}  // namespace durev::platform
