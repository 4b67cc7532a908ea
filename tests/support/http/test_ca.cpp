/*
 * Builds a throw-away certificate set for tests in memory with OpenSSL. Generate makes a
 * self-signed P-256 CA, and Issue makes server certificates that CA signs, all passed around as
 * PEM strings. It also has a helper that writes text to temporary files kept per process. Issue
 * parses the CA's PEM again on every call, so a TestCA holds only the two strings. Each checked
 * OpenSSL failure throws runtime_error with a "test CA: " prefix.
 */
#include "support/http/test_ca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace durev::testsupport {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// A new P-256 key on each call.
KeyPtr newKey() {
  KeyPtr k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

std::string keyToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The PEM key is written unencrypted: no cipher and no passphrase.
  check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string certToPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(b, c) == 1, "write cert");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

KeyPtr readKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(b);
  check(k != nullptr, "read key");
  return k;
}

CertPtr readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr), X509_free);
  BIO_free(b);
  check(c != nullptr, "read cert");
  return c;
}

// The issuer is passed so "hash" and "keyid" values can be worked out from the subject and issuer
// keys. Without a config database, values must be literal text.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const std::string& cn) {
  CertPtr c(X509_new(), X509_free);
  // Version value 2 means an X.509 v3 certificate, which is needed for extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random 128-bit serial positive as a DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Valid from one hour ago to seven days ahead, so a small clock difference does not fail the
  // checks.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

// Setting issuer equal to subject makes the certificate self-signed. CA:TRUE and keyCertSign let
// it sign leaves, and its subject key identifier is what a leaf's "keyid" authority identifier
// copies.
TestCA TestCA::Generate(const std::string& cn) {
  auto key = newKey();
  auto cert = newCert(key.get(), cn);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  TestCA ca;
  ca.ca_ = {certToPEM(cert.get()), keyToPEM(key.get())};
  return ca;
}

TlsIdentity TestCA::Issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const {
  auto caKey = readKey(ca_.keyPEM);
  auto caCert = readCert(ca_.certPEM);
  auto key = newKey();
  // The CN is the first DNS name, else the first IP, else "server".
  auto cert = newCert(key.get(), dnsNames.empty() ? (ips.empty() ? "server" : ips[0]) : dnsNames[0]);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  addExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
  addExt(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExt(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty()) addExt(cert.get(), caCert.get(), NID_subject_alt_name, san);
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign leaf");
  return {certToPEM(cert.get()), keyToPEM(key.get())};
}

// Files go in a per-process directory under TMPDIR or the system temp directory. The counter
// prefix keeps repeated names apart within the process, as in "0-ca.pem" then "1-ca.pem".
std::string WriteTempFile(const std::string& name, const std::string& text) {
  static std::atomic<int> seq{0};
  const char* tmp = std::getenv("TMPDIR");
#ifdef _WIN32
  std::string base = tmp && *tmp ? tmp : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/durev-test-" + std::to_string(::_getpid());
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);  // a failure shows when the file is written
#else
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/durev-test-" + std::to_string(getpid());
  ::mkdir(dir.c_str(), 0700);
#endif
  std::string path = dir + "/" + std::to_string(seq++) + "-" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  // The stream state is checked after close, so a failed final flush also throws.
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace durev::testsupport
