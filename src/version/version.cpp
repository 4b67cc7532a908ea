#include "version/version.h"

#include <string>

#include "version/stamp.h"

namespace durev::version {

std::string_view Version() { return DUREV_VERSION; }
std::string_view Revision() { return DUREV_REVISION; }
std::string_view UserAgent() {
  static const std::string kUserAgent = std::string("durev-iziru/") + DUREV_VERSION;
  return kUserAgent;
}
bool IsDev() { return Version() == "dev"; }

}  // namespace durev::version
