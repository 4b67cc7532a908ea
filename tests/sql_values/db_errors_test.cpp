// Database error classes.

#include <gtest/gtest.h>

#include "executor/errors.h"
#include "executor/http.h"
#include "sql/db_errors.h"

namespace durev::sql {
namespace {

using executor::JoinError;
using executor::NetOpError;

// Expected fields of the executor::Error record that classifyDB returns; the whole detail map is
// compared, so a missing or extra key fails the row.
struct Want {
  std::string code;
  std::string message;
  // In this table only the Oracle connect_failed rows expect true; the Firebird connect_failed
  // rows stay false.
  bool retryable;
  // Rows with no recognised database code, which covers TLS, generic errors and Firebird errors on
  // a non-Firebird engine, expect an empty map.
  std::map<std::string, std::string> detail;
};

// Checks one classified error against its expectation and tags every failure with the row label,
// so a failing row in the table can be found.
void expectRecord(const Error& err, const Want& w, const std::string& label) {
  // ASSERT only leaves this helper, so a null result fails its own row and the loop in Rows goes
  // on to the next one.
  ASSERT_TRUE(err) << label;
  // Null here means classifyDB returned some error type other than the executor record.
  const auto* e = As<executor::Error>(err);
  ASSERT_NE(e, nullptr) << label;
  EXPECT_EQ(e->Code, w.code) << label;
  EXPECT_EQ(e->Message, w.message) << label;
  EXPECT_EQ(e->Retryable, w.retryable) << label;
  EXPECT_EQ(e->Detail, w.detail) << label;
}

// Shorthands that build bare driver errors; rows wrap them with Wrap to test that the record is
// found beneath other layers.
Error mssql(int32_t n, std::string msg) { return MakeError<MSSQLError>(n, std::move(msg)); }
Error ora(int32_t code, std::string msg) { return MakeError<OracleError>(code, std::move(msg)); }
// The status list keeps its order because the classification depends on the position of the codes
// in it.
Error fb(std::vector<int64_t> st, std::string msg) { return MakeError<FirebirdError>(std::move(st), std::move(msg)); }

// One table case: the engine name and the password go to classifyDB together with the error, and
// the label names the case in failure output.
struct Row {
  std::string label;
  std::string engine;
  Error err;
  // Text to mask in the message; a password shorter than 3 bytes is left unmasked, and a longer
  // one is masked at every occurrence.
  std::string password;
  Want want;
};

TEST(ClassifyDB, Rows) {
  // Every TLS row expects this hint in front of the full chain text, wrapping prefixes included,
  // e.g. tls + "falhou" for the text-only wrap.
  const std::string tls = std::string(kTLSHint);
  // Oracle rows keep the wrapping text and expect a quoted dbCode padded to five digits (1017
  // gives "ORA-01017"), while wider codes such as 123456 are left unpadded. SQL Server rows drop
  // the wrapping, and Firebird rows keep it.
  const Row rows[] = {
      // SQL Server: the server's own message, without the run's wrapping.
      {"mssql login failed",
       "sqlserver",
       Wrap("consulta: %w", mssql(18456, "Login failed for user 'sa'.")),
       "",
       {"auth_failed", "Login failed for user 'sa'.", false, {{"dbCode", "18456"}}}},
      {"mssql 4060",
       "sqlserver",
       mssql(4060, "Cannot open database \"x\" requested by the login."),
       "",
       {"auth_failed", "Cannot open database \"x\" requested by the login.", false, {{"dbCode", "4060"}}}},
      {"mssql 18452",
       "sqlserver",
       mssql(18452, "untrusted domain"),
       "",
       {"auth_failed", "untrusted domain", false, {{"dbCode", "18452"}}}},
      {"mssql other",
       "sqlserver",
       Wrap("consulta: %w", mssql(208, "Invalid object name 'x'.")),
       "",
       {"query_failed", "Invalid object name 'x'.", false, {{"dbCode", "208"}}}},
      {"mssql password scrubbed",
       "sqlserver",
       mssql(102, "near 's3cret': syntax"),
       "s3cret",
       {"query_failed", "near '***': syntax", false, {{"dbCode", "102"}}}},
      // SQL Server errors are recognised whatever the engine.
      {"mssql under another engine",
       "oracle",
       mssql(18456, "Login failed"),
       "",
       {"auth_failed", "Login failed", false, {{"dbCode", "18456"}}}},
      // Oracle.
      {"ora 1017",
       "oracle",
       Wrap("consulta: %w", ora(1017, "ORA-01017: invalid username/password")),
       "",
       {"auth_failed", "consulta: ORA-01017: invalid username/password", false, {{"dbCode", "\"ORA-01017\""}}}},
      {"ora 1005",
       "oracle",
       ora(1005, "null password"),
       "",
       {"auth_failed", "null password", false, {{"dbCode", "\"ORA-01005\""}}}},
      {"ora 28000",
       "oracle",
       ora(28000, "locked"),
       "",
       {"auth_failed", "locked", false, {{"dbCode", "\"ORA-28000\""}}}},
      {"ora 12170",
       "oracle",
       ora(12170, "timeout"),
       "",
       {"connect_failed", "timeout", true, {{"dbCode", "\"ORA-12170\""}}}},
      {"ora 12505", "oracle", ora(12505, "sid"), "", {"connect_failed", "sid", true, {{"dbCode", "\"ORA-12505\""}}}},
      {"ora 12514", "oracle", ora(12514, "svc"), "", {"connect_failed", "svc", true, {{"dbCode", "\"ORA-12514\""}}}},
      {"ora 12541",
       "oracle",
       ora(12541, "no listener"),
       "",
       {"connect_failed", "no listener", true, {{"dbCode", "\"ORA-12541\""}}}},
      {"ora other",
       "oracle",
       ora(942, "table or view does not exist"),
       "",
       {"query_failed", "table or view does not exist", false, {{"dbCode", "\"ORA-00942\""}}}},
      {"ora wide code", "oracle", ora(123456, "x"), "", {"query_failed", "x", false, {{"dbCode", "\"ORA-123456\""}}}},
      {"ora password scrubbed",
       "oracle",
       ora(1017, "user/hunter2 rejected"),
       "hunter2",
       {"auth_failed", "user/*** rejected", false, {{"dbCode", "\"ORA-01017\""}}}},
      // Firebird: the first listed status code decides, even after others.
      {"fb 335544344",
       "firebird",
       fb({335544344}, "I/O error"),
       "",
       {"connect_failed", "I/O error", false, {{"dbCode", "335544344"}}}},
      {"fb 335544734",
       "firebird",
       fb({335544734}, "db error"),
       "",
       {"connect_failed", "db error", false, {{"dbCode", "335544734"}}}},
      {"fb auth after others",
       "firebird",
       Wrap("consulta: %w", fb({335544569, 335544436, 335544472}, "login")),
       "",
       {"auth_failed", "consulta: login", false, {{"dbCode", "335544472"}}}},
      {"fb first listed wins",
       "firebird",
       fb({1, 335544472, 335544344}, "x"),
       "",
       {"auth_failed", "x", false, {{"dbCode", "335544472"}}}},
      {"fb none listed",
       "firebird",
       fb({335544569, 335544634}, "Dynamic SQL Error"),
       "",
       {"query_failed", "Dynamic SQL Error", false, {{"dbCode", "335544569"}}}},
      {"fb empty status", "firebird", fb({}, "odd"), "", {"query_failed", "odd", false, {}}},
      {"fb engine in capitals",
       "Firebird",
       fb({335544472}, "login"),
       "",
       {"auth_failed", "login", false, {{"dbCode", "335544472"}}}},
      // Firebird rules apply only to Firebird requests.
      {"fb under sqlserver", "sqlserver", fb({335544472}, "login"), "", {"query_failed", "login", false, {}}},
      // Refused certificates.
      {"tls node",
       "sqlserver",
       MakeError<TLSCertError>(TLSCertError::Reason::Verification, "x509: bad"),
       "",
       {"connect_failed", tls + "x509: bad", false, {}}},
      {"tls wrapped twice",
       "oracle",
       Wrap("não conectou: %w",
            Wrap("tls: %w", MakeError<TLSCertError>(TLSCertError::Reason::UnknownAuthority, "unknown authority"))),
       "",
       {"connect_failed", tls + "não conectou: tls: unknown authority", false, {}}},
      {"tls hidden by a text-only wrap",
       "sqlserver",
       WrapAs("falhou", MakeError<TLSCertError>(TLSCertError::Reason::HostnameMismatch, "names differ")),
       "",
       {"connect_failed", tls + "falhou", false, {}}},
      {"tls inside a net op",
       "firebird",
       MakeError<NetOpError>("dial", "tcp", "127.0.0.1:3050",
                             MakeError<TLSCertError>(TLSCertError::Reason::Verification, "bad chain")),
       "",
       {"connect_failed", tls + "dial tcp 127.0.0.1:3050: bad chain", false, {}}},
      {"tls inside a join",
       "sqlserver",
       executor::joinErrors({Error::New("first"), MakeError<executor::CertVerifyError>("cert refused")}),
       "",
       {"connect_failed", tls + "first\ncert refused", false, {}}},
      {"tls text",
       "sqlserver",
       Wrap("consulta: %w", Error::New("TLS Handshake failed: EOF")),
       "",
       {"connect_failed", tls + "consulta: TLS Handshake failed: EOF", false, {}}},
      {"tls password scrubbed",
       "sqlserver",
       Error::New("TLS Handshake failed for pw123"),
       "pw123",
       {"connect_failed", tls + "TLS Handshake failed for ***", false, {}}},
      // Anything else.
      {"unknown",
       "sqlserver",
       Wrap("leitura: %w", Error::New("boom")),
       "",
       {"query_failed", "leitura: boom", false, {}}},
      {"password of 3 bytes",
       "oracle",
       Error::New("bad abc and abc"),
       "abc",
       {"query_failed", "bad *** and ***", false, {}}},
      {"password of 2 bytes left alone", "oracle", Error::New("bad ab"), "ab", {"query_failed", "bad ab", false, {}}},
      {"password of 1 byte left alone", "oracle", Error::New("bad a"), "a", {"query_failed", "bad a", false, {}}},
  };
  // Every row goes through the same public entry point; the label is the only way to tell which
  // case failed.
  for (const auto& r : rows) expectRecord(classifyDB(r.engine, r.err, r.password), r.want, r.label);
}

// A 600-byte message comes back as its first 500 bytes followed by a single ellipsis character
// (U+2026), which is three bytes in UTF-8.
TEST(ClassifyDB, LongTextsAreCut) {
  std::string msg(600, 'x');
  auto got = classifyDB("oracle", Error::New(msg), "");
  const auto* e = As<executor::Error>(got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, std::string(500, 'x') + "\u2026");
  // The SQL Server path takes the server text rather than the chain text, yet it is cut to the
  // same limit.
  auto ms = classifyDB("sqlserver", mssql(1, msg), "");
  EXPECT_EQ(As<executor::Error>(ms)->Message, std::string(500, 'x') + "\u2026");
}

// Calls the per-engine matchers and the TLS check directly, without going through classifyDB.
TEST(ClassifyDB, Parts) {
  // A matcher returns an empty Error when its own driver record is absent, which lets classifyDB
  // move on to the next check.
  EXPECT_FALSE(mssqlError(Error::New("x"), ""));
  // Each matcher recognises only its own driver's record, even when the message text would fit.
  EXPECT_FALSE(oracleError(mssql(1, "x"), "x"));
  EXPECT_FALSE(firebirdError(ora(1, "x"), "x"));
  // The Oracle record is found beneath two Wrap layers.
  EXPECT_TRUE(oracleError(Wrap("a: %w", Wrap("b: %w", ora(1017, "x"))), "x"));
  EXPECT_FALSE(isTLSErr(Error::New("tls handshake failed")));  // the client's exact wording only
  // A default-constructed Error is not a TLS error.
  EXPECT_FALSE(isTLSErr(Error()));
  // A CertVerifyError counts as TLS even beneath a Wrap, the same as the TLSCertError rows in the
  // table.
  EXPECT_TRUE(isTLSErr(Wrap("a: %w", MakeError<executor::CertVerifyError>("x"))));
  // The SQL Server record is found at any depth, and its text alone is the message.
  auto deep = mssqlError(Wrap("consulta: %w", Wrap("rpc: %w", mssql(18456, "Login failed for user 'u'."))), "");
  // The result must be non-empty before it is dereferenced below.
  ASSERT_TRUE(deep);
  EXPECT_EQ(As<executor::Error>(deep)->Message, "Login failed for user 'u'.");
}

}  // namespace
}  // namespace durev::sql
