#pragma once

#include "platform/wide_text.h"

namespace durev::platform {

// Starts Winsock once for the process, before the first socket or lookup.
void startWinsock();

}  // namespace durev::platform
