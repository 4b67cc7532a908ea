/*
 * Answers the non-ASCII half of the guard's character classes through ICU, and writes an
 * upper-cased code point as UTF-8 into room the caller has made, which must hold at least 4 bytes.
 */
#include "sqlguard/unicode.h"

#include <unicode/uchar.h>

namespace durev::sqlguard {

// u_isalpha is exactly general category L (u_isUAlphabetic would also take
// marks and letter numbers); u_isdigit is exactly Nd.
bool isLetterSlow(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }
bool isDigitSlow(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }
bool isSpaceSlow(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
char32_t toUpperSlow(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }

size_t putUpper(char* dst, char32_t c) {
  c = toUpper(c);
  // Anything the mapping leaves outside Unicode or on a surrogate becomes U+FFFD, so the bytes
  // written are always well-formed UTF-8. For example, U+00E9 upper-cases to U+00C9, below 0x800,
  // giving the two bytes 0xC3 0x89.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    dst[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    dst[0] = static_cast<char>(0xC0 | (c >> 6));
    dst[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    dst[0] = static_cast<char>(0xE0 | (c >> 12));
    dst[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    dst[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  dst[0] = static_cast<char>(0xF0 | (c >> 18));
  dst[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  dst[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  dst[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace durev::sqlguard
