#pragma once

// UTF-8 (the agent's text) to and from UTF-16 (the Windows API's), for the
// Windows implementations of every component.

#include <string>
#include <string_view>

namespace durev::platform {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);

}  // namespace durev::platform
