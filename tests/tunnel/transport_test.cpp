/*
 * Exercises the agent's WebSocket tunnel client end to end against an in-process TLS gateway, a
 * plain ws gateway and a CONNECT proxy from the test support code. Each test builds DialOptions,
 * usually through optsFor, and calls Dial. It then drives the returned connection's read,
 * writeText and close while the gateway side accepts, sends, closes or drops. Failures are
 * classified through UpgradeStatusOf, CloseStatusOf and Is against ErrDeadlineExceeded or
 * ErrCanceled, and exact error text is pinned only where it is part of the behaviour. The last
 * tests cover proxy choice from explicit options and from the HTTPS_PROXY, HTTP_PROXY and NO_PROXY
 * variables.
 */
#include "tunnel/transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "gateway/gateway.h"
#include "support/env.h"
#include "support/listener.h"

namespace durev::tunnel {
namespace {

using namespace std::chrono_literals;
using testsupport::TestGateway;
using testsupport::UpgradeMode;

// Passes the gateway's own CA so its certificate verifies and offers a single subprotocol.
// EnvProxy is turned off so that a proxy variable present in the test process cannot reroute the
// dial. Tests copy the result and tweak single fields.
DialOptions optsFor(const TestGateway& gw) {
  DialOptions o;
  o.URL = gw.url();
  o.UserAgent = "durev-iziru/1.1.0";
  o.Subprotocols = {"durev-iziru.v1"};
  o.RootCAsPEM = gw.caPEM();
  o.EnvProxy = false;
  return o;
}

// Checks the upgrade request as the gateway saw it: User-Agent, offered subprotocol, an empty
// extensions header and the target path. It then makes one round trip in each direction, where
// text arrives with binary false, the agent's text reaches the gateway, and a binary frame arrives
// with binary true.
TEST(Transport, DialsWithUserAgentOfferAndNoExtensions) {
  TestGateway gw;
  auto conn = Dial(Context::Background(), optsFor(gw));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto g = gw.accept();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->upgrade().userAgent, "durev-iziru/1.1.0");
  EXPECT_EQ(g->upgrade().protocols, "durev-iziru.v1");
  EXPECT_EQ(g->upgrade().extensions, "");
  EXPECT_EQ(g->upgrade().target, "/agent/v1/tunnel");
  EXPECT_EQ((*conn)->subprotocol(), "durev-iziru.v1");

  ASSERT_TRUE(g->sendText(R"({"type":"challenge","nonce":"n"})"));
  auto m = (*conn)->read(Context::Background(), 5s);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, R"({"type":"challenge","nonce":"n"})");

  // writeText returns an Error that converts to false on success, hence ASSERT_FALSE. read instead
  // returns a result checked with ok().
  ASSERT_FALSE((*conn)->writeText(Context::Background(), R"({"type":"hello"})", 5s));
  EXPECT_EQ(g->read().value_or(""), R"({"type":"hello"})");

  ASSERT_TRUE(g->sendBinary("\x01\x02"));
  auto b = (*conn)->read(Context::Background(), 5s);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->binary);
}

// A refused upgrade is a failed Dial whose error still carries the HTTP status, so UpgradeStatusOf
// can recover 426 from it.
TEST(Transport, UpgradeAnsweredWith426CarriesTheStatus) {
  TestGateway gw(UpgradeMode::kRefuse426);
  auto conn = Dial(Context::Background(), optsFor(gw));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(UpgradeStatusOf(conn.error()), 426);
}

// Dial succeeds whether the gateway selects no subprotocol or one the agent never offered.
// subprotocol() returns the gateway's answer unchanged, empty string included.
TEST(Transport, SelectedSubprotocolIsReportedAsIs) {
  for (auto [mode, want] : std::vector<std::pair<UpgradeMode, std::string>>{
           {UpgradeMode::kNoSubprotocol, ""}, {UpgradeMode::kOtherSubprotocol, "durev-iziru.v99"}}) {
    TestGateway gw(mode);
    auto conn = Dial(Context::Background(), optsFor(gw));
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_EQ((*conn)->subprotocol(), want);
  }
}

// Boundary of the inbound limit: a frame of exactly kMaxFrameBytes arrives whole. One byte more
// makes read fail, and the agent closes with 1009, the WebSocket code for a message too big. The
// 10 s limits leave room for moving such large frames over loopback.
TEST(Transport, InboundLimitIsEightMiBAndOversizeClosesWith1009) {
  TestGateway gw;
  auto conn = Dial(Context::Background(), optsFor(gw));
  ASSERT_TRUE(conn.ok());
  auto g = gw.accept();
  ASSERT_TRUE(g);
  std::string exact(kMaxFrameBytes, 'a');
  g->sendTextNowait(exact);
  auto m = (*conn)->read(Context::Background(), 10s);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->data.size(), kMaxFrameBytes);

  g->sendTextNowait(std::string(kMaxFrameBytes + 1, 'a'));
  auto big = (*conn)->read(Context::Background(), 10s);
  ASSERT_FALSE(big.ok());
  ASSERT_TRUE(g->waitClosed());
  EXPECT_EQ(g->peerCloseCode(), 1009);
}

// Covers standard and application-range close codes. Each must survive both the raw read error and
// the same error wrapped with %w, so CloseStatusOf has to look through wrapping.
TEST(Transport, GatewayCloseCodeIsReadable) {
  for (int code : {1001, 4401, 4403, 4409, 4426, 4503, 4000}) {
    TestGateway gw;
    auto conn = Dial(Context::Background(), optsFor(gw));
    ASSERT_TRUE(conn.ok());
    auto g = gw.accept();
    ASSERT_TRUE(g);
    g->close(code, "motivo");
    auto m = (*conn)->read(Context::Background(), 5s);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(CloseStatusOf(m.error()), code);
    EXPECT_EQ(CloseStatusOf(Wrap("leitura: %w", m.error())), code);
  }
}

// A close message without a status is still a close: it reads as 1005
// ("no status received"), never as 0, which means the agent ended it.
TEST(Transport, CloseWithoutStatusReadsAs1005) {
  TestGateway gw;
  auto conn = Dial(Context::Background(), optsFor(gw));
  ASSERT_TRUE(conn.ok());
  auto g = gw.accept();
  ASSERT_TRUE(g);
  g->close(0);  // an empty close payload
  auto m = (*conn)->read(Context::Background(), 5s);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(CloseStatusOf(m.error()), 1005);
  // The error text is pinned as well, so the 1005 shows up in messages and not only through
  // CloseStatusOf.
  EXPECT_EQ(m.error().text(), "websocket: close 1005");
}

// A connection cut without any close frame gives -1 from CloseStatusOf, which keeps it apart from
// both a received close (1005 or a real code) and an agent-side end (0).
TEST(Transport, DroppedConnectionCarriesNoCloseStatus) {
  TestGateway gw;
  auto conn = Dial(Context::Background(), optsFor(gw));
  ASSERT_TRUE(conn.ok());
  auto g = gw.accept();
  g->drop();
  auto m = (*conn)->read(Context::Background(), 5s);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(CloseStatusOf(m.error()), -1);
}

// The agent's close puts both code and reason into the close frame. The test waits on waitClosed
// before reading what the gateway received.
TEST(Transport, AgentCloseSendsCodeAndReason) {
  TestGateway gw;
  auto conn = Dial(Context::Background(), optsFor(gw));
  ASSERT_TRUE(conn.ok());
  auto g = gw.accept();
  (*conn)->close(1002, "expected challenge");
  ASSERT_TRUE(g->waitClosed());
  EXPECT_EQ(g->peerCloseCode(), 1002);
  EXPECT_EQ(g->peerCloseReason(), "expected challenge");
}

// First half: nothing is sent, so a 50 ms read limit ends in ErrDeadlineExceeded. Second half
// reads on a fresh connection with a 0s limit. That read must end in ErrCanceled and not in a
// deadline, so 0s does not time the read out. Only the cancel the helper thread fires after 30 ms
// can stop it, and the 3 s bound catches a read that ignored cancellation.
TEST(Transport, ReadTimeoutAndCancellation) {
  TestGateway gw;
  auto conn = Dial(Context::Background(), optsFor(gw));
  ASSERT_TRUE(conn.ok());
  auto g = gw.accept();
  auto m = (*conn)->read(Context::Background(), 50ms);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrDeadlineExceeded)) << m.error().text();

  auto conn2 = Dial(Context::Background(), optsFor(gw));
  ASSERT_TRUE(conn2.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = (*conn2)->read(ctx, 0s);
  // Joined before any ASSERT can return early, because destroying a joinable std::thread
  // terminates the process.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A write that cannot finish within its own limit fails with ErrDeadlineExceeded, and the
// connection is unusable afterwards.
TEST(Transport, WriteStuckPastItsLimitEndsTheConnection) {
  TestGateway gw;
  auto conn = Dial(Context::Background(), optsFor(gw));
  ASSERT_TRUE(conn.ok());
  auto g = gw.accept();
  ASSERT_TRUE(g);
  // The gateway stops reading at the first message, so the socket buffers
  // fill and a later write can no longer finish.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Sets open under the mutex and wakes every waiter. The destructor calls it too.
    void release() {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    }
    ~Gate() { release(); }
  };
  auto gate = std::make_shared<Gate>();
  // The gateway's message callback blocks on the first message until release or 20 s, whichever
  // comes first, so the gateway drains nothing more from the socket. The lambda holds its own
  // shared_ptr, so the Gate lives as long as the callback does.
  g->onMessage([gate](const std::string&) {
    std::unique_lock lk(gate->mu);
    gate->cv.wait_for(lk, 20s, [&] { return gate->open; });
    return true;
  });
  // Each message is 1 MiB. The loop sends at most 64 of them, each with a 200 ms limit, and stops
  // at the first error, leaving it in err.
  const std::string big(1u << 20, 'x');
  Error err;
  int written = 0;
  // Loopback buffers hold a few MiB: 64 MiB cannot all fit.
  while (written < 64 && !(err = (*conn)->writeText(Context::Background(), big, 200ms))) ++written;
  // Released before the assertions so the gateway's reader is not left blocked for up to 20 s when
  // an assertion returns early.
  gate->release();
  ASSERT_TRUE(err) << "every write finished";
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.text();
  // At least one message had to fit, so the failure came from full buffers and not from a
  // connection that was broken from the start.
  EXPECT_GT(written, 0);
  // Dropped: a read ends with the connection, not with its own time limit.
  auto m = (*conn)->read(Context::Background(), 5s);
  ASSERT_FALSE(m.ok());
  EXPECT_FALSE(Is(m.error(), ErrDeadlineExceeded)) << m.error().text();
}

// Without the custom roots, Dial must fail at the TLS stage. The test only requires the substring
// "tls" in the error text.
TEST(Transport, UntrustedCertificateIsRefused) {
  TestGateway gw;
  auto o = optsFor(gw);
  o.RootCAsPEM.clear();  // system roots do not know the test CA
  auto conn = Dial(Context::Background(), o);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().text().find("tls"), std::string::npos) << conn.error().text();
}

// These host names do not resolve locally, so the proxy, pinned to the gateway's port, is what
// reaches the server in both dials. Only the URL host changes between the two dials, and the
// certificate is checked against that host, not against the proxy or the address actually reached.
// Both dials go through the proxy, hence two recorded requests.
TEST(Transport, CertificateForAnotherNameIsRefused) {
  TestGateway gw;
  testsupport::TestProxy proxy;
  proxy.set_upstream_port(gw.port());
  auto o = optsFor(gw);
  o.Proxy = proxy.url();
  o.URL = "wss://gateway.example:" + std::to_string(gw.port()) + "/agent/v1/tunnel";
  auto conn = Dial(Context::Background(), o);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().text().find("tls"), std::string::npos) << conn.error().text();
  // The same route under one of the certificate's own names works.
  o.URL = "wss://gateway.test:" + std::to_string(gw.port()) + "/agent/v1/tunnel";
  auto ok = Dial(Context::Background(), o);
  EXPECT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(proxy.requests().size(), 2u);
}

// An IP literal in the URL is checked against the certificate too, so this dial passes only if the
// test gateway's certificate covers 127.0.0.1.
TEST(Transport, AddressByIPIsVerifiedAgainstTheCertificate) {
  TestGateway gw;
  auto o = optsFor(gw);
  o.URL = "wss://127.0.0.1:" + std::to_string(gw.port()) + "/agent/v1/tunnel";
  auto conn = Dial(Context::Background(), o);
  EXPECT_TRUE(conn.ok()) << conn.error().text();
}

TEST(Transport, PlainWsOnlyWhenAllowed) {
  DialOptions o;
  o.URL = "ws://127.0.0.1:1/x";
  o.EnvProxy = false;
  auto r = Dial(Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "endereço do túnel precisa ser wss://");
  o.AllowPlain = true;
  r = Dial(Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("conexão TCP"), std::string::npos) << r.error().text();
}

// The plain gateway sends its greeting first, echoes back what the agent writes, and records each
// upgrade request. Exactly one upgrade is expected. A 0s write limit still lets the write
// complete.
TEST(Transport, PlainWsWorksWhenAllowed) {
  testsupport::TestPlainGateway gw(R"({"type":"challenge","nonce":"n"})");
  DialOptions o;
  o.URL = gw.url();
  o.UserAgent = "durev-iziru/dev";
  o.Subprotocols = {"durev-iziru.v1"};
  o.EnvProxy = false;
  o.AllowPlain = true;
  auto conn = Dial(Context::Background(), o);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ((*conn)->subprotocol(), "durev-iziru.v1");
  auto m = (*conn)->read(Context::Background(), 5s);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->data, R"({"type":"challenge","nonce":"n"})");
  ASSERT_FALSE((*conn)->writeText(Context::Background(), "eco", 0s));
  auto e = (*conn)->read(Context::Background(), 5s);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->data, "eco");
  ASSERT_EQ(gw.upgrades().size(), 1u);
  EXPECT_EQ(gw.upgrades()[0].userAgent, "durev-iziru/dev");
  EXPECT_EQ(gw.upgrades()[0].target, "/agent/v1/tunnel");
}

// Timeout bounds the whole dial, including a TLS handshake the peer never answers, and the failure
// is ErrDeadlineExceeded. The 5 s ceiling gives ample slack over the 100 ms limit.
TEST(Transport, WholeDialIsBounded) {
  // A listener that never answers the TLS handshake.
  support::Listener silent;
  DialOptions o;
  o.URL = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/";
  o.EnvProxy = false;
  o.Timeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Dial(Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Percent-escapes in the proxy credentials are decoded before Basic encoding, so %20 is sent as a
// space. The CONNECT line names the gateway as host:port and must open the request.
TEST(Transport, ConnectProxyWithAuthorization) {
  TestGateway gw;
  testsupport::TestProxy proxy;
  auto o = optsFor(gw);
  o.Proxy = proxy.url("ana:s%20gredo");
  auto conn = Dial(Context::Background(), o);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(gw.accept());
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string authority = "127.0.0.1:" + std::to_string(gw.port());
  EXPECT_EQ(reqs[0].rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << reqs[0];
  // base64("ana:s gredo")
  EXPECT_NE(reqs[0].find("Proxy-Authorization: Basic YW5hOnMgZ3JlZG8=\r\n"), std::string::npos) << reqs[0];
}

// Both userinfo strings contain '@'. Each expected Basic value is the encoding of the whole
// userinfo, so the split has to happen at the last '@'. In the second case, the text after the
// first '@' looks like an address and must not be taken as the proxy host.
TEST(Transport, ProxyPasswordWithAtGoesOnlyToTheProxy) {
  TestGateway gw;
  testsupport::TestProxy proxy;
  proxy.set_upstream_port(gw.port());
  // User information runs to the last "@": what follows it is the proxy.
  struct Case {
    std::string userinfo;
    std::string basic;
  } cases[] = {{"svcuser:Pr0xy@Pa55", "c3ZjdXNlcjpQcjB4eUBQYTU1"}, {"u:p@127.0.0.2", "dTpwQDEyNy4wLjAuMg=="}};
  for (const auto& c : cases) {
    auto o = optsFor(gw);
    o.Proxy = proxy.url(c.userinfo);
    auto conn = Dial(Context::Background(), o);
    ASSERT_TRUE(conn.ok()) << c.userinfo << ": " << conn.error().text();
    ASSERT_TRUE(gw.accept());
  }
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    // Requests are recorded in dial order, one per case, and are matched to cases by index.
    EXPECT_NE(reqs[i].find("Proxy-Authorization: Basic " + cases[i].basic + "\r\n"), std::string::npos) << reqs[i];
  }
  // A host the parser would cut short is refused, not dialled.
  auto o = optsFor(gw);
  o.Proxy = "http://u:p@127.0.0.1.example:3128";
  auto bad = Dial(Context::Background(), o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "endereço de proxy inválido");
}

// Changes process environment variables. They are unset right after the two dials and before any
// ASSERT, so an early return cannot leave them set for later tests. The first dial goes through
// HTTPS_PROXY. Once NO_PROXY lists the host, the second dial goes direct and fails because the
// name does not resolve, with the 2 s Timeout bounding that failure. Only the first CONNECT
// reaches the proxy.
TEST(Transport, EnvironmentProxyIsUsedWhenNoneIsGiven) {
  TestGateway gw;
  testsupport::TestProxy proxy;
  proxy.set_upstream_port(gw.port());
  auto o = optsFor(gw);
  o.EnvProxy = true;
  o.URL = "wss://gateway.test:" + std::to_string(gw.port()) + "/agent/v1/tunnel";
  support::SetEnv("HTTPS_PROXY", proxy.url("ana:segredo"));
  auto conn = Dial(Context::Background(), o);
  support::SetEnv("NO_PROXY", "gateway.test");
  o.Timeout = 2s;
  auto direct = Dial(Context::Background(), o);  // no proxy: the name does not resolve
  support::UnsetEnv("HTTPS_PROXY");
  support::UnsetEnv("NO_PROXY");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_FALSE(direct.ok());
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("CONNECT gateway.test:" + std::to_string(gw.port()) + " HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[0].find("Proxy-Authorization: Basic YW5hOnNlZ3JlZG8=\r\n"), std::string::npos);
}

TEST(Transport, ProxyFromEnvironment) {
  struct Case {
    std::string scheme, host;
    std::map<std::string, std::string> env;
    std::string want;
  };
  std::vector<Case> cases = {
      {"wss", "gw.zirod.com", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"wss", "gw.zirod.com", {{"https_proxy", "http://q:3128"}}, "http://q:3128"},
      {"wss", "gw.zirod.com", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"ws", "gw.zirod.com", {{"HTTP_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"wss", "gw.zirod.com", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "zirod.com"}}, ""},
      {"wss", "gw.zirod.com", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ".zirod.com"}}, ""},
      {"wss", "zirod.com", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ".zirod.com"}}, "http://p"},
      {"wss", "gw.zirod.com", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "other.com, *"}}, ""},
      {"wss", "gw.zirod.com", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ":443,[],"}}, "http://p"},
      {"wss", "10.1.2.3", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"wss", "11.1.2.3", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p"},
      {"wss", "localhost", {{"HTTPS_PROXY", "http://p"}}, ""},
      {"wss", "127.0.0.1", {{"HTTPS_PROXY", "http://p"}}, ""},
      {"wss", "::1", {{"HTTPS_PROXY", "http://p"}}, ""},
  };
  for (const auto& c : cases) {
    // Unset keys come back as an empty string, so an absent variable and an empty one look the
    // same to the function.
    auto got = ProxyFromEnvironment(c.scheme, c.host, [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got.url, c.want) << c.scheme << " " << c.host;
  }
}

}  // namespace
}  // namespace durev::tunnel
