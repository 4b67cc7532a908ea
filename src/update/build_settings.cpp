#include "update/update.h"

namespace durev::update {

std::string_view updatePublicKeys() { return DUREV_UPDATE_PUBLIC_KEYS; }
std::string_view defaultManifestURL() { return DUREV_MANIFEST_URL; }

}  // namespace durev::update
