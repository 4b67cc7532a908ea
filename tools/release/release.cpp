/*
 * Signs releases with OpenSSL Ed25519 keys and describes their files. NewKeyPair makes a key and
 * returns it as unencrypted PEM along with the base64 of its raw public key. PublicKeyOf and Sign
 * both load keys through readPrivate, which accepts only Ed25519 private keys in PEM. Describe
 * hashes an artifact and counts its size. ManifestJSON serialises the manifest, and Sign signs
 * exactly the bytes it is given, so the text that was signed must be published unchanged,
 * including its final newline.
 */
#include "release.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>

#include "base/base64.h"
#include "base/c_handles.h"
#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace durev::release {
namespace {

// The message carries only the step name; nothing from OpenSSL's error queue is added.
Error sslErr(std::string_view what) { return Error::New(std::string(what) + ": OpenSSL falhou"); }

Result<EvpPkeyPtr> readPrivate(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return sslErr("chave");
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // An RSA or EC key in PEM gets the same message as text that does not parse at all.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return Error::New("não é uma chave privada Ed25519 em PEM");
  return key;
}

// Raw Ed25519 public keys are 32 bytes, so the base64 text is always 44 characters, ending in one
// "=".
Result<std::string> rawPublic(EVP_PKEY* key) {
  unsigned char pub[32];
  size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &n) != 1 || n != 32) return sslErr("chave pública");
  return Base64Std(std::string_view(reinterpret_cast<const char*>(pub), n));
}

}  // namespace

Result<KeyPair> NewKeyPair() {
  EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!pctx || EVP_PKEY_keygen_init(pctx.get()) != 1) return sslErr("gerar chave");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(pctx.get(), &raw) != 1) return sslErr("gerar chave");
  EvpPkeyPtr key(raw);
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and callbacks write the private key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslErr("gravar chave");
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied into PrivatePEM before bio is freed at
  // return.
  long len = BIO_get_mem_data(bio.get(), &data);
  KeyPair kp;
  kp.PrivatePEM.assign(data, static_cast<size_t>(len));
  auto pub = rawPublic(key.get());
  if (!pub) return pub.error();
  kp.PublicB64 = *pub;
  return kp;
}

Result<std::string> PublicKeyOf(std::string_view privatePEM) {
  auto key = readPrivate(privatePEM);
  if (!key) return key.error();
  return rawPublic(key->get());
}

// 32 digest bytes give 64 hex characters.
std::string Sha256Hex(std::string_view bytes) { return HexEncode(Sha256(bytes)); }

// Reads in 64 KiB blocks, so an artifact is never held in memory whole. Only SHA256 and Size in
// out are set.
Error Describe(const std::string& path, Artifact& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("não abriu " + path);
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return sslErr("sha256");
  char buf[65536];
  int64_t size = 0;
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    // The last short read still reports its bytes. For example, a 100000-byte file gives 65536
    // bytes and then 34464 bytes, and the next pass stops.
    if (n <= 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    size += n;
  }
  // Reaching end of file also sets failbit, so only badbit marks a real read error.
  if (in.bad()) return Error::New("não leu " + path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &dn) != 1) return sslErr("sha256");
  out.SHA256 = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), dn));
  out.Size = size;
  return {};
}

// The key order is fixed because the signature covers these exact bytes. Reordering or
// reformatting the output changes what verifiers check.
std::string ManifestJSON(const ManifestInfo& m) {
  JsonWriter w;
  w.beginObject();
  w.field("schema", 1);
  w.field("product", m.Product);
  w.field("version", m.Version);
  w.field("channel", m.Channel);
  w.field("releasedAt", FormatRFC3339Nano(m.ReleasedAt));
  w.field("expiresAt", FormatRFC3339Nano(m.ExpiresAt));
  w.key("artifacts");
  w.beginArray();
  for (const Artifact& a : m.Artifacts) {
    w.beginObject();
    w.field("os", a.OS);
    w.field("arch", a.Arch);
    w.field("url", a.URL);
    w.field("sha256", a.SHA256);
    w.field("size", a.Size);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  // The trailing newline is part of the signed text.
  return w.take() + "\n";
}

Result<std::string> Sign(std::string_view privatePEM, std::string_view bytes) {
  auto key = readPrivate(privatePEM);
  if (!key) return key.error();
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so the digest type is null and signing must be the one-shot
  // EVP_DigestSign call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1) return sslErr("assinar");
  // Ed25519 signatures are 64 bytes, which become 88 base64 characters plus the newline.
  unsigned char sig[64];
  size_t n = sizeof sig;
  if (EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    return sslErr("assinar");
  }
  return Base64Std(std::string_view(reinterpret_cast<const char*>(sig), n)) + "\n";
}

}  // namespace durev::release
