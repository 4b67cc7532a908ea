/*
 * Tests code normalization and the pairing exchange, where Pair posts a signed request to a local
 * PairingEndpoint that records each request and checks its signature. clientFor trusts the
 * endpoint's certificate authority and ignores proxies from the environment, and pairAt fills in
 * fixed platform values and a host name. The tests show the order of checks, with the code
 * validated before the gateway address and the address before anything is sent, and cover how
 * answers are checked, how failures become messages, limits on answer size, cancelling through the
 * context, certificate checks and proxies.
 */
#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/time.h"
#include "credential/credential.h"
#include "gateway/gateway.h"
#include "support/env.h"
#include "support/http/http_server.h"
#include "support/pairing/pairing_endpoint.h"
#include "support/temp_dir.h"

namespace durev::pairing {
namespace {

using namespace std::chrono_literals;
using testsupport::PairAnswer;
using testsupport::PairingEndpoint;

// Appears in the User-Agent; the tests pass "dev" instead to get the development rules that accept
// plain http and ws addresses.
constexpr std::string_view kVersion = "1.1.0";
constexpr std::string_view kCode = "p9dp-10rk";

// Waits (briefly, in small steps) for what a server thread records after
// the client has already returned.
template <class Pred>
bool eventually(Pred pred) {
  // Up to 500 checks 10 ms apart, about five seconds in all, then one final check whose result is
  // returned.
  for (int i = 0; i < 500; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

tunnel::HTTPClient clientFor(const PairingEndpoint& ep) {
  tunnel::HTTPClient c;
  // Trusts only the endpoint's own CA, and ignores proxy settings from the environment so tests
  // don't depend on them.
  c.RootCAsPEM = ep.caPEM();
  c.EnvProxy = false;
  return c;
}

Result<credential::Credential> pairAt(const PairingEndpoint& ep, std::string_view gateway,
                                      std::string_view version = kVersion, std::string_view code = kCode,
                                      const Context& ctx = Context::Background()) {
  // os "linux", arch "amd64" and host "host-1" are what the first exchange test expects to see
  // posted.
  return Pair(ctx, clientFor(ep), gateway, code, version, "linux", "amd64", "host-1");
}

// ---- NormalizeCode ----

TEST(NormalizeCode, SeparatorsAndCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"P9DP-10RK", "P9DP10RK"},
      {"p9dp-10rk", "P9DP10RK"},
      {"p9dp10rk", "P9DP10RK"},
      {"P9dP 10rK", "P9DP10RK"},
      {"  p9dp\t10rk  ", "P9DP10RK"},
      {"P-9-D-P-1-0-R-K", "P9DP10RK"},
      {"--p9dp--10rk--", "P9DP10RK"},
      {"\tP9\tDP - 10 RK\t", "P9DP10RK"},
      // Upper case, spaces dropped: the letters and digits as typed.
      {"d6tx 38vg", "D6TX38VG"},
      {"0123 4567", "01234567"},
      {"89ab-cdef", "89ABCDEF"},
      {"ghjk mnpq", "GHJKMNPQ"},
      {"rstv-wxyz", "RSTVWXYZ"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCode(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(NormalizeCode, Length) {
  const std::string msg = "o código tem 8 caracteres, como P9DP-10RK";
  // Length is counted in bytes after removing separators: "P9DP 10R" plus the two-byte accented
  // letter makes 9, and '_' and '\n' are not separators, so those inputs also have 9; "- - \t"
  // leaves nothing.
  for (std::string in :
       {"", "K7QD-92X", "K7QD92X", "P9DP-10RK1", "P9DP_10RK", "- - \t", "P9DP\n10RK", "P9DP 10R\xC3\xA9"}) {
    auto got = NormalizeCode(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().text(), msg) << in;
  }
}

TEST(NormalizeCode, CharactersOutsideTheAlphabet) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"K7QD-92XI", "'I'"},
      {"k7qd-92xi", "'I'"},
      {"K7QD-92XL", "'L'"},
      {"k7qd-92xl", "'L'"},
      {"K7QD-92XO", "'O'"},
      {"k7qd-92xo", "'O'"},
      {"K7QD-92XU", "'U'"},
      {"k7qd-92xu", "'U'"},
      {"IL00-0000", "'I'"},  // the first one, in order
      {"0000-00UO", "'U'"},
      {"P9DP_10R", "'_'"},
      {"P9DP.10R", "'.'"},
      {"P9DP\n10R", "'\\n'"},
      {"P9DP10\xC3\xA9", "'\xC3\x89'"},  // é, upper-cased to É
  };
  for (const auto& c : cases) {
    auto got = NormalizeCode(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().text(), "caractere inválido no código: " + c.shown) << c.in;
  }
}

// ---- the exchange ----

TEST(Pair, SignedRequestAndCompleteCredential) {
  PairingEndpoint ep;
  ep.answer(
      PairAnswer::Success("agt_42", "Caixa 1", "Padaria <Sol> & Filhos", "wss://gateway.test/agent/v1/tunnel", 1));
  const Time before = Time::Now();
  auto cred = pairAt(ep, ep.baseURL());
  const Time after = Time::Now();
  ASSERT_TRUE(cred.ok()) << cred.error().text();

  auto seen = ep.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0].request;
  const auto& check = seen[0].check;
  // The endpoint checked the signed request and found it valid.
  EXPECT_TRUE(check.ok) << check.problem;
  EXPECT_TRUE(check.signatureValid);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/agent/v1/pair");
  EXPECT_EQ(req.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(req.header("User-Agent").value_or(""), "durev-iziru/1.1.0");
  EXPECT_EQ(check.code, "P9DP10RK");
  EXPECT_EQ(check.agentVersion, "1.1.0");
  EXPECT_EQ(check.os, "linux");
  EXPECT_EQ(check.arch, "amd64");
  EXPECT_EQ(check.hostname, "host-1");
  // The request lists the contract versions the agent supports, here only 1.
  EXPECT_EQ(check.contracts, std::vector<int64_t>{1});

  EXPECT_EQ(cred->agentId, "agt_42");
  EXPECT_EQ(cred->name, "Caixa 1");
  EXPECT_EQ(cred->companyName, "Padaria <Sol> & Filhos");
  EXPECT_EQ(cred->gateway, ep.baseURL());
  EXPECT_EQ(cred->tunnelUrl, "wss://gateway.test/agent/v1/tunnel");
  EXPECT_EQ(cred->contract, 1);
  EXPECT_TRUE(cred->pendingKey.empty());
  EXPECT_FALSE(cred->revokedAt.has_value());
  // The stored key is the one whose public half was posted.
  auto priv = credential::PrivateKey(cred->key);
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(credential::PublicKeyB64URL(*priv), check.publicKey);
  // One instant for both, now.
  EXPECT_EQ(cred->pairedAt, cred->keyCreatedAt);
  EXPECT_LE(before, cred->pairedAt);
  EXPECT_LE(cred->pairedAt, after);
  EXPECT_FALSE(cred->NeedsRotation(after));

  // The caller saves it; it loads back field by field.
  support::TempDir dir("pairing-test");
  const std::string file = dir.file("agent.json");
  // Save then Load must give back an equal credential.
  ASSERT_FALSE(credential::Save(file, *cred));
  auto loaded = credential::Load(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, *cred);
}

// Two pairings with the same code and endpoint must produce different keys, and both requests must
// carry valid signatures.
TEST(Pair, EveryPairingMakesANewKey) {
  PairingEndpoint ep;
  auto a = pairAt(ep, ep.baseURL());
  auto b = pairAt(ep, ep.baseURL());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->key, b->key);
  auto seen = ep.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].check.publicKey, seen[1].check.publicKey);
  EXPECT_TRUE(seen[0].check.signatureValid && seen[1].check.signatureValid);
}

TEST(Pair, OperatingSystemAndArchitectureNames) {
  struct Case {
    std::string os, arch, wantOS, wantArch;
  } cases[] = {
      {"linux", "amd64", "linux", "amd64"},   {"windows", "arm64", "windows", "arm64"},
      {"darwin", "amd64", "darwin", "amd64"}, {"freebsd", "386", "other", "other"},
      {"Linux", "AMD64", "other", "other"},   {"", "", "other", "other"},
  };
  PairingEndpoint ep;
  for (const auto& c : cases) {
    auto cred = Pair(Context::Background(), clientFor(ep), ep.baseURL(), kCode, kVersion, c.os, c.arch, "");
    ASSERT_TRUE(cred.ok()) << cred.error().text();
    auto seen = ep.seen();
    EXPECT_EQ(seen.back().check.os, c.wantOS) << c.os;
    EXPECT_EQ(seen.back().check.arch, c.wantArch) << c.arch;
    // An empty host name is sent as empty and the request is still accepted.
    EXPECT_EQ(seen.back().check.hostname, "");
    EXPECT_TRUE(seen.back().check.ok) << seen.back().check.problem;
  }
}

TEST(Pair, TrailingSlashIsDroppedOnce) {
  PairingEndpoint ep;
  // One trailing slash is removed both from the stored gateway and from the request path.
  auto cred = pairAt(ep, ep.baseURL() + "/");
  ASSERT_TRUE(cred.ok()) << cred.error().text();
  EXPECT_EQ(cred->gateway, ep.baseURL());
  ASSERT_EQ(ep.seen().size(), 1u);
  EXPECT_EQ(ep.seen()[0].request.target, "/agent/v1/pair");

  // Only one: the second "/" stays in the address.
  auto twice = pairAt(ep, ep.baseURL() + "//");
  ASSERT_EQ(ep.seen().size(), 2u);
  // The second slash stays, so the request goes to "//agent/v1/pair", the endpoint answers 404 and
  // Pair gives the generic HTTP message.
  EXPECT_EQ(ep.seen()[1].request.target, "//agent/v1/pair");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "pareamento falhou (HTTP 404)");
}

TEST(Pair, BadCodeFailsBeforeAnythingElse) {
  PairingEndpoint plain(false);
  // An invalid code fails with no client setup; the endpoint sees no request.
  auto r = Pair(Context::Background(), {}, plain.baseURL(), "K7QD-92XI", kVersion, "linux", "amd64", "h");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "caractere inválido no código: 'I'");
  auto s = Pair(Context::Background(), {}, plain.baseURL(), "K7QD-92X", kVersion, "linux", "amd64", "h");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "o código tem 8 caracteres, como P9DP-10RK");
  EXPECT_TRUE(plain.seen().empty());
}

TEST(Pair, ReleaseBuildRefusesPlainGatewayBeforeSending) {
  PairingEndpoint plain(false);
  const std::string port = std::to_string(plain.port());
  for (const std::string& gw :
       std::vector<std::string>{plain.baseURL(), plain.baseURL() + "/", "HTTPS://127.0.0.1:" + port,
                                "ftp://127.0.0.1:" + port, "127.0.0.1:" + port, ""}) {
    auto r = Pair(Context::Background(), {}, gw, kCode, kVersion, "linux", "amd64", "h");
    ASSERT_FALSE(r.ok()) << gw;
    EXPECT_EQ(r.error().text(), "o endereço do Zirod precisa ser https://") << gw;
  }
  EXPECT_TRUE(plain.seen().empty());
}

TEST(Pair, DevelopmentBuildTakesPlainGatewayAndPlainTunnel) {
  PairingEndpoint plain(false);
  plain.answer(PairAnswer::Success("agt_dev", "", "", "ws://127.0.0.1:9/agent/v1/tunnel", 1));
  tunnel::HTTPClient client;
  client.EnvProxy = false;
  // With version "dev" a plain http gateway and a ws tunnel are accepted, and the single trailing
  // slash is still removed.
  auto cred = Pair(Context::Background(), client, plain.baseURL() + "/", kCode, "dev", "linux", "amd64", "h");
  ASSERT_TRUE(cred.ok()) << cred.error().text();
  EXPECT_EQ(cred->gateway, plain.baseURL());
  EXPECT_EQ(cred->tunnelUrl, "ws://127.0.0.1:9/agent/v1/tunnel");
  ASSERT_EQ(plain.seen().size(), 1u);
  EXPECT_EQ(plain.seen()[0].request.header("User-Agent").value_or(""), "durev-iziru/dev");
  EXPECT_TRUE(plain.seen()[0].check.ok) << plain.seen()[0].check.problem;
}

TEST(Pair, TunnelAddressMustBeSecure) {
  PairingEndpoint ep;
  struct Case {
    std::string tunnelUrl;
    bool ok;
  } cases[] = {
      {"wss://gw.example/agent/v1/tunnel", true},
      {"ws://gw.example/agent/v1/tunnel", false},
      {"WSS://gw.example/agent/v1/tunnel", false},
      {"https://gw.example/agent/v1/tunnel", false},
      {"gw.example", false},
  };
  for (const auto& c : cases) {
    ep.answer(PairAnswer::Success("agt_1", "", "", c.tunnelUrl, 1));
    auto r = pairAt(ep, ep.baseURL());
    EXPECT_EQ(r.ok(), c.ok) << c.tunnelUrl;
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().text(), "tunnelUrl inválida na resposta de pareamento");
    }
  }
  // A development build takes ws:// too, but nothing else.
  ep.answer(PairAnswer::Success("agt_1", "", "", "ws://gw.example/t", 1));
  EXPECT_TRUE(pairAt(ep, ep.baseURL(), "dev").ok());
  ep.answer(PairAnswer::Success("agt_1", "", "", "http://gw.example/t", 1));
  auto r = pairAt(ep, ep.baseURL(), "dev");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "tunnelUrl inválida na resposta de pareamento");
}

TEST(Pair, IncompleteSuccessIsInvalid) {
  PairingEndpoint ep;
  std::vector<PairAnswer> answers = {
      PairAnswer::Success("", "n", "c", "wss://gw/t", 1),  // no agentId
      PairAnswer::Success("agt_1", "n", "c", "", 1),       // no tunnelUrl
  };
  // Empty, non-JSON, non-object, wrongly typed, trailing text after the object and a string
  // contract all fail with one message.
  for (std::string body : {"", "não é json", "[]", "null", "{\"agentId\":7,\"tunnelUrl\":\"wss://gw/t\"}",
                           "{\"agentId\":\"a\",\"tunnelUrl\":\"wss://gw/t\"} x",
                           "{\"agentId\":\"a\",\"tunnelUrl\":\"wss://gw/t\",\"contract\":\"1\"}"}) {
    PairAnswer a;
    a.body = body;
    answers.push_back(a);
  }
  for (const auto& a : answers) {
    ep.answer(a);
    auto r = pairAt(ep, ep.baseURL());
    ASSERT_FALSE(r.ok()) << a.body;
    EXPECT_EQ(r.error().text(), "resposta de pareamento inválida") << a.body;
    // No Error is attached for these, so callers can tell a bad answer from a refusal that carries
    // a status.
    EXPECT_EQ(As<Error>(r.error()), nullptr);
  }
}

TEST(Pair, ProblemTypesGiveTheirMessages) {
  struct Case {
    int status;
    std::string type, message;
  } cases[] = {
      {400, "connect.agent_pairing_bad_request", "pedido de pareamento recusado pelo Zirod"},
      {426, "connect.agent_contract_unsupported",
       "esta versão do agente é antiga demais para o Zirod: baixe a versão nova"},
      {410, "connect.agent_pairing_code_invalid", "código inválido, já usado ou expirado: gere outro na tela do Zirod"},
      {429, "connect.agent_pairing_rate_limited", "muitas tentativas: espere alguns minutos e tente de novo"},
      // The type decides, whatever the status.
      {500, "connect.agent_pairing_code_invalid", "código inválido, já usado ou expirado: gere outro na tela do Zirod"},
      {403, "connect.agent_revoked", "pareamento falhou (HTTP 403)"},
      {409, "", "pareamento falhou (HTTP 409)"},
      {404, "CONNECT.AGENT_PAIRING_CODE_INVALID", "pareamento falhou (HTTP 404)"},
      {201, "", "pareamento falhou (HTTP 201)"},
      {302, "", "pareamento falhou (HTTP 302)"},
  };
  PairingEndpoint ep;
  for (const auto& c : cases) {
    ep.answer(PairAnswer::Problem(c.status, c.type));
    auto r = pairAt(ep, ep.baseURL());
    ASSERT_FALSE(r.ok()) << c.type;
    EXPECT_EQ(r.error().text(), c.message);
    const Error* e = As<Error>(r.error());
    ASSERT_NE(e, nullptr) << c.type;
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Type, c.type);
    EXPECT_EQ(e->Message, c.message);
    // Without a Retry-After header the wait stays zero.
    EXPECT_EQ(e->RetryAfter, Duration::zero());
  }
}

TEST(Pair, RetryAfterInWholeSeconds) {
  struct Case {
    std::optional<std::string> header;
    Duration want;
  } cases[] = {
      {"120", 120s}, {"0", 0s},
      {" 7 ", 7s},   {std::nullopt, 0s},
      {"", 0s},      {"abc", 0s},
      {"1.5", 0s},   {"Wed, 21 Oct 2015 07:28:00 GMT", 0s},
      {"-3", 0s},    {"99999999999999999999", 0s},
  };
  PairingEndpoint ep;
  for (const auto& c : cases) {
    PairAnswer a = PairAnswer::Problem(429, "connect.agent_pairing_rate_limited");
    if (c.header) a.headers.emplace_back("Retry-After", *c.header);
    ep.answer(a);
    auto r = pairAt(ep, ep.baseURL());
    ASSERT_FALSE(r.ok());
    const Error* e = As<Error>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 429);
    EXPECT_EQ(e->Message, "muitas tentativas: espere alguns minutos e tente de novo");
    EXPECT_EQ(e->RetryAfter, c.want) << c.header.value_or("(absent)");
  }
}

TEST(Pair, HtmlErrorPage) {
  PairingEndpoint ep;
  PairAnswer a;
  a.status = 500;
  a.contentType = "text/html";
  a.body = "<html><body><h1>Internal Server Error</h1></body></html>";
  ep.answer(a);
  auto r = pairAt(ep, ep.baseURL());
  // An HTML error page gives only the status text, and the Error has an empty type.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pareamento falhou (HTTP 500)");
  const Error* e = As<Error>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Type, "");
}

TEST(Pair, RedirectIsNotFollowed) {
  PairingEndpoint ep;
  PairAnswer a = PairAnswer::Problem(307, "");
  // The 307 points back at the same path, yet the endpoint sees only one request: redirects are
  // not followed.
  a.headers.emplace_back("Location", ep.baseURL() + "/agent/v1/pair");
  ep.answer(a);
  auto r = pairAt(ep, ep.baseURL());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pareamento falhou (HTTP 307)");
  EXPECT_EQ(ep.seen().size(), 1u);
}

// A JSON answer padded with blanks to exactly n bytes.
std::string paddedSuccess(size_t n) {
  // Drops the success answer's closing brace, pads with spaces and puts the brace back, so the
  // result is still valid JSON of exactly n bytes; n must exceed the unpadded answer's length.
  std::string head = PairAnswer::Success("agt_big", "", "", "wss://gw/t", 1).body;
  head.pop_back();  // the closing brace goes last
  std::string s = head + std::string(n - head.size() - 1, ' ') + "}";
  EXPECT_EQ(s.size(), n);
  return s;
}

TEST(Pair, AnswerIsReadOnlyUpToTheCap) {
  PairingEndpoint ep;
  // The first 65,536 bytes are a whole answer: what follows is never read.
  PairAnswer fits;
  // The padded answer fills the cap exactly, and the megabyte after it is never read, so it cannot
  // spoil the parse.
  fits.body = paddedSuccess(kMaxAnswerBytes) + std::string(1 << 20, 'x');
  ep.answer(fits);
  auto r = pairAt(ep, ep.baseURL());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->agentId, "agt_big");

  // One byte more and the cut answer no longer parses.
  PairAnswer over;
  // One byte over: the read stops at the cap, before the closing brace, so the answer no longer
  // parses.
  over.body = paddedSuccess(kMaxAnswerBytes + 1);
  ep.answer(over);
  auto s = pairAt(ep, ep.baseURL());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "resposta de pareamento inválida");
}

TEST(Pair, HugeErrorBodyStopsTheTransfer) {
  PairingEndpoint ep;
  PairAnswer huge = PairAnswer::Problem(503, "");
  // A 64 MiB error body; the client reads only what it needs and closes the connection.
  huge.body = "<html>" + std::string(64 << 20, 'x');
  ep.answer(huge);
  auto r = pairAt(ep, ep.baseURL());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pareamento falhou (HTTP 503)");
  // The client hung up long before the endpoint could send it all.
  ASSERT_TRUE(eventually([&] { return ep.seen().at(0).clientLeftEarly; }));
  EXPECT_LT(ep.seen().at(0).bodyBytesSent, huge.body.size());
}

TEST(Pair, StalledEndpointEndsWithTheContext) {
  PairingEndpoint ep;
  PairAnswer stall;
  // The endpoint waits 60 s before sending any header, far past the context's 150 ms deadline.
  stall.stallBeforeHead = 60s;
  ep.answer(stall);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = pairAt(ep, ep.baseURL(), kVersion, kCode, ctx);
  ASSERT_FALSE(r.ok());
  // The failure names the gateway and carries the context's deadline error, which Is can find.
  EXPECT_EQ(r.error().text(), "não alcançou o Zirod em " + ep.baseURL() + ": context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  // Ended by the context, not by the endpoint.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(eventually([&] { return !ep.seen().empty() && ep.seen()[0].clientLeftEarly; }));

  // A cancel from elsewhere ends it at once too.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // Cancels after 100 ms from another thread while Pair is still waiting.
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r2 = pairAt(ep, ep.baseURL(), kVersion, kCode, ctx2);
  canceller.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(Is(r2.error(), ErrCanceled));
  EXPECT_EQ(r2.error().text(), "não alcançou o Zirod em " + ep.baseURL() + ": context canceled");
}

TEST(Pair, AnswerCutShortKeepsWhatArrived) {
  PairingEndpoint ep;
  // The head and part of the body came, then nothing: what was read counts.
  PairAnswer partial = PairAnswer::Problem(429, "connect.agent_pairing_rate_limited");
  partial.headers.emplace_back("Retry-After", "30");
  partial.body += std::string(1000, ' ');
  partial.stallInBody = true;
  partial.stallAfterBytes = partial.body.size() - 1000;  // the whole document, without the padding
  ep.answer(partial);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = pairAt(ep, ep.baseURL(), kVersion, kCode, ctx);
  ASSERT_FALSE(r.ok());
  const Error* e = As<Error>(r.error());
  ASSERT_NE(e, nullptr) << r.error().text();
  EXPECT_EQ(e->Type, "connect.agent_pairing_rate_limited");
  EXPECT_EQ(e->RetryAfter, 30s);

  PairAnswer cut = PairAnswer::Success("agt_1", "", "", "wss://gw/t", 1);
  cut.stallInBody = true;
  // Only 10 bytes of a success answer arrive before the stall, so the cut text fails to parse.
  cut.stallAfterBytes = 10;
  ep.answer(cut);
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 200ms);
  auto s = pairAt(ep, ep.baseURL(), kVersion, kCode, ctx2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "resposta de pareamento inválida");
}

TEST(Pair, UnknownCertificateAuthorityIsRefused) {
  PairingEndpoint ep;
  // Without the endpoint's CA the handshake fails, and the failure is reported as not reaching the
  // gateway.
  tunnel::HTTPClient client;  // the system's roots only
  client.EnvProxy = false;
  auto r = Pair(Context::Background(), client, ep.baseURL(), kCode, kVersion, "linux", "amd64", "h");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("não alcançou o Zirod em " + ep.baseURL() + ": ", 0), 0u) << r.error().text();
  // The handshake failed: nothing was posted.
  EXPECT_TRUE(ep.seen().empty());

  // A CA the client trusts, but a certificate for another name.
  PairingEndpoint other(true, {"other.test"});
  tunnel::HTTPClient c2 = clientFor(other);
  testsupport::TestProxy proxy;
  proxy.set_upstream_port(other.port());
  c2.Proxy = proxy.url();
  auto s = Pair(Context::Background(), c2, "https://gateway.test:" + std::to_string(other.port()), kCode, kVersion,
                "linux", "amd64", "h");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("não alcançou o Zirod em https://gateway.test:", 0), 0u) << s.error().text();
  EXPECT_TRUE(other.seen().empty());
}

TEST(Pair, UnreachableAndInvalidAddresses) {
  // The port is closed, so the connection fails with the address in the message.
  testsupport::ClosedPort closed("127.0.0.1", 0);
  const std::string gw = "https://127.0.0.1:" + std::to_string(closed.port());
  auto r = Pair(Context::Background(), {}, gw, kCode, kVersion, "linux", "amd64", "h");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("não alcançou o Zirod em " + gw + ": ", 0), 0u) << r.error().text();

  // No host at all reads as an address that is not https.
  EXPECT_FALSE(Pair(Context::Background(), {}, "https://", kCode, kVersion, "linux", "amd64", "h").ok());
  // A space in the host, an unclosed bracket and a port above 65535 are rejected as invalid
  // addresses before any connection.
  for (std::string bad : {"https://exa mple.com", "https://[::1", "https://host:99999"}) {
    auto s = Pair(Context::Background(), {}, bad, kCode, kVersion, "linux", "amd64", "h");
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().text().rfind("endereço do Zirod inválido: ", 0), 0u) << bad << " -> " << s.error().text();
  }
}

TEST(Pair, ThroughAConnectProxy) {
  PairingEndpoint ep;
  testsupport::TestProxy proxy;
  proxy.set_upstream_port(ep.port());
  tunnel::HTTPClient client = clientFor(ep);
  client.Proxy = proxy.url();
  // A name only the proxy knows: the agent never looks it up itself.
  const std::string gw = "https://gateway.test:" + std::to_string(ep.port());
  auto cred = Pair(Context::Background(), client, gw, kCode, kVersion, "linux", "amd64", "h");
  ASSERT_TRUE(cred.ok()) << cred.error().text();
  EXPECT_EQ(cred->gateway, gw);
  auto heads = proxy.requests();
  ASSERT_EQ(heads.size(), 1u);
  // The proxy saw a single CONNECT naming the host and port, not an address the agent resolved.
  EXPECT_EQ(heads[0].rfind("CONNECT gateway.test:" + std::to_string(ep.port()) + " ", 0), 0u) << heads[0];
  ASSERT_EQ(ep.seen().size(), 1u);
  EXPECT_TRUE(ep.seen()[0].check.ok) << ep.seen()[0].check.problem;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves any current value so the destructor can restore it or unset the variable if it was
  // absent; name must outlive the object, as a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    support::SetEnv(name, value);
  }
  ~ScopedEnv() {
    if (old_) {
      support::SetEnv(name_, *old_);
    } else {
      support::UnsetEnv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Pair, ProxyFromTheEnvironment) {
  PairingEndpoint ep;
  testsupport::TestProxy proxy;
  proxy.set_upstream_port(ep.port());
  // Both spellings are set, so the test passes whichever one the client reads.
  ScopedEnv https("HTTPS_PROXY", proxy.url());
  ScopedEnv lower("https_proxy", proxy.url());
  tunnel::HTTPClient client = clientFor(ep);
  client.EnvProxy = true;
  const std::string gw = "https://gateway.test:" + std::to_string(ep.port());
  auto cred = Pair(Context::Background(), client, gw, kCode, kVersion, "linux", "amd64", "h");
  ASSERT_TRUE(cred.ok()) << cred.error().text();
  ASSERT_EQ(proxy.requests().size(), 1u);

  // Loopback addresses never go through the environment's proxy.
  auto direct = Pair(Context::Background(), client, ep.baseURL(), kCode, kVersion, "linux", "amd64", "h");
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(ep.seen().size(), 2u);
}

}  // namespace
}  // namespace durev::pairing
