#include "sqlguard/unicode.h"

#include <unicode/uchar.h>

#include "base/strings.h"

namespace durev::sqlguard {

// u_isalpha is exactly general category L (u_isUAlphabetic would also take
// marks and letter numbers); u_isdigit is exactly Nd.
bool isLetterSlow(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }
bool isDigitSlow(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }
bool isSpaceSlow(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
char32_t toUpperSlow(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }

void appendUpper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(toUpper(c));
    return;
  }
  append_utf8(out, toUpperSlow(c));
}

}  // namespace durev::sqlguard
