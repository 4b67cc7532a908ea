#pragma once

#include <cstddef>
#include <string_view>

namespace durev {

// True when s is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut at the end. Runs of ASCII are checked a
// machine word at a time, so a large text costs about a memory scan.
bool ValidUTF8(std::string_view s);

// Length of the longest prefix of s made of whole, valid UTF-8 sequences.
// Equal to s.size() exactly when ValidUTF8(s).
size_t ValidUTF8Prefix(std::string_view s);

}  // namespace durev
