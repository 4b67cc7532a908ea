/*
 * Provides the tunnel frame-size check, the WebSocket subprotocol names and the three signed
 * texts. Each signed text is a fixed versioned first line followed by its fields, separated by
 * newlines.
 */
#include "contract/contract.h"

#include "version/version.h"

namespace durev::contract {

// The build fails if this contract version and the version module's disagree.
static_assert(kContractVersion == version::kContractVersion);

const durev::Error ErrFrameTooLarge = durev::Error::New("frame acima de 8 MiB");

durev::Error CheckFrameSize(std::string_view json) {
  // A text of exactly kMaxFrameBytes passes. The same error object is returned every time.
  if (json.size() > kMaxFrameBytes) return ErrFrameTooLarge;
  return {};
}

std::vector<std::string> subprotocols() {
  std::vector<std::string> out;
  out.reserve(kSupportedContracts.size());
  // With kSupportedContracts = {1}, the result is just "durev-iziru.v1".
  for (auto v : kSupportedContracts) out.push_back("durev-iziru.v" + std::to_string(v));
  return out;
}

namespace {

// Sums the sizes first so the result is allocated once.
std::string concat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

std::string PairingText(std::string_view code, std::string_view publicKey) {
  return concat({"durev-iziru-pair/v1\n", code, "\n", publicKey});
}

std::string TunnelText(std::string_view agentId, std::string_view nonce) {
  return concat({"durev-iziru-tunnel/v1\n", agentId, "\n", nonce});
}

std::string RotationText(std::string_view agentId, std::string_view nonce, std::string_view publicKey) {
  return concat({"durev-iziru-rotate/v1\n", agentId, "\n", nonce, "\n", publicKey});
}

}  // namespace durev::contract
