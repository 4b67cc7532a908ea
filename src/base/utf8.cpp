#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace durev {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Length of the valid sequence that starts at p (whose first byte is not
// ASCII), or 0 when it is not valid. The second byte's range depends on the
// first: that is where overlongs, surrogates and values past U+10FFFF are
// refused.
inline size_t sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const size_t left = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;  // continuation byte, C0, C1, F5..FF
}

}  // namespace

size_t ValidUTF8Prefix(std::string_view s) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* const end = p + s.size();
  while (p < end) {
    // Two words per round: most texts are long runs of ASCII.
    while (end - p >= 16 && ((load64(p) | load64(p + 8)) & kHighBits) == 0) p += 16;
    if (end - p >= 8 && (load64(p) & kHighBits) == 0) p += 8;
    while (p < end && *p < 0x80) {
      ++p;
      if (((p - begin) & 7) == 0) break;  // back to whole words
    }
    while (p < end && *p >= 0x80) {
      const size_t n = sequence(p, end);
      if (n == 0) return static_cast<size_t>(p - begin);
      p += n;
    }
  }
  return s.size();
}

bool ValidUTF8(std::string_view s) { return ValidUTF8Prefix(s) == s.size(); }

}  // namespace durev
