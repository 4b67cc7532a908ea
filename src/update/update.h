#pragma once

// Self-update: a release manifest signed with Ed25519, the executable for
// this platform downloaded into an administrators-only folder, checked
// against the signed size and SHA-256, and swapped in place of the running
// program.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "tunnel/client.h"

namespace durev::update {

// Build settings (defined by the program's build; see CMake).
// Comma-separated standard Base64 Ed25519 public keys; empty: self-update off.
std::string_view updatePublicKeys();
// The manifest address when the configuration names none.
std::string_view defaultManifestURL();

inline constexpr std::string_view kProduct = "durev-iziru";
inline constexpr std::string_view kChannel = "stable";
inline constexpr int64_t kMaxManifest = 1048576;
inline constexpr int64_t kMaxSignature = 4096;
inline constexpr int64_t kMaxArtifact = 209715200;
inline constexpr int64_t kMaxValiditySeconds = 180LL * 86400;

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Error Verify(std::string_view message, std::string_view signature) const = 0;
};

class Ed25519Verifier final : public Verifier {
 public:
  Ed25519Verifier() = default;
  explicit Ed25519Verifier(std::vector<std::string> keys) : Keys(std::move(keys)) {}
  Error Verify(std::string_view message, std::string_view signature) const override;
  std::vector<std::string> Keys;  // 32-byte public keys, tried in order
};

// Comma-separated standard Base64 keys; blanks around each and empty pieces
// are skipped. The list may come back empty.
Result<std::vector<std::string>> ParseKeys(std::string_view text);

struct Artifact {
  std::string OS;
  std::string Arch;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
};

struct Manifest {
  int64_t Schema = 0;
  std::string Product;
  std::string Version;
  std::string Channel;
  Time ReleasedAt;  // the zero time when absent
  std::optional<Time> ExpiresAt;
  std::vector<Artifact> Artifacts;

  // The first artifact for platform/processor, checked; later ones for the
  // same pair are never looked at.
  Result<Artifact> Pick(std::string_view platform, std::string_view processor) const;
};

// How the updater reaches the release server.
struct Client {
  tunnel::HTTPClient HTTP;
  std::string UserAgent;
  std::chrono::milliseconds Timeout{300000};  // per request
};

Result<Manifest> Fetch(const Context& ctx, const Client& client, std::string_view address, const Verifier& verifier);
// Nothing of the manifest is read before its signature has verified.
Result<Manifest> VerifyManifest(std::string_view manifest, std::string_view signatureFile, const Verifier& verifier,
                                Time now);
// Whether candidate should replace current; pre-releases never do.
bool Newer(std::string_view candidate, std::string_view current);
// Streams the artifact into a new file of folder while hashing it; the path
// of the verified file. Nothing is left behind on failure.
Result<std::string> Download(const Context& ctx, const Client& client, const Artifact& artifact,
                             const std::string& folder);
// Copies downloaded beside executable (verified again) and swaps it in; the
// old file stays as executable + ".old".
Error Apply(const std::string& downloaded, const std::string& executable, std::string_view sha256);

}  // namespace durev::update
