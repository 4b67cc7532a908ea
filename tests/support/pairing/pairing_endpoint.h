#pragma once

// A gateway's pairing endpoint for tests and local development: it checks
// that a posted pairing request has the right JSON shape, verifies its
// Ed25519 signature with the public key the request carries, records what
// it saw, and answers however it is told (any status and body, headers,
// an oversized body, a stall before or during the answer).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/http_server.h"
#include "support/http/test_ca.h"

namespace durev::testsupport {

inline constexpr std::string_view kPairEndpointPath = "/agent/v1/pair";

// What a pairing request body says and whether it holds together.
struct PairCheck {
  bool ok = false;      // shape right and signature valid
  std::string problem;  // why not, in words for test output ("" when ok)
  bool signatureValid = false;
  std::vector<std::string> keys;  // the object's keys in the order sent
  std::string code;
  std::string publicKey;
  std::string signature;
  std::string agentVersion;
  std::string os;
  std::string arch;
  std::string hostname;
  std::vector<int64_t> contracts;
};

// The shape: one JSON object with exactly the keys code, publicKey,
// signature, agentVersion, os, arch, hostname (strings) and contracts
// (integers); a code of 8 characters of the code alphabet; a public key of
// 43 and a signature of 86 URL-safe Base64 characters; the signature valid
// over "durev-iziru-pair/v1\n" + code + "\n" + publicKey.
PairCheck CheckPairRequest(std::string_view body);

// Pure Ed25519 verification with keys and signatures in URL-safe Base64
// without padding.
bool VerifyEd25519(std::string_view publicKeyB64URL, std::string_view signatureB64URL, std::string_view message);

// One answer of the endpoint.
struct PairAnswer {
  int status = 200;
  HeaderList headers;  // sent as given, after Content-Type
  std::string contentType = "application/json";
  std::string body;
  // Waits this long before sending anything (ends early when the client leaves).
  std::chrono::milliseconds stallBeforeHead{0};
  // With stallInBody, only the head (with the full Content-Length) and the
  // first stallAfterBytes bytes of the body go out, then the endpoint waits.
  bool stallInBody = false;
  size_t stallAfterBytes = 0;
  std::chrono::milliseconds stallFor{std::chrono::seconds(30)};

  // 200 with a PairResponse built from the fields (empty ones left out).
  static PairAnswer Success(const std::string& agentId, const std::string& name, const std::string& companyName,
                            const std::string& tunnelUrl, int64_t contract);
  // A problem document of the given type ("" for none) with that status.
  static PairAnswer Problem(int status, const std::string& type);
};

// What the endpoint saw of one request.
struct PairSeen {
  HttpRequest request;
  PairCheck check;
  size_t bodyBytesSent = 0;      // of the answer's body, before the client left
  bool clientLeftEarly = false;  // a write failed or a stall ended early
};

using PairAnswerFn = std::function<PairAnswer(const HttpRequest&, const PairCheck&)>;

// The endpoint on a real server on 127.0.0.1: HTTPS with a certificate from
// a test CA made at construction (for 127.0.0.1 and the given names), or
// plain HTTP. Requests to other paths or methods get 404.
class PairingEndpoint {
 public:
  explicit PairingEndpoint(bool tls = true, std::vector<std::string> dnsNames = {"gateway.test"});
  ~PairingEndpoint();
  PairingEndpoint(const PairingEndpoint&) = delete;
  PairingEndpoint& operator=(const PairingEndpoint&) = delete;

  // The answer for every following request. The default answers a valid
  // request with Success("agt_1", "Agente", "Empresa", "wss://gateway.test/agent/v1/tunnel", 1) and any
  // other with Problem(400, "connect.agent_pairing_bad_request").
  void answer(PairAnswerFn fn);
  void answer(PairAnswer fixed);

  // "https://127.0.0.1:port" (or with another host name in place of the address).
  std::string baseURL(std::string_view host = {}) const;
  uint16_t port() const;
  // The CA's certificate (PEM) to trust; empty for plain HTTP.
  const std::string& caPEM() const { return caPEM_; }
  std::vector<PairSeen> seen() const;

 private:
  void serve(const HttpRequest& req, ResponseWriter& w);

  std::string caPEM_;
  mutable std::mutex mu_;
  PairAnswerFn answer_;
  std::vector<PairSeen> seen_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace durev::testsupport
