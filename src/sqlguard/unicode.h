#pragma once

#include <cstddef>

// Character classes as the guard reads them: letter is general category L,
// decimal digit is Nd, white space is the White_Space property, and upper
// case is the simple (one code point to one code point) mapping. ASCII is
// answered inline; everything else goes to ICU.
namespace durev::sqlguard {

bool isLetterSlow(char32_t c);
bool isDigitSlow(char32_t c);
bool isSpaceSlow(char32_t c);
char32_t toUpperSlow(char32_t c);

inline bool isLetter(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return isLetterSlow(c);
}

inline bool isDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return isDigitSlow(c);
}

inline bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return isSpaceSlow(c);
}

inline char32_t toUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
  return toUpperSlow(c);
}

// Writes c upper-cased as UTF-8 (at most 4 bytes) and returns the length.
size_t putUpper(char* dst, char32_t c);

}  // namespace durev::sqlguard
