/*
 * Serves the pairing endpoint that the header declares. Each request is checked by
 * CheckPairRequest, which relies on a strict URL-safe Base64 decoder and on OpenSSL's Ed25519
 * verification, and the request and its check then go to the current answer function. serve()
 * records each request in seen_ before it writes the answer, and later fills in how far the answer
 * got, so tests can see both. Once the server is running, answer_ and seen_ are shared between the
 * test thread and the handler, and they are touched only under mu_.
 */
#include "support/pairing/pairing_endpoint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace durev::testsupport {
namespace {

// The 32 characters a pairing code may use; CheckPairRequest tests each character of code against
// this list.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// URL-safe Base64 without padding, strictly: nothing outside the alphabet,
// no padding, no leftover bits.
bool decodeB64URL(std::string_view text, std::string& out) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits to acc, and a byte comes out once 8 or more bits are pending; older
  // bits fall off the top of the 32-bit accumulator, which does no harm because only the low
  // pending bits are read. Example: "QQ" gives 16, then 16<<6|16 = 1040 with 12 bits, so one byte
  // (1040>>4)&0xff = 0x41 comes out and 4 bits are left.
  for (char c : text) {
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Six or more leftover bits mean a trailing character that completes no byte, as in a
  // one-character input; in the "QQ" example 4 bits remain and 1040 & 0xF is 0, so the input is
  // accepted.
  if (bits >= 6) return false;             // a lone character
  return (acc & ((1u << bits) - 1)) == 0;  // leftover bits must be zero
}

std::string jsonText(const boost::json::value& v) { return boost::json::serialize(v); }

}  // namespace

// The key and signature must decode to exactly 32 and 64 bytes before OpenSSL sees them, and any
// decode, key or verify failure returns false. The null digest passed to EVP_DigestVerifyInit
// selects pure Ed25519 over the whole message.
bool VerifyEd25519(std::string_view publicKeyB64URL, std::string_view signatureB64URL, std::string_view message) {
  std::string pub, sig;
  if (!decodeB64URL(publicKeyB64URL, pub) || pub.size() != 32) return false;
  if (!decodeB64URL(signatureB64URL, sig) || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Once the key exists, both objects are freed whatever the verify result was.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// The checks run in a fixed order and the first failure's text goes into problem. fail returns a
// copy of c, so the fields filled before the failure (keys, earlier strings) stay visible to the
// caller.
PairCheck CheckPairRequest(std::string_view body) {
  PairCheck c;
  auto fail = [&](std::string why) {
    c.ok = false;
    c.problem = std::move(why);
    return c;
  };
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return fail("not JSON: " + ec.message());
  if (!v.is_object()) return fail("not a JSON object");
  const auto& o = v.get_object();
  for (const auto& kv : o) c.keys.emplace_back(kv.key());
  const std::vector<std::string> want = {"code", "publicKey", "signature", "agentVersion",
                                         "os",   "arch",      "hostname",  "contracts"};
  // The keys are compared as an ordered list, so a missing, extra or reordered key fails the same
  // way.
  if (c.keys != want)
    return fail(
        "keys are not exactly code, publicKey, signature, agentVersion, os, arch, hostname, contracts in that order");
  std::array<std::pair<const char*, std::string*>, 7> strings = {{{"code", &c.code},
                                                                  {"publicKey", &c.publicKey},
                                                                  {"signature", &c.signature},
                                                                  {"agentVersion", &c.agentVersion},
                                                                  {"os", &c.os},
                                                                  {"arch", &c.arch},
                                                                  {"hostname", &c.hostname}}};
  // at() cannot throw here, because the key list was just checked against want.
  for (auto& [key, dst] : strings) {
    const auto& f = o.at(key);
    if (!f.is_string()) return fail(std::string(key) + " is not a string: " + jsonText(f));
    *dst = std::string(f.get_string());
  }
  const auto& contracts = o.at("contracts");
  if (!contracts.is_array()) return fail("contracts is not a list");
  for (const auto& e : contracts.get_array()) {
    // Only values held as int64 pass: 1.5 is refused, and so is a positive number too large for
    // int64, which Boost.JSON keeps as uint64.
    if (!e.is_int64()) return fail("contracts holds a non-integer: " + jsonText(e));
    c.contracts.push_back(e.get_int64());
  }
  // The signature is verified before the format checks, so signatureValid is set even for a
  // request that fails later, for example on its code.
  c.signatureValid = VerifyEd25519(c.publicKey, c.signature, "durev-iziru-pair/v1\n" + c.code + "\n" + c.publicKey);
  if (c.code.size() != 8 || !std::all_of(c.code.begin(), c.code.end(),
                                         [](char ch) { return kCodeAlphabet.find(ch) != std::string_view::npos; })) {
    return fail("code is not 8 characters of the code alphabet: " + c.code);
  }
  // 32 bytes are 256 bits and take 43 characters (258 bits, the last 2 zero); 64 bytes take 86
  // characters (516 bits, the last 4 zero).
  if (c.publicKey.size() != 43) return fail("publicKey is not 43 characters");
  if (c.signature.size() != 86) return fail("signature is not 86 characters");
  if (!c.signatureValid) return fail("signature does not verify");
  // An empty list passes the type check above and is refused only here, after the signature check.
  if (c.contracts.empty()) return fail("contracts is empty");
  c.ok = true;
  return c;
}

// Status stays 200 and contentType stays application/json. An empty string or a contract of 0
// drops that key from the body, so a test can send an incomplete response.
PairAnswer PairAnswer::Success(const std::string& agentId, const std::string& name, const std::string& companyName,
                               const std::string& tunnelUrl, int64_t contract) {
  boost::json::object o;
  if (!agentId.empty()) o["agentId"] = agentId;
  if (!name.empty()) o["name"] = name;
  if (!companyName.empty()) o["companyName"] = companyName;
  if (!tunnelUrl.empty()) o["tunnelUrl"] = tunnelUrl;
  if (contract != 0) o["contract"] = contract;
  PairAnswer a;
  a.body = boost::json::serialize(o);
  return a;
}

// status goes both into the HTTP status line and into the body's "status" member; title is always
// "problem".
PairAnswer PairAnswer::Problem(int status, const std::string& type) {
  boost::json::object o;
  if (!type.empty()) o["type"] = type;
  o["title"] = "problem";
  o["status"] = status;
  PairAnswer a;
  a.status = status;
  a.contentType = "application/problem+json";
  a.body = boost::json::serialize(o);
  return a;
}

PairingEndpoint::PairingEndpoint(bool tls, std::vector<std::string> dnsNames) {
  answer_ = [](const HttpRequest&, const PairCheck& check) {
    if (!check.ok) return PairAnswer::Problem(400, "connect.agent_pairing_bad_request");
    return PairAnswer::Success("agt_1", "Agente", "Empresa", "wss://gateway.test/agent/v1/tunnel", 1);
  };
  std::optional<TlsIdentity> identity;
  if (tls) {
    TestCA ca = TestCA::Generate("pairing test CA");
    caPEM_ = ca.certPEM();
    identity = ca.Issue(dnsNames, {"127.0.0.1"});
  }
  // The handler captures this, so the endpoint must stay where it is; copying is deleted for that
  // reason.
  server_ = std::make_unique<HttpServer>(
      "127.0.0.1", [this](const HttpRequest& req, ResponseWriter& w) { serve(req, w); }, identity);
}

// Destroys the server, whose handler calls serve() on this object, while mu_, answer_ and seen_
// still exist.
PairingEndpoint::~PairingEndpoint() { server_.reset(); }

void PairingEndpoint::answer(PairAnswerFn fn) {
  std::lock_guard lk(mu_);
  answer_ = std::move(fn);
}

void PairingEndpoint::answer(PairAnswer fixed) {
  // The answer is copied into the function, so every later request gets that same answer whatever
  // its check says.
  answer([fixed](const HttpRequest&, const PairCheck&) { return fixed; });
}

std::string PairingEndpoint::baseURL(std::string_view host) const {
  std::string url = server_->url("/", host);
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

uint16_t PairingEndpoint::port() const { return server_->port(); }

std::vector<PairSeen> PairingEndpoint::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void PairingEndpoint::serve(const HttpRequest& req, ResponseWriter& w) {
  PairSeen s;
  s.request = req;
  PairAnswer a;
  // Any other method or target skips the check: check.ok stays false, problem says why, and the
  // answer is a 404 with no type, whatever answer() set.
  if (req.method != "POST" || req.target != kPairEndpointPath) {
    s.check.problem = "not a POST to " + std::string(kPairEndpointPath);
    a = PairAnswer::Problem(404, "");
  } else {
    s.check = CheckPairRequest(req.body);
    PairAnswerFn fn;
    {
      std::lock_guard lk(mu_);
      // The function is copied under the lock and called outside it, so a slow answer function
      // does not block seen() or answer(), and a concurrent answer() affects only later requests.
      fn = answer_;
    }
    a = fn(req, s.check);
  }
  // Recorded before answering, so a client that has its answer finds the
  // request here; how the answer went is filled in as it goes.
  size_t index = 0;
  {
    std::lock_guard lk(mu_);
    // seen_ only grows, so index keeps naming this request's slot for record().
    index = seen_.size();
    seen_.push_back(s);
  }
  auto record = [&] {
    std::lock_guard lk(mu_);
    seen_[index] = s;
  };

  // A false sleep means the client went away during the wait, and nothing is sent.
  if (a.stallBeforeHead.count() > 0 && !w.sleep(a.stallBeforeHead)) {
    s.clientLeftEarly = true;
    record();
    w.close();
    return;
  }
  // Every status gets the same reason phrase, "Status".
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " Status\r\n";
  if (!a.contentType.empty()) head += "Content-Type: " + a.contentType + "\r\n";
  for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
  // Content-Length always states the full body, even when the answer stalls mid-body, so the
  // client keeps waiting for the rest.
  head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
  bool ok = w.write(head);
  // For example, a 40000-byte body goes out as 16384, 16384 and 7232 bytes. With stallInBody and
  // stallAfterBytes 100, only 100 bytes go out; a stallAfterBytes beyond the body sends all of it
  // before the stall.
  const size_t upTo = a.stallInBody ? std::min(a.stallAfterBytes, a.body.size()) : a.body.size();
  constexpr size_t kChunk = 16384;
  while (ok && s.bodyBytesSent < upTo) {
    const size_t n = std::min(kChunk, upTo - s.bodyBytesSent);
    ok = w.write(std::string_view(a.body).substr(s.bodyBytesSent, n));
    // bodyBytesSent counts only the chunks whose write succeeded.
    if (ok) s.bodyBytesSent += n;
  }
  // The stall runs only if everything before it was written; a sleep cut short by the client
  // counts as leaving early.
  if (ok && a.stallInBody) ok = w.sleep(a.stallFor);
  s.clientLeftEarly = !ok;
  record();
  w.close();
}

}  // namespace durev::testsupport
