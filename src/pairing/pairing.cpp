#include "pairing/pairing.h"

#include <curl/curl.h>

#include <limits>
#include <memory>

#include "base/strings.h"
#include "contract/contract.h"
#include "pairing/post_internal.h"
#include "sqlguard/unicode.h"

namespace durev::pairing {
namespace {

std::string_view knownOS(std::string_view os) {
  if (os == "windows" || os == "linux" || os == "darwin") return os;
  return "other";
}

std::string_view knownArch(std::string_view arch) {
  if (arch == "amd64" || arch == "arm64") return arch;
  return "other";
}

// Whole seconds, as the header gives them; anything else is no wait.
Duration retryAfter(const Answer& a) {
  // Only the first Retry-After header counts: a negative or unparsable one gives zero without
  // looking at later ones.
  for (const auto& [name, value] : a.headers) {
    if (!EqualFoldASCII(name, "Retry-After")) continue;
    auto secs = ParseInt64(value);
    if (!secs || *secs < 0) return Duration::zero();
    // Clamps the seconds so that converting them to Duration cannot overflow its rep; a huge
    // header value becomes the largest wait instead.
    constexpr int64_t kMaxSecs = std::numeric_limits<Duration::rep>::max() / 1'000'000'000;
    return std::chrono::seconds(std::min(*secs, kMaxSecs));
  }
  return Duration::zero();
}

// What libcurl makes of the address: the error when it cannot be a URL.
durev::Error checkURL(const std::string& url) {
  // curl_url_cleanup frees the handle on every return path.
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return durev::Error::New("sem memória");
  // Only parses the address; nothing is sent.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return durev::Error::New(curl_url_strerror(rc));
  return {};
}

}  // namespace

std::string ProblemMessage(std::string_view type, int64_t status) {
  if (type == kProblemBadRequest) return "pedido de pareamento recusado pelo Zirod";
  if (type == kProblemContractUnsupported) {
    return "esta versão do agente é antiga demais para o Zirod: baixe a versão nova";
  }
  if (type == kProblemCodeInvalid) return "código inválido, já usado ou expirado: gere outro na tela do Zirod";
  if (type == kProblemRateLimited) return "muitas tentativas: espere alguns minutos e tente de novo";
  // Any other type, including "" when the body held no problem document, falls back to the status,
  // e.g. "pareamento falhou (HTTP 503)".
  return "pareamento falhou (HTTP " + std::to_string(status) + ")";
}

Result<std::string> NormalizeCode(std::string_view text) {
  // Upper case character by character (a byte that is not UTF-8 reads as
  // U+FFFD), dropping the separators people type.
  std::string code;
  // DecodeUTF8 advances i, so the continue below still moves forward.
  for (size_t i = 0; i < text.size();) {
    char32_t r = sqlguard::toUpper(DecodeUTF8(text, i));
    if (r == ' ' || r == '\t' || r == '-') continue;
    AppendUTF8(code, r);
  }
  // Counts bytes, not characters: "p9dp-10rk" becomes "P9DP10RK", 8 bytes and accepted. Eight
  // characters with a non-ASCII one exceed 8 bytes and fail here with the length message.
  if (code.size() != kCodeLength) return durev::Error::New("o código tem 8 caracteres, como P9DP-10RK");
  for (size_t i = 0; i < code.size();) {
    char32_t r = DecodeUTF8(code, i);
    // The r >= 0x80 test comes before the narrowing cast, so a non-ASCII character cannot truncate
    // into an alphabet byte.
    if (r >= 0x80 || kCodeAlphabet.find(static_cast<char>(r)) == std::string_view::npos) {
      return durev::Error::New("caractere inválido no código: " + QuoteRune(r));
    }
  }
  return code;
}

Result<credential::Credential> Pair(const Context& ctx, const tunnel::HTTPClient& client, std::string_view gateway,
                                    std::string_view code, std::string_view agentVersion, std::string_view os,
                                    std::string_view arch, std::string_view hostname) {
  auto normalized = NormalizeCode(code);
  if (!normalized) return normalized.error();
  // The key is made only after the code passes, so a mistyped code costs no key.
  auto key = credential::NewKey();
  if (!key) return key.error();
  auto priv = credential::PrivateKey(*key);
  if (!priv) return priv.error();

  contract::PairRequest req;
  req.code = *normalized;
  req.publicKey = credential::PublicKeyB64URL(*priv);
  // The signature covers both the code and the public key, binding this key to this code.
  req.signature = credential::Sign(*priv, contract::PairingText(req.code, req.publicKey));
  req.agentVersion = std::string(agentVersion);
  req.os = std::string(knownOS(os));
  req.arch = std::string(knownArch(arch));
  req.hostname = std::string(hostname);
  req.contracts.assign(contract::kSupportedContracts.begin(), contract::kSupportedContracts.end());

  std::string base(gateway);
  if (HasSuffix(base, "/")) base.pop_back();
  const bool dev = agentVersion == "dev";
  if (!dev && !HasPrefix(base, "https://")) return durev::Error::New("o endereço do Zirod precisa ser https://");

  PostRequest post;
  post.url = base + std::string(kPairPath);
  if (auto err = checkURL(post.url)) return Wrap("endereço do Zirod inválido: %w", err);
  post.body = contract::Encode(req);
  post.userAgent = "durev-iziru/" + std::string(agentVersion);
  post.allowPlain = dev;
  post.maxBody = kMaxAnswerBytes;
  auto answer = pairing::post(ctx, client, post);
  // Keeps post's error in the chain while adding the address to the text.
  if (!answer) return WrapAs("não alcançou o Zirod em " + base + ": " + answer.error().text(), answer.error());

  if (answer->status != 200) {
    auto problem = contract::Decode<contract::Problem>(answer->body);
    // A body that does not decode gives an empty type.
    std::string type = problem ? problem->type : std::string();
    std::string message = ProblemMessage(type, answer->status);
    return MakeError<Error>(answer->status, std::move(type), std::move(message), retryAfter(*answer));
  }

  auto resp = contract::Decode<contract::PairResponse>(answer->body);
  // name and companyName are copied unchecked and may be empty.
  if (!resp || resp->agentId.empty() || resp->tunnelUrl.empty()) {
    return durev::Error::New("resposta de pareamento inválida");
  }
  if (!HasPrefix(resp->tunnelUrl, "wss://") && !(dev && HasPrefix(resp->tunnelUrl, "ws://"))) {
    return durev::Error::New("tunnelUrl inválida na resposta de pareamento");
  }
  credential::Credential cred;
  cred.agentId = resp->agentId;
  cred.name = resp->name;
  cred.companyName = resp->companyName;
  cred.gateway = base;
  cred.tunnelUrl = resp->tunnelUrl;
  cred.contract = static_cast<int>(resp->contract);
  cred.key = std::move(*key);
  cred.pairedAt = Time::Now();
  // The key was made in this same call, so both times are equal.
  cred.keyCreatedAt = cred.pairedAt;
  return cred;
}

}  // namespace durev::pairing
