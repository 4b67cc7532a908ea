#include "platform/trust_roots.h"

namespace durev::platform {

// OpenSSL's default verify paths are the distribution's bundle.
std::string SystemRootsPEM() { return {}; }

}  // namespace durev::platform
