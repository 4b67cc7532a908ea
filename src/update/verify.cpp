#include <openssl/evp.h>

#include <charconv>

#include "base/base64.h"
#include "base/c_handles.h"
#include "base/json.h"
#include "base/strings.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace durev::update {
namespace {

constexpr std::string_view kNoKey = "este build não tem chave pública de atualização: atualização automática desligada";
constexpr std::string_view kBadSignature = "assinatura do manifesto inválida: atualização recusada";

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool decimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Result<Time> timeField(const JsonFields& f, std::string_view key, bool& present) {
  std::string text;
  present = false;
  if (Error err = f.get(key, text)) return err;
  if (!f.has(key)) return Time();
  present = true;
  return ParseRFC3339(text);
}

Result<Manifest> decodeManifest(std::string_view bytes) {
  auto v = ParseJSON(bytes);
  if (!v) return v.error();
  auto f = JsonFields::Of(*v);
  if (!f) return f.error();
  Manifest m;
  if (Error err = f->get("schema", m.Schema)) return err;
  if (Error err = f->get("product", m.Product)) return err;
  if (Error err = f->get("version", m.Version)) return err;
  if (Error err = f->get("channel", m.Channel)) return err;
  bool present = false;
  auto released = timeField(*f, "releasedAt", present);
  if (!released) return released.error();
  m.ReleasedAt = *released;
  auto expires = timeField(*f, "expiresAt", present);
  if (!expires) return expires.error();
  if (present) m.ExpiresAt = *expires;
  if (const auto* arts = f->find("artifacts")) {
    if (!arts->is_array()) return Error::New("artifacts: esperava uma lista, veio " + std::string(JsonKindName(*arts)));
    for (const auto& a : arts->get_array()) {
      Artifact art;
      if (a.is_null()) {
        m.Artifacts.push_back(art);
        continue;
      }
      auto af = JsonFields::Of(a);
      if (!af) return af.error();
      if (Error err = af->get("os", art.OS)) return err;
      if (Error err = af->get("arch", art.Arch)) return err;
      if (Error err = af->get("url", art.URL)) return err;
      if (Error err = af->get("sha256", art.SHA256)) return err;
      if (Error err = af->get("size", art.Size)) return err;
      m.Artifacts.push_back(std::move(art));
    }
  }
  return m;
}

// An absolute address whose scheme is https, letter case aside.
bool httpsURL(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !EqualFoldASCII(url.substr(0, colon), "https")) return false;
  std::string_view rest = url.substr(colon + 1);
  return HasPrefix(rest, "//") && rest.size() > 2 && rest[2] != '/';
}

}  // namespace

Result<std::vector<std::string>> ParseKeys(std::string_view text) {
  std::vector<std::string> keys;
  for (const std::string& piece : Split(text, ",")) {
    std::string_view p = trimBlanks(piece);
    if (p.empty()) continue;
    auto raw = Base64StdDecode(p);
    if (!raw || raw->size() != 32) return Error::New("chave pública de atualização inválida");
    keys.push_back(std::move(*raw));
  }
  return keys;
}

Error Ed25519Verifier::Verify(std::string_view message, std::string_view signature) const {
  if (Keys.empty()) return Error::New(std::string(kNoKey));
  if (signature.size() != 64) return Error::New(std::string(kBadSignature));
  for (const std::string& key : Keys) {
    if (key.size() != 32) continue;
    EvpPkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    if (!pkey || !md) continue;
    if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
    if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
      return {};
    }
  }
  return Error::New(std::string(kBadSignature));
}

Result<Manifest> VerifyManifest(std::string_view manifest, std::string_view signatureFile, const Verifier& verifier,
                                Time now) {
  auto sig = Base64StdDecode(trimBlanks(signatureFile));
  if (!sig) return Error::New(std::string(kBadSignature));
  if (Error err = verifier.Verify(manifest, *sig)) return err;
  auto m = decodeManifest(manifest);
  if (!m) return Wrap("manifesto ilegível: %w", m.error());
  if (m->Schema != 1 || m->Product != kProduct) {
    return Error::New("manifesto de outro produto ou formato (" + m->Product + " v" + std::to_string(m->Schema) + ")");
  }
  if (!parseSemver(m->Version).valid) return Error::New("versão inválida no manifesto: " + Quote(m->Version));
  if (m->Channel != kChannel) {
    return Error::New("manifesto do canal " + Quote(m->Channel) + ", o agente segue " + Quote(kChannel) +
                      ": atualização recusada");
  }
  if (!m->ExpiresAt) return Error::New("manifesto sem validade (expiresAt): atualização recusada");
  if (m->ExpiresAt->Sub(m->ReleasedAt) > std::chrono::seconds(kMaxValiditySeconds)) {
    return Error::New("manifesto com validade acima de 180 dias: atualização recusada");
  }
  if (now > *m->ExpiresAt) return Error::New("manifesto expirado: atualização recusada");
  return m;
}

Result<Artifact> Manifest::Pick(std::string_view platform, std::string_view processor) const {
  for (const Artifact& a : Artifacts) {
    if (a.OS != platform || a.Arch != processor) continue;
    if (a.SHA256.size() != 64 || !isHex(a.SHA256)) return Error::New("sha256 inválido no manifesto");
    if (!httpsURL(a.URL)) return Error::New("artefato precisa ser https");
    if (a.Size < 1 || a.Size > kMaxArtifact) return Error::New("tamanho do artefato inválido no manifesto");
    return a;
  }
  return Error::New("release sem binário para " + std::string(platform) + "/" + std::string(processor));
}

Semver parseSemver(std::string_view text) {
  Semver v;
  if (HasPrefix(text, "v")) text.remove_prefix(1);
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == text.size()) return v;
    v.pre = true;
    text = text.substr(0, dash);
  }
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  auto parts = Split(text, ".");
  if (parts.size() != 3) return v;
  if (!decimal(parts[0], v.major) || !decimal(parts[1], v.minor) || !decimal(parts[2], v.patch)) return v;
  v.valid = true;
  return v;
}

bool Newer(std::string_view candidate, std::string_view current) {
  Semver c = parseSemver(candidate);
  Semver r = parseSemver(current);
  if (!c.valid || !r.valid || c.pre) return false;
  if (c.major != r.major) return c.major > r.major;
  if (c.minor != r.minor) return c.minor > r.minor;
  if (c.patch != r.patch) return c.patch > r.patch;
  return r.pre;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) AbortWith("SHA-256 indisponível", "");
}

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) AbortWith("SHA-256 falhou", "");
}

std::string Sha256Stream::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) AbortWith("SHA-256 falhou", "");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace durev::update
