#include "executor/errors.h"

#include "allowlist/decision.h"
#include "sqlguard/sqlguard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace durev::executor {
namespace {

const durev::Error& kRefused = allowlist::ErrNotAllowed;
const durev::Error& kReadOnly = sqlguard::ErrNotReadOnly;

durev::Error connRefused(const std::string& addr) {
  return MakeError<NetOpError>("dial", "tcp", addr, durev::Error::New("connect: connection refused"));
}

const Error& rec(const durev::Error& e) {
  const Error* r = As<Error>(e);
  EXPECT_NE(r, nullptr) << e.text();
  static const Error none("", "", false);
  return r ? *r : none;
}

TEST(ExecutorError, TextIsCodeColonMessage) {
  auto e = newError(kTooLarge, "resposta maior que 10 bytes", false);
  EXPECT_EQ(e.text(), "too_large: resposta maior que 10 bytes");
  auto wrapped = Wrap("consulta: %w", e);
  ASSERT_NE(As<Error>(wrapped), nullptr);
  EXPECT_EQ(As<Error>(wrapped)->Code, "too_large");
}

TEST(ExecutorError, VocabularyIsSnakeCaseAscii) {
  EXPECT_EQ(Codes().size(), 12u);
  for (auto c : Codes()) {
    ASSERT_FALSE(c.empty());
    for (char ch : c) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << c;
  }
}

TEST(Classify, NoErrorGivesNone) { EXPECT_FALSE(classify(Context::Background(), {})); }

TEST(Classify, WrappedRecordComesOutUnchanged) {
  auto inner = newError(kQueryFailed, "tabela não existe", false, {{"dbCode", "208"}});
  auto outer = Wrap("consulta falhou: %w", Wrap("camada: %w", inner));
  auto got = classify(Context::Background(), outer);
  EXPECT_TRUE(got.same(inner));
  EXPECT_EQ(got.text(), "query_failed: tabela não existe");
  EXPECT_EQ(rec(got).Detail.at("dbCode"), "208");
  EXPECT_FALSE(rec(got).Retryable);
}

TEST(Classify, RefusalKeepsWholeWrappedText) {
  auto denied = Wrap("%w: https://x.local:443 não está liberado", kRefused);
  auto outer = Wrap("verificando: %w", denied);
  auto got = classify(Context::Background(), outer);
  EXPECT_EQ(rec(got).Code, "not_allowed");
  EXPECT_EQ(rec(got).Message, "verificando: fora da lista local do agente: https://x.local:443 não está liberado");
  EXPECT_FALSE(rec(got).Retryable);
}

TEST(Classify, GuardRefusal) {
  auto got = classify(Context::Background(), Wrap("%w: DELETE", kReadOnly));
  EXPECT_EQ(rec(got).Code, "not_read_only");
  EXPECT_EQ(rec(got).Message, kReadOnly.text() + ": DELETE");
}

TEST(Classify, RefusalWinsOverCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(rec(classify(ctx, Wrap("%w: x", kRefused))).Code, "not_allowed");
  EXPECT_EQ(rec(classify(ctx, Wrap("%w: x", kReadOnly))).Code, "not_read_only");
}

TEST(Classify, ContextDecidesOverNetworkError) {
  auto [cctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = classify(cctx, connRefused("127.0.0.1:1"));
  EXPECT_EQ(rec(got).Code, "cancelled");
  EXPECT_EQ(rec(got).Message, "cancelado");
  EXPECT_FALSE(rec(got).Retryable);

  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(-1));
  got = classify(dctx, connRefused("127.0.0.1:1"));
  EXPECT_EQ(rec(got).Code, "timeout");
  EXPECT_EQ(rec(got).Message, "tempo esgotado");
  EXPECT_TRUE(rec(got).Retryable);
  dcancel();
}

TEST(Classify, DeadlineErrorWithoutContext) {
  auto got = classify(Context::Background(), Wrap("lendo: %w", ErrDeadlineExceeded));
  EXPECT_EQ(rec(got).Code, "timeout");
}

TEST(Classify, NetworkErrors) {
  auto got = classify(Context::Background(), Wrap("Post \"http://x\": %w", connRefused("127.0.0.2:8080")));
  EXPECT_EQ(rec(got).Code, "connect_failed");
  EXPECT_EQ(rec(got).Message, "não conectou: dial 127.0.0.2:8080: connect: connection refused");
  EXPECT_TRUE(rec(got).Retryable);

  // A failed lookup inside a dial names the name.
  auto dns = MakeError<NetOpError>("dial", "tcp", "", MakeError<DNSError>("api.interna", "no such host"));
  got = classify(Context::Background(), dns);
  EXPECT_EQ(rec(got).Message, "não conectou: nome não encontrado (api.interna)");

  // Joined dial errors (every pinned address failed) are network errors too.
  auto joined = joinErrors({connRefused("127.0.0.2:1"), connRefused("127.0.0.3:1")});
  got = classify(Context::Background(), Wrap("conexão: %w", joined));
  EXPECT_EQ(rec(got).Code, "connect_failed");
  EXPECT_EQ(rec(got).Message, "não conectou: dial 127.0.0.2:1: connect: connection refused");
}

TEST(Classify, UnknownGivesNone) { EXPECT_FALSE(classify(Context::Background(), durev::Error::New("algo estranho"))); }

TEST(ShortNetErr, Forms) {
  auto noAddr = MakeError<NetOpError>("read", "tcp", "", durev::Error::New("connection reset by peer"));
  EXPECT_EQ(shortNetErr(noAddr), "read : connection reset by peer");
  EXPECT_EQ(shortNetErr(durev::Error::New("x")), "x");
  EXPECT_FALSE(isNetErr(durev::Error::New("x")));
  EXPECT_TRUE(isNetErr(Wrap("a: %w", noAddr)));
  EXPECT_EQ(noAddr.text(), "read tcp: connection reset by peer");
  EXPECT_EQ(connRefused("[::1]:80").text(), "dial tcp [::1]:80: connect: connection refused");
}

TEST(Scrub, Table) {
  struct Case {
    std::string message, secret, want;
  } cases[] = {
      {"login failed pw=ab", "ab", "login failed pw=ab"},
      {"senha s3c errada; de novo s3c", "s3c", "senha *** errada; de novo ***"},
      {"nada aqui", "segredo", "nada aqui"},
      {"", "abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.message, c.secret), c.want) << c.message;

  std::string long600(600, 'x');
  auto got = scrub(long600, "");
  EXPECT_EQ(got, std::string(500, 'x') + "\u2026");
  EXPECT_EQ(scrub(std::string(500, 'y'), ""), std::string(500, 'y'));
  // The cut happens after the replacement: the secret is never half-shown.
  std::string msg = std::string(498, 'a') + "segredo";
  EXPECT_EQ(scrub(msg, "segredo"), std::string(498, 'a') + "**\u2026");
}

}  // namespace
}  // namespace durev::executor
