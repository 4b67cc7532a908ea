#pragma once
// A throw-away certificate authority made when the gateway starts, and a
// server certificate signed by it. Agents that should trust the gateway are
// given the authority's certificate.

#include <string>
#include <vector>

namespace durev::devgateway {

struct GatewayCA {
  std::string caPEM;    // the authority's certificate (the trust root to give the client)
  std::string certPEM;  // the server certificate
  std::string keyPEM;   // the server's private key

  // The server certificate names "localhost", "gateway.test", 127.0.0.1 and
  // ::1, plus `extraNames` (host names or IP addresses). Aborts on an
  // OpenSSL failure: nothing can be served without it.
  static GatewayCA Make(const std::vector<std::string>& extraNames = {});
};

// Verifies an Ed25519 signature: public key and signature in URL-safe
// Base64 without padding.
bool VerifyEd25519(const std::string& publicKeyB64URL, const std::string& message, const std::string& signatureB64URL);

}  // namespace durev::devgateway
