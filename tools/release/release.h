#pragma once

// Signing side of self-update: the makers' Ed25519 key and the signed
// manifest the agent checks.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace durev::release {

struct KeyPair {
  std::string PrivatePEM;  // PKCS#8
  std::string PublicB64;   // 32 bytes, standard Base64: the build setting's form
};
Result<KeyPair> NewKeyPair();
// The public key of a PEM private key, in the build setting's form.
Result<std::string> PublicKeyOf(std::string_view privatePEM);

struct Artifact {
  std::string OS;
  std::string Arch;
  std::string URL;
  std::string SHA256;  // lower-case hexadecimal
  int64_t Size = 0;
};

struct ManifestInfo {
  std::string Product = "durev-iziru";
  std::string Version;
  std::string Channel = "stable";
  Time ReleasedAt;
  Time ExpiresAt;
  std::vector<Artifact> Artifacts;
};

// Lower-case hexadecimal SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);
// Size and SHA-256 of a file, read in pieces.
Error Describe(const std::string& path, Artifact& out);
// The manifest's JSON bytes.
std::string ManifestJSON(const ManifestInfo& m);
// The signature file for exactly these bytes: standard Base64 and a line end.
Result<std::string> Sign(std::string_view privatePEM, std::string_view bytes);

}  // namespace durev::release
