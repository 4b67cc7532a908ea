/*
 * Each call to Make generates a fresh P-256 certificate authority and a server certificate signed
 * by it, and returns both certificates and the server key as PEM text. VerifyEd25519 separately
 * checks Ed25519 signatures made with raw public keys. makeCert builds either kind of certificate,
 * signing it with its own key when no issuer is given, and addExt attaches the X.509v3 extensions.
 * certPem and keyPem copy the results out of memory BIOs. Failures checked through fail abort the
 * process.
 */
#include "core/ca.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/base64.h"

namespace durev::devgateway {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "gateway CA: %s failed\n", what);
  std::abort();
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

PKey newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) fail("EVP_EC_gen");
  return PKey(k, EVP_PKEY_free);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version value 2 means X.509 v3. The certificate is valid from one hour before now until 24 hours
// after. With no issuer the certificate signs itself: its issuer name is its own subject, and
// issuerKey must be its own key.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca,
              const std::string& san = "") {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    // Only the server certificate carries the subject alternative names and the serverAuth usage.
    // Its CA:FALSE constraint marks it as unable to sign other certificates.
    addExt(cert.get(), iss, NID_subject_alt_name, san.c_str());
    addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  if (!X509_sign(cert.get(), issuerKey, EVP_sha256())) fail("X509_sign");
  return cert;
}

std::string certPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The private key is written unencrypted, since no cipher is given.
std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Decides whether a name enters the SAN list as IP or DNS. The 16-byte buffer is large enough for
// an IPv6 address.
bool isIP(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

GatewayCA GatewayCA::Make(const std::vector<std::string>& extraNames) {
  std::string san = "DNS:localhost,DNS:gateway.test,IP:127.0.0.1,IP:::1";
  for (const auto& n : extraNames) {
    if (n.empty() || n.find_first_of(", \\\n\r") != std::string::npos) continue;
    san += (isIP(n) ? ",IP:" : ",DNS:") + n;
  }
  PKey caKey = newKey();
  // The authority gets serial 1 and the server serial 2. The server certificate is signed with
  // caKey, not srvKey.
  Cert ca = makeCert(caKey.get(), "durev-iziru devgateway CA", nullptr, caKey.get(), 1, true);
  PKey srvKey = newKey();
  Cert srv = makeCert(srvKey.get(), "localhost", ca.get(), caKey.get(), 2, false, san);
  return GatewayCA{certPem(ca.get()), certPem(srv.get()), keyPem(srvKey.get())};
}

bool VerifyEd25519(const std::string& publicKeyB64URL, const std::string& message, const std::string& signatureB64URL) {
  auto pub = Base64URLDecode(publicKeyB64URL);
  auto sig = Base64URLDecode(signatureB64URL);
  // Only a 32-byte public key and a 64-byte signature are accepted after decoding; anything else,
  // including a decoding failure, returns false.
  if (!pub || !sig || pub->size() != 32 || sig->size() != 64) return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  if (!k) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 is verified in one pass over the whole message, which is why no digest is passed to
  // EVP_DigestVerifyInit.
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return ok;
}

}  // namespace durev::devgateway
