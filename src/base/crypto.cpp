/*
 * Thin wrappers over OpenSSL that produce random bytes, version-4 UUIDs, and SHA-1 and SHA-256
 * digests, each returned as a raw binary string.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/error.h"
#include "base/strings.h"

namespace durev {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes skips the call and returns an empty string.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    AbortWith("RAND_bytes failed", "");
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // The high nibble of byte 6 becomes 4, the version; byte 8 gets the variant bits 10, as RFC 4122
  // requires.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  // The 32 hex digits are split 8-4-4-4-12 with four hyphens, giving 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string Sha1(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // This is the raw digest (20 bytes here, 32 for SHA-256), not hex.
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

}  // namespace durev
