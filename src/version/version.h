#pragma once

#include <string_view>

namespace durev::version {

// The agent's version string; "dev" marks a development build.
std::string_view Version();
// The 40-hex commit id the build was made from.
std::string_view Revision();
// "durev-iziru/" + version, sent as User-Agent and as the client program name.
std::string_view UserAgent();
bool IsDev();

inline constexpr int kContractVersion = 1;

}  // namespace durev::version
