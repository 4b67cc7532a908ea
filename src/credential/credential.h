#pragma once

// The agent's credential file ("agent.json") and its Ed25519 key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace durev::credential {

// The one error that means "no usable credential": callers pair on exactly
// this error.
extern const Error ErrNotPaired;

// A key older than this is due for rotation.
inline constexpr Duration kKeyMaxAge = std::chrono::hours(24 * 90);

// Everything that identifies the agent to the gateway, as stored.
struct Credential {
  std::string agentId;
  std::string name;         // omitted from the file when empty
  std::string companyName;  // omitted from the file when empty
  std::string gateway;      // pairing base address, no trailing "/"
  std::string tunnelUrl;
  int contract = 0;
  Time pairedAt;
  std::string key;                // 32-byte seed, standard Base64 with padding
  Time keyCreatedAt;              // zero time: unknown
  std::string pendingKey;         // omitted when empty
  bool pendingAccepted = false;   // omitted when false
  std::optional<Time> revokedAt;  // present means revoked

  // True when the key's age is known and above kKeyMaxAge at now.
  bool NeedsRotation(Time now) const;

  bool operator==(const Credential&) const = default;
};

// The 64-byte Ed25519 private key: the seed followed by the public key.
using Ed25519PrivateKey = std::array<uint8_t, 64>;

// A new random seed in the stored form.
Result<std::string> NewKey();
// The private key from a stored seed; "chave do agente corrompida" for
// anything that is not exactly 32 bytes of standard Base64.
Result<Ed25519PrivateKey> PrivateKey(std::string_view key);
// The public key in URL-safe Base64 without padding (43 characters).
std::string PublicKeyB64URL(const Ed25519PrivateKey& priv);
// The deterministic Ed25519 signature of message, URL-safe Base64 without
// padding (86 characters).
std::string Sign(const Ed25519PrivateKey& priv, std::string_view message);

// Reads the credential at path. A missing file, or one without agent id,
// key or tunnel address, is ErrNotPaired.
Result<Credential> Load(const std::string& path);
// Replaces the file whole through the private-file writer.
Error Save(const std::string& path, const Credential& cred);

// The file's exact bytes for cred: two-space indentation, no final newline.
Result<std::string> Encode(const Credential& cred);

}  // namespace durev::credential
