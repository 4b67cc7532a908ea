#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace durev {

// Go's %q for a text: double quotes, \\ \" \n \t \r escapes, \xNN for bytes
// that are not UTF-8, \uNNNN / \UNNNNNNNN for characters that are not printable.
std::string Quote(std::string_view s);
// Go's %q for a single character: 'x'.
std::string QuoteRune(char32_t r);

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// An invalid or truncated sequence yields U+FFFD and advances one byte.
char32_t DecodeUTF8(std::string_view s, size_t& i);
void AppendUTF8(std::string& out, char32_t r);
std::u32string ToUTF32(std::string_view s);
std::string ToUTF8(std::u32string_view s);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string_view TrimSpaceASCII(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Go's strconv.Atoi: optional sign, decimal digits, 64-bit range; nullopt
// for anything else.
std::optional<int64_t> ParseInt64(std::string_view s);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace durev
