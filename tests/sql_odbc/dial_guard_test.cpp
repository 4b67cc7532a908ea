// The guarded dial: every connection the driver opens for a request goes
// only to admitted, pinned addresses; redirects are checked; other threads
// and other times are untouched.

#include "sql/odbc/dial_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fixture.h"
#include "support/http/test_ca.h"
#include "support/listener.h"
#include "support/temp_dir.h"

namespace durev::sql::odbc::testing {
namespace {

using testsupport::TdsReply;
using testsupport::TdsRequest;
using testsupport::TdsResultSet;
using testsupport::TdsServer;
namespace tds = testsupport::tds;

using support::Listener;

// connect() to 127.0.0.1:port from the calling thread; the errno on failure.
int Dial(int port) {
  // Opens a fresh IPv4 stream socket for each call and closes it whatever the outcome, so no dial
  // leaves a socket open. errno is captured right after connect, before close can overwrite it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// Resolves the name through getaddrinfo and keeps only the IPv4 answers, as text. The service
// "1433" only fills the port field, which is then dropped. A failed lookup gives an empty vector
// rather than an error, so callers just compare against the address list they expect.
std::vector<std::string> Lookup(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(name, "1433", &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[64];
    if (ai->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      out.push_back(buf);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// Builds the dialer that a DialGuardScope enforces. pinned and pinnedPort name the request's own
// target, and pins becomes the decision's pinned addresses: the only answers that name gets while
// the scope is open.
GuardDialer DialerFor(std::shared_ptr<const allowlist::List> list, std::string pinned, int64_t port,
                      std::vector<allowlist::IP> pins) {
  GuardDialer d;
  d.engine = "sqlserver";
  d.list = std::move(list);
  d.pinned = std::move(pinned);
  d.pinnedPort = port;
  d.decision.Pinned = std::move(pins);
  return d;
}

TEST(DialGuard, OnlyTheGuardedThreadIsChecked) {
  Listener open;
  auto list = ListOf({Rule("127.0.0.1", 1)});  // admits nothing we dial
  auto dialer = DialerFor(list, "sql.test", 1433, {allowlist::IP::V4(127, 0, 0, 3)});
  {
    // While the scope lives, dials from this thread are checked. The listener's port is not port
    // 1, so connect fails with EACCES. The scope keeps the refusal as an allowlist error whose
    // text names the refused address and port.
    DialGuardScope scope(Context::Background(), dialer);
    EXPECT_EQ(Dial(open.port()), EACCES);
    Error refusal = scope.refusal();
    EXPECT_TRUE(Is(refusal, allowlist::ErrNotAllowed)) << refusal.text();
    EXPECT_EQ(refusal.text(), "fora da lista local do agente: conexão a 127.0.0.1:" + std::to_string(open.port()) +
                                  " não está liberada");
    // The request's own name answers only its pinned address.
    EXPECT_EQ(Lookup("sql.test"), std::vector<std::string>{"127.0.0.3"});
    // Name matching ignores case: the upper-case spelling gets the same pinned answer.
    EXPECT_EQ(Lookup("SQL.TEST"), std::vector<std::string>{"127.0.0.3"});
    // Another thread, at the same time, is not guarded.
    int other = -1;
    std::vector<std::string> otherLookup;
    // The thread is joined before its results are read, so its dial and lookup both run while this
    // thread's scope is still open.
    std::thread t([&] {
      other = Dial(open.port());
      otherLookup = Lookup("127.0.0.1");
    });
    t.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(otherLookup, std::vector<std::string>{"127.0.0.1"});
  }
  // The same thread once the scope is over.
  EXPECT_EQ(Dial(open.port()), 0);
  // Only inequality is asserted. Once the scope is gone, sql.test gets whatever the system
  // resolver says, possibly nothing, but no longer the pinned 127.0.0.3.
  EXPECT_NE(Lookup("sql.test"), std::vector<std::string>{"127.0.0.3"});
}

TEST(DialGuard, TheRequestsOwnTargetUsesItsDecisionAndOthersGoThroughCheckDial) {
  Listener a, b;
  // The rule admits only port b. Port a is reached solely through pinned and pinnedPort, so both
  // dials succeeding exercises both paths: the decision for the request's own host:port, and the
  // rule check for everything else.
  auto list = ListOf({Rule("127.0.0.1", b.port())});
  // The request targets 127.0.0.1:a; nothing in the list names that port,
  // but the request's decision already admitted it.
  auto dialer = DialerFor(list, "127.0.0.1", a.port(), {allowlist::IP::V4(127, 0, 0, 1)});
  DialGuardScope scope(Context::Background(), dialer);
  EXPECT_EQ(Dial(a.port()), 0);
  EXPECT_EQ(Dial(b.port()), 0);  // admitted by a rule
  EXPECT_FALSE(scope.refusal());
  // dialed() lists each admitted connect as host:port, in the order the dials were made.
  EXPECT_EQ(scope.dialed(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(a.port()),
                                                      "127.0.0.1:" + std::to_string(b.port())}));
}

// Both driver variables are set first, so the test can watch the scope replace them and then
// restore them.
TEST(DialGuard, DriverVariablesAreTheGuardsOwn) {
  ::setenv("TDSDUMP", "/tmp/durev-should-not-be-used.log", 1);
  ::setenv("FREETDSCONF", "/etc/somewhere.conf", 1);
  auto dialer = DialerFor(ListOf({}), "sql.test", 1433, {});
  {
    // Inside the scope, FREETDSCONF points at the handle's own file given as the third argument.
    // TDSDUMP is removed, and unrelated variables such as PATH stay as they were.
    DialGuardScope scope(Context::Background(), dialer, "/private/handle.conf");
    EXPECT_STREQ(std::getenv("FREETDSCONF"), "/private/handle.conf");
    EXPECT_EQ(std::getenv("TDSDUMP"), nullptr);
    EXPECT_NE(std::getenv("PATH"), nullptr);
  }
  // Leaving the scope puts both variables back to the values they had before it opened.
  EXPECT_STREQ(std::getenv("TDSDUMP"), "/tmp/durev-should-not-be-used.log");
  EXPECT_STREQ(std::getenv("FREETDSCONF"), "/etc/somewhere.conf");
  ::unsetenv("TDSDUMP");
  ::unsetenv("FREETDSCONF");
}

// ---------------------------------------------------------------------------
// Through FreeTDS.

std::string WriteCA(const support::TempDir& dir, const testsupport::TestCA& ca) {
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void. On failure the path is still returned, and the later TLS step fails instead.
  std::string path = dir.path() + "/ca.pem";
  FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  if (f) {
    std::fputs(ca.certPEM().c_str(), f);
    std::fclose(f);
  }
  return path;
}

// "SELECT 1" gets one INT column holding 1. Any other SQL gets a reply with no result set.
TdsReply OneRow(const TdsRequest& r) {
  TdsReply rep;
  if (r.sql == "SELECT 1") {
    TdsResultSet rs;
    rs.columns = {tds::IntN("n", 4)};
    rs.rows = {tds::VIntN(4, 1)};
    rep.results.push_back(rs);
  }
  return rep;
}

TEST(DialGuardFreeTDS, ConnectsOnlyToThePinnedAddressAndChecksTheName) {
  auto ca = testsupport::TestCA::Generate();
  support::TempDir dir;
  std::string caFile = WriteCA(dir, ca);
  // Two listeners on the same port: sql.test resolves to both, the rule
  // admits only 127.0.0.3.
  TdsServer::Options ob;
  ob.bindIP = "127.0.0.3";
  ob.user = kUser;
  ob.password = kPassword;
  ob.tls = ca.Issue({"sql.test"});
  ob.handler = OneRow;
  TdsServer pinned(ob);
  // Both servers share the certificate and credentials; only the bind address differs. A login
  // reaching the wrong one would therefore still succeed, and only the per-server counters tell
  // them apart.
  TdsServer::Options oa = ob;
  oa.bindIP = "127.0.0.2";
  oa.port = pinned.port();
  TdsServer other(oa);

  auto resolver = std::make_shared<MapResolver>();
  resolver->names["sql.test"] = {allowlist::IP::V4(127, 0, 0, 2), allowlist::IP::V4(127, 0, 0, 3)};
  auto rule = Rule("127.0.0.3/32", pinned.port());
  rule.CAFile = caFile;
  auto list = ListOf({rule});
  auto t = Target("sql.test", pinned.port(), list, resolver);
  ASSERT_EQ(t.decision.Pinned, std::vector<allowlist::IP>{allowlist::IP::V4(127, 0, 0, 3)});
  auto engine = NewSQLServerEngine();
  auto conn = engine->open(t);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto c = (*conn)->connect(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto out = RunQuery(**c, "SELECT 1");
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(pinned.logins().size(), 1u);
  // localIP is the address the login arrived on, so it shows the driver went to the pinned
  // address. other having no connections shows it never tried 127.0.0.2.
  EXPECT_EQ(pinned.logins()[0].localIP, "127.0.0.3");
  EXPECT_TRUE(pinned.logins()[0].tls);  // and the certificate for sql.test verified
  EXPECT_EQ(other.connections(), 0);

  // A certificate for another name is refused although the address is right.
  TdsServer::Options oc = ob;
  // Port 0 is set explicitly so this server gets a port of its own rather than one copied from
  // earlier options.
  oc.port = 0;
  oc.tls = ca.Issue({"elsewhere.test"});
  TdsServer wrongName(oc);
  auto rule2 = Rule("127.0.0.3/32", wrongName.port());
  rule2.CAFile = caFile;
  auto t2 = Target("sql.test", wrongName.port(), ListOf({rule2}), resolver);
  auto conn2 = engine->open(t2);
  ASSERT_TRUE(conn2.ok());
  auto c2 = (*conn2)->connect(Context::Background());
  ASSERT_FALSE(c2.ok());
  // The address is admitted and pinned, so only the name check on the certificate can fail. That
  // check is made against sql.test, not against 127.0.0.3.
  auto* tls = As<TLSCertError>(c2.error());
  ASSERT_NE(tls, nullptr) << c2.error().text();
  EXPECT_EQ(tls->Why, TLSCertError::Reason::HostnameMismatch);
}

// target serves the queries. front is the server the client reaches first, and it routes the
// client on to target.
struct Redirect {
  std::unique_ptr<TdsServer> target;
  std::unique_ptr<TdsServer> front;
};

Redirect RedirectPair() {
  Redirect r;
  TdsServer::Options ot;
  ot.user = kUser;
  ot.password = kPassword;
  ot.handler = OneRow;
  r.target = std::make_unique<TdsServer>(ot);
  TdsServer::Options of = ot;
  of.routeTo = std::make_pair(std::string("127.0.0.1"), r.target->port());
  r.front = std::make_unique<TdsServer>(of);
  return r;
}

TEST(DialGuardFreeTDS, RedirectToAHostNoRuleAdmitsIsRefused) {
  auto r = RedirectPair();
  auto list = ListOf({[&] {
    auto x = Rule("127.0.0.1", r.front->port());
    // The pair serves no TLS, so encryption is disabled for the front rule.
    x.Encrypt = "disable";
    return x;
  }()});
  auto engine = NewSQLServerEngine();
  // Only front's port is admitted; no rule names the redirect's target port.
  auto conn = engine->open(Target("127.0.0.1", r.front->port(), list));
  ASSERT_TRUE(conn.ok());
  auto c = (*conn)->connect(Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), allowlist::ErrNotAllowed)) << c.error().text();
  EXPECT_NE(c.error().text().find("conexão a 127.0.0.1:" + std::to_string(r.target->port()) + " não está liberada"),
            std::string::npos)
      << c.error().text();
  // front saw the one login that produced the redirect, and target was never connected, so the
  // refusal came before any dial to it.
  EXPECT_EQ(r.front->logins().size(), 1u);
  EXPECT_EQ(r.target->connections(), 0);

  // Through the executor it is the allowlist refusal.
  auto exec = Executor(list);
  Sink sink;
  auto req = Request("127.0.0.1", r.front->port(), "SELECT 1");
  Error err = exec->Query(Context::Background(), &req, sink);
  auto* e = ExecError(err);
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->Code, "not_allowed");
  EXPECT_EQ(r.target->connections(), 0);
}

TEST(DialGuardFreeTDS, RedirectToAnAdmittedHostSucceeds) {
  auto r = RedirectPair();
  auto front = Rule("127.0.0.1", r.front->port());
  front.Encrypt = "disable";
  auto target = Rule("127.0.0.1", r.target->port());
  target.Encrypt = "disable";
  // With both ports admitted, the redirect is followed: one login at each server, and the query
  // reaches target's batches.
  auto list = ListOf({front, target});
  auto exec = Executor(list);
  Sink sink;
  auto req = Request("127.0.0.1", r.front->port(), "SELECT 1");
  Error err = exec->Query(Context::Background(), &req, sink);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.endCount, 1);
  EXPECT_EQ(r.front->logins().size(), 1u);
  EXPECT_EQ(r.target->logins().size(), 1u);
  ASSERT_FALSE(r.target->batches().empty());
}

}  // namespace
}  // namespace durev::sql::odbc::testing
