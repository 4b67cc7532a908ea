#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace durev {

// Standard alphabet with '=' padding (stored key seeds, binary bodies).
std::string Base64Std(std::string_view bytes);
Result<std::string> Base64StdDecode(std::string_view text);
// URL-safe alphabet without padding (public keys and signatures on the wire).
std::string Base64URL(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace durev
