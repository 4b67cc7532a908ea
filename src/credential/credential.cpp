/*
 * Loads and stores the agent's credential JSON and derives Ed25519 keys from its stored seed
 * through OpenSSL. Load reads the file, decodes the fields, treats a missing file or missing
 * essentials as not paired, and checks that the key decodes. Save encodes and writes through the
 * private-file writer. The seed is stored as 32 bytes in standard Base64. PrivateKey expands it to
 * seed plus public key, and Sign rebuilds an OpenSSL key from the seed on every call. Decoded seed
 * copies are wiped with OPENSSL_cleanse after use.
 */
#include "credential/credential.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/base64.h"
#include "base/c_handles.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "platform/secfile_platform.h"
#include "secfile/secfile.h"

namespace durev::credential {

const Error ErrNotPaired = Error::New("agente não pareado: rode durev-iziru pair <código>");

namespace {

constexpr size_t kSeedSize = 32;

using Pkey = EvpPkeyPtr;
using MdCtx = EvpMdCtxPtr;

Pkey keyFromSeed(const uint8_t* seed) {
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kSeedSize));
  // Any 32 bytes are a valid seed; failing here means OpenSSL itself broke.
  if (!p) AbortWith("Ed25519 key from seed failed", "");
  return p;
}

std::string opensslError() {
  // Only the oldest queued OpenSSL error is reported, and the rest of the queue is cleared.
  unsigned long code = ERR_get_error();
  if (code == 0) return "openssl: erro desconhecido";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Rounds toward negative infinity instead of zero. For example, -1 / 86400 truncates to 0 and is
// corrected to -1, so one second before the epoch falls on the previous day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// RFC 3339 has four-digit years; a time outside them cannot be stored.
bool yearInRange(Time t) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  // Seconds are turned into a day number, and the civil year is computed from that day.
  CivilFromDays(floorDiv(t.UnixSec(), 86400), y, m, d);
  return y >= 0 && y <= 9999;
}

Error timeField(const JsonFields& f, std::string_view key, Time& out, bool& present) {
  // present is reset first, so a missing key leaves it false. The caller shares one flag across
  // calls and reads it only after the revokedAt call.
  present = false;
  const auto* v = f.find(key);
  if (!v) return {};
  if (!v->is_string()) return Error::New("json: campo " + Quote(key) + " deveria ser texto, veio " + JsonKindName(*v));
  auto t = ParseRFC3339(std::string_view(v->get_string().data(), v->get_string().size()));
  // The field, never its value: a damaged file may hold the key there, and
  // this error ends up in the status file and the log.
  if (!t) return Error::New("json: campo " + Quote(key) + ": data inválida");
  out = *t;
  present = true;
  return {};
}

Result<Credential> decode(std::string_view text) {
  auto v = ParseJSON(text);
  if (!v) return v.error();
  // A bare null fills nothing, like an empty object: the caller then sees an
  // unpaired agent rather than an unreadable file.
  if (v->is_null()) return Credential{};
  auto f = JsonFields::Of(*v);
  if (!f) return f.error();
  Credential c;
  bool present = false;
  Time revoked;
  // A braced list evaluates its elements left to right, so every field is read before the loop.
  // The first error in list order is the one returned. Each timeField overwrites present, which is
  // why revokedAt is read separately afterwards.
  for (Error err : {f->get("agentId", c.agentId), f->get("name", c.name), f->get("companyName", c.companyName),
                    f->get("gateway", c.gateway), f->get("tunnelUrl", c.tunnelUrl), f->get("contract", c.contract),
                    timeField(*f, "pairedAt", c.pairedAt, present), f->get("key", c.key),
                    timeField(*f, "keyCreatedAt", c.keyCreatedAt, present), f->get("pendingKey", c.pendingKey),
                    f->get("pendingAccepted", c.pendingAccepted)}) {
    if (err) return err;
  }
  if (auto err = timeField(*f, "revokedAt", revoked, present)) return err;
  if (present) c.revokedAt = revoked;
  return c;
}

}  // namespace

bool Credential::NeedsRotation(Time now) const {
  // An unknown creation time never triggers rotation.
  if (keyCreatedAt.IsZero()) return false;
  return now.Sub(keyCreatedAt) > kKeyMaxAge;
}

Result<std::string> NewKey() {
  unsigned char seed[kSeedSize];
  // The seed comes from OpenSSL's private random generator, and the stack copy is wiped after
  // encoding.
  if (RAND_priv_bytes(seed, sizeof seed) != 1) return Wrap("não gerou a chave: %w", Error::New(opensslError()));
  std::string out = Base64Std(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
  OPENSSL_cleanse(seed, sizeof seed);
  return out;
}

Result<Ed25519PrivateKey> PrivateKey(std::string_view key) {
  auto seed = Base64StdDecode(key);
  // Input that is not valid Base64, or that decodes to a length other than 32, is rejected, and a
  // wrong-length decode is wiped first.
  if (!seed || seed->size() != kSeedSize) {
    if (seed) OPENSSL_cleanse(seed->data(), seed->size());
    return Error::New("chave do agente corrompida");
  }
  Ed25519PrivateKey priv{};
  std::copy(seed->begin(), seed->end(), reinterpret_cast<char*>(priv.data()));
  OPENSSL_cleanse(seed->data(), seed->size());
  Pkey p = keyFromSeed(priv.data());
  // The public key is written into the second 32 bytes of priv. A length other than 32 aborts.
  size_t publen = kSeedSize;
  if (EVP_PKEY_get_raw_public_key(p.get(), priv.data() + kSeedSize, &publen) != 1 || publen != kSeedSize)
    AbortWith("Ed25519 public key derivation failed", opensslError());
  return priv;
}

std::string PublicKeyB64URL(const Ed25519PrivateKey& priv) {
  // Bytes 32 to 63 of priv hold the public key.
  return Base64URL(std::string_view(reinterpret_cast<const char*>(priv.data()) + kSeedSize, kSeedSize));
}

std::string Sign(const Ed25519PrivateKey& priv, std::string_view message) {
  Pkey p = keyFromSeed(priv.data());
  MdCtx ctx(EVP_MD_CTX_new());
  // An Ed25519 signature is always 64 bytes, and any other length aborts.
  unsigned char sig[64];
  size_t siglen = sizeof sig;
  // Pure Ed25519: no digest of our own, OpenSSL hashes the message itself.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &siglen, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1 ||
      siglen != sizeof sig)
    AbortWith("Ed25519 signing failed", opensslError());
  return Base64URL(std::string_view(reinterpret_cast<const char*>(sig), siglen));
}

Result<std::string> Encode(const Credential& c) {
  // Every time is checked before anything is written, so a bad year produces no partial output.
  // revokedAt is checked only when set.
  for (const Time* t : {&c.pairedAt, &c.keyCreatedAt, c.revokedAt ? &*c.revokedAt : nullptr}) {
    if (t && !yearInRange(*t))
      return Wrap("não serializou a credencial: %w", Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  // Output uses two-space indentation, and revokedAt appears only when set.
  JsonWriter w(2);
  w.beginObject();
  w.field("agentId", c.agentId);
  w.fieldOmitEmpty("name", c.name);
  w.fieldOmitEmpty("companyName", c.companyName);
  w.field("gateway", c.gateway);
  w.field("tunnelUrl", c.tunnelUrl);
  w.field("contract", c.contract);
  w.field("pairedAt", FormatRFC3339Nano(c.pairedAt));
  w.field("key", c.key);
  w.field("keyCreatedAt", FormatRFC3339Nano(c.keyCreatedAt));
  w.fieldOmitEmpty("pendingKey", c.pendingKey);
  w.fieldOmitEmpty("pendingAccepted", c.pendingAccepted);
  if (c.revokedAt) w.field("revokedAt", FormatRFC3339Nano(*c.revokedAt));
  w.endObject();
  return w.take();
}

Result<Credential> Load(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    // A missing file maps to ErrNotPaired so that callers start pairing.
    if (Is(data.error(), ErrNotExist)) return ErrNotPaired;
    return Wrap("não leu a credencial: %w", data.error());
  }
  auto cred = decode(*data);
  if (!cred) return Wrap("credencial ilegível: %w", cred.error());
  if (cred->agentId.empty() || cred->key.empty() || cred->tunnelUrl.empty()) return ErrNotPaired;
  // The key is decoded only to prove it is usable; the derived key is discarded.
  if (auto priv = PrivateKey(cred->key); !priv) return priv.error();
  return cred;
}

Error Save(const std::string& path, const Credential& cred) {
  auto data = Encode(cred);
  if (!data) return data.error();
  return secfile::WritePrivate(path, *data);
}

}  // namespace durev::credential
