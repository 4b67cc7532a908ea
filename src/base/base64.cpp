/*
 * Encodes and decodes base64 in the standard alphabet with '=' padding and in the URL-safe
 * alphabet without it. The encoder packs three bytes into 24 bits and writes four 6-bit indices.
 * The decoder builds a reverse table once per alphabet and strips CR and LF. It then adds 6 bits
 * per character to an accumulator and writes a byte whenever 8 bits are ready. Checks after the
 * loop reject bad lengths, leftover bits that are not zero, and wrong padding.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace durev {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  // Each group of three bytes, or a partial group, becomes four characters. This is exact for
  // padded output and an upper bound when unpadded.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  // One leftover byte gives two characters and two give three; "ab" encodes to three characters,
  // plus one '=' when padded.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int8_t, 256> table(const char* alpha) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  // All other bytes stay -1, so '=' is outside the alphabet and is rejected wherever it appears in
  // the data part.
  for (int k = 0; k < 64; k++) t[static_cast<unsigned char>(alpha[k])] = static_cast<int8_t>(k);
  return t;
}

// Strict decoding: the alphabet only (CR/LF skipped, as the usual decoders
// do), padding exactly as the form requires, and no stray bits in the last
// character.
Result<std::string> decode(std::string_view in, const char* alpha, bool pad) {
  static const auto kStdT = table(kStd);
  static const auto kURLT = table(kURL);
  // The pointers are compared, so only the kStd array itself selects the standard table; any other
  // pointer gets the URL table.
  const auto& t = alpha == kStd ? kStdT : kURLT;
  std::string clean;
  clean.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') clean += c;
  auto bad = [] { return Error::New("base64 inválido"); };
  size_t n = clean.size();
  size_t pads = 0;
  if (pad) {
    if (n % 4 != 0) return bad();
    while (pads < 2 && n > pads && clean[n - 1 - pads] == '=') pads++;
  } else if (n % 4 == 1) {
    return bad();
  }
  size_t data = n - pads;
  std::string out;
  out.reserve(data * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < data; k++) {
    // The table holds -1 for a byte outside the alphabet.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse)
    int v = t[static_cast<unsigned char>(clean[k])];
    if (v < 0) return bad();
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // The accumulator keeps shifting left, but only its low bits are read, and unsigned overflow
    // just drops the high ones.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A single leftover character carries only 6 bits, too few for a byte.
  if (bits >= 6) return bad();
  // The unused low bits must be zero. "QQ==" decodes to "A" with four zero bits left over; "QR=="
  // leaves 0001 and is rejected.
  if ((acc & ((1u << bits) - 1)) != 0) return bad();
  // Padding must exactly fill the last group of four: 2 data characters need 2 '=', 3 need 1, and
  // a multiple of 4 needs none.
  if (pad && pads != (4 - data % 4) % 4) return bad();
  return out;
}

}  // namespace

std::string Base64Std(std::string_view bytes) { return encode(bytes, kStd, true); }
Result<std::string> Base64StdDecode(std::string_view text) { return decode(text, kStd, true); }
std::string Base64URL(std::string_view bytes) { return encode(bytes, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace durev
