#pragma once
// A throw-away certificate authority made at test time, and a server
// certificate for "localhost", "gateway.test" (reachable only through a
// TestProxy with a fixed upstream) and 127.0.0.1 signed by it.

#include <string>

namespace durev::testsupport {

struct GatewayCA {
  std::string ca_pem;    // the authority's certificate (the trust root to give the client)
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key

  // Aborts on an OpenSSL failure: a test cannot go on without it.
  static GatewayCA Make();
};

// Verifies an Ed25519 signature the way the gateway would: public key and
// signature in URL-safe Base64 without padding.
bool VerifyEd25519(const std::string& public_key_b64url, const std::string& message,
                   const std::string& signature_b64url);

}  // namespace durev::testsupport
