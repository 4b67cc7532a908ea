/*
 * Unicode helpers for UTF-8 strings that decode one code point at a time with DecodeUTF8 and
 * re-encode with AppendUTF8. Trimming and case-insensitive comparison go through next(), which
 * separates a real U+FFFD from a byte that is not valid UTF-8. Case mapping uses an ASCII fast
 * path and otherwise maps each code point through ICU's simple mappings.
 */
#include "allowlist/text.h"

#include <unicode/uchar.h>

#include "base/strings.h"

namespace durev::allowlist::text {
namespace {

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Decodes one character; invalid marks a byte that is not part of a valid
// UTF-8 sequence (decode_utf8 reports it as U+FFFD with one byte consumed).
char32_t next(std::string_view s, size_t& i, bool& invalid) {
  size_t start = i;
  char32_t r = DecodeUTF8(s, i);
  // A real U+FFFD in the input takes three bytes, so only a one-byte advance marks an invalid
  // byte.
  invalid = r == 0xFFFD && i - start == 1;
  return r;
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = DecodeUTF8(s, i);
    AppendUTF8(out, f(r));
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    bool invalid = false;
    char32_t r = next(s, j, invalid);
    // An invalid byte stops the trim, so it is never removed as if it were space.
    if (invalid || !IsSpace(r)) break;
    i = j;
  }
  s.remove_prefix(i);
  // From the right: find the end of the last character that is not space.
  size_t end = 0;
  size_t k = 0;
  // The scan goes forward, and end moves past each non-space or invalid character, so trailing
  // space is cut; for "a b  " end becomes 3.
  while (k < s.size()) {
    bool invalid = false;
    char32_t r = next(s, k, invalid);
    if (invalid || !IsSpace(r)) end = k;
  }
  return s.substr(0, end);
}

std::string ToLower(std::string_view s) {
  // ASCII input skips decoding; ICU's simple mappings agree with ASCII case mapping on those
  // bytes.
  if (isASCII(s)) return ToLowerASCII(s);
  return mapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

std::string ToUpper(std::string_view s) {
  if (isASCII(s)) return ToUpperASCII(s);
  return mapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t si = i, sj = j;
    bool ia = false, ib = false;
    char32_t ra = next(a, i, ia);
    char32_t rb = next(b, j, ib);
    // When either side has an invalid byte, the raw byte spans are compared, so such a byte
    // matches only the same byte and never a literal U+FFFD.
    if (ia || ib) {
      if (a.substr(si, i - si) != b.substr(sj, j - sj)) return false;
      continue;
    }
    if (ra == rb) continue;
    // This is simple case folding, so the Kelvin sign U+212A and 'K' both fold to 'k' and compare
    // equal.
    if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // If one side still has characters left, the strings differ in length; "ab" against "a" gives
  // false.
  return i == a.size() && j == b.size();
}

}  // namespace durev::allowlist::text
