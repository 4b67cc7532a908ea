#pragma once

// Unicode-aware text helpers with the semantics the rule files were written
// against: white space is Unicode White_Space, case mappings are the simple
// (one code point to one code point) mappings, and invalid UTF-8 bytes turn
// into U+FFFD when a text is case-mapped.

#include <string>
#include <string_view>

namespace durev::allowlist::text {

std::string_view TrimSpace(std::string_view s);
bool IsSpace(char32_t r);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under simple case folding. Bytes that are not UTF-8 must match
// exactly, so two different invalid sequences never compare equal.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace durev::allowlist::text
