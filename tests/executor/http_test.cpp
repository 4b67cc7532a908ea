#include "executor/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "allowlist/allowlist.h"
#include "allowlist/resolver.h"
#include "base/base64.h"
#include "base/strings.h"
#include "support/http/http_server.h"
#include "support/http/test_ca.h"
#include "version/version.h"

namespace durev::executor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::ResponseWriter;

class FakeResolver final : public allowlist::Resolver {
 public:
  void set(const std::string& name, std::vector<std::string> ips) {
    std::lock_guard lk(mu_);
    auto& v = names_[name];
    v.clear();
    for (const auto& s : ips) v.push_back(*allowlist::parseIP(s));
  }
  Result<std::vector<allowlist::IP>> LookupNetIP(const Context&, std::string_view, std::string_view host) override {
    std::lock_guard lk(mu_);
    auto it = names_.find(std::string(host));
    if (it == names_.end()) return durev::Error::New("no such host");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<allowlist::IP>> names_;
};

const testsupport::TestCA& testCA() {
  static auto* ca = new testsupport::TestCA(testsupport::TestCA::Generate());
  return *ca;
}

// Valid for api.test and the three loopback addresses the tests use.
const testsupport::TlsIdentity& serverIdentity() {
  static auto* id = new testsupport::TlsIdentity(testCA().Issue({"api.test"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  return *id;
}

const std::string& caFile() {
  static auto* path = new std::string(testsupport::WriteTempFile("ca.pem", testCA().certPEM()));
  return *path;
}

void ok200(const HttpRequest&, ResponseWriter& w) { w.reply({200, "", {{"Content-Type", "text/plain"}}, "ok"}); }

class HttpExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list_ = std::make_shared<allowlist::List>();
    resolver_ = std::make_shared<FakeResolver>();
    h_.Allow = [this] {
      allowCalls_++;
      return std::shared_ptr<const allowlist::List>(list_);
    };
    h_.Resolver = resolver_;
    h_.UserAgent = std::string(version::UserAgent());
    h_.Log = logging::New(logging::WrapOstream(log_), "info", true);
    h_.Dialer.connectTimeout = 2s;
    h_.TLSHandshakeTimeout = 2s;
  }

  // A rule for host with every method admitted on port.
  void allow(const std::string& host, int64_t port, std::string caFile = {}, bool insecure = false) {
    allowlist::HTTPRule r;
    r.Host = host;
    r.Ports = {port};
    r.Methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
    r.CAFile = std::move(caFile);
    r.InsecureSkipVerify = insecure;
    list_->HTTP.push_back(r);
    ASSERT_FALSE(list_->Validate()) << list_->Validate().text();
  }

  Result<contract::HTTPResult> run(contract::HTTPCall c, const Context& ctx = Context::Background()) {
    return h_.Do(ctx, &c);
  }

  static const Error& failure(const Result<contract::HTTPResult>& r) {
    static const Error none("(none)", "(sucesso)", false);
    if (r.ok()) return none;
    const Error* e = As<Error>(r.error());
    EXPECT_NE(e, nullptr) << "not an executor Error: " << r.error().text();
    return e ? *e : none;
  }

  std::shared_ptr<allowlist::List> list_;
  std::shared_ptr<FakeResolver> resolver_;
  std::ostringstream log_;
  std::atomic<int> allowCalls_{0};
  HTTP h_;
};

TEST_F(HttpExecTest, MethodIsUpperCasedAndOptionsRefusedBeforeTheAllowlist) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  auto r = run({"get", srv.url("/a")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(srv.requests().at(0).method, "GET");

  int before = allowCalls_;
  for (std::string m : {"OPTIONS", "trace", "CONNECT", ""}) {
    auto bad = run({m, srv.url("/a")});
    EXPECT_EQ(failure(bad).Code, "bad_request");
    EXPECT_EQ(failure(bad).Message, "método " + Quote(m) + " inválido");
    EXPECT_FALSE(failure(bad).Retryable);
  }
  EXPECT_EQ(allowCalls_, before);
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(HttpExecTest, NoCallIsABadRequest) {
  auto r = h_.Do(Context::Background(), nullptr);
  EXPECT_EQ(failure(r).Code, "bad_request");
  EXPECT_EQ(failure(r).Message, "pedido http vazio");
}

TEST_F(HttpExecTest, UrlWithoutSchemeOrHost) {
  for (std::string u : {"127.0.0.1:8080/x", "/only/path", "http:///x", "mailto:a@b.c", "", "http://[::1"}) {
    auto r = run({"GET", u});
    EXPECT_EQ(failure(r).Code, "bad_request") << u;
    EXPECT_EQ(failure(r).Message, "url inválida") << u;
  }
  EXPECT_EQ(allowCalls_, 0);
}

TEST_F(HttpExecTest, FragmentIsDroppedAndPlaysNoPartInTheDecision) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  // A fragment that would be refused if it were taken as part of the path.
  auto r = run({"GET", srv.url("/ok?q=1#/../%2e%2e;x")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(srv.requests().at(0).target, "/ok?q=1");
}

TEST_F(HttpExecTest, LooseUrlCharactersAreEscaped) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  auto r = run({"GET", srv.url("/café/a b?nome=João&f={x}|y")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(srv.requests().at(0).target, "/caf%C3%A9/a%20b?nome=Jo%C3%A3o&f=%7Bx%7D%7Cy");
  // Still refused: a backslash in the path, control bytes, a bad escape, an odd host.
  auto bs = run({"GET", srv.url("/a\\b")});
  EXPECT_EQ(failure(bs).Code, "not_allowed");
  EXPECT_EQ(failure(bs).Message, "fora da lista local do agente: caminho com %5C não é aceito");
  const std::vector<std::string> invalid = {srv.url("/a\nb"), srv.url("/%zz"), "http://bad host/", "http://h\u00e9st/"};
  for (const auto& u : invalid) {
    EXPECT_EQ(failure(run({"GET", u})).Message, "url inválida") << u;
  }
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(HttpExecTest, NotAllowedKeepsTheRefusalText) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port() == 65535 ? 1 : srv.port() + 1);
  auto r = run({"GET", srv.url("/x")});
  EXPECT_EQ(failure(r).Code, "not_allowed");
  EXPECT_THAT(failure(r).Message, StartsWith("fora da lista local do agente: "));
  EXPECT_FALSE(failure(r).Retryable);
  EXPECT_EQ(srv.connectionsAccepted(), 0);
}

TEST_F(HttpExecTest, RefusedHeadersAreNotSentAndTheRestCanonicalised) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  contract::HTTPCall c{"GET", srv.url("/h")};
  c.headers = {{"hOST", "evil.example"},
               {"content-length", "99"},
               {"Connection", "keep-alive"},
               {"TRANSFER-ENCODING", "chunked"},
               {"user-agent", "curl/1"},
               {"Keep-Alive", "300"},
               {"TE", "trailers"},
               {"Upgrade", "h2c"},
               {"Proxy-Authorization", "Basic x"},
               {"x-custom-THING", "v1"},
               {"authorization", "Bearer t"},
               {"proxy-CONNECTION", "x"},
               {"Trailer", "X-T"}};
  auto r = run(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(req.headerCount("Host"), 1);
  EXPECT_EQ(req.header("User-Agent"), std::string(version::UserAgent()));
  EXPECT_EQ(req.headerCount("User-Agent"), 1);
  for (auto n : {"Content-Length", "Connection", "Transfer-Encoding", "Keep-Alive", "TE", "Upgrade",
                 "Proxy-Authorization", "Proxy-Connection", "Trailer"}) {
    EXPECT_FALSE(req.header(n)) << n << ": " << req.header(n).value_or("");
  }
  bool sawCanonical = false;
  for (const auto& [k, v] : req.headers) sawCanonical |= k == "X-Custom-Thing" && v == "v1";
  EXPECT_TRUE(sawCanonical);
  EXPECT_EQ(req.header("Authorization"), "Bearer t");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(req.header("Accept"));
  EXPECT_FALSE(req.header("Expect"));
}

TEST_F(HttpExecTest, HeaderValuesCannotInjectLines) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "1\r\nX-Evil: 1"}, {"X-A", std::string("a\0b", 3)}, {"X A", "1"}, {"X:A", "1"}}) {
    contract::HTTPCall c{"GET", srv.url("/")};
    c.headers = {{k, v}};
    auto r = run(c);
    EXPECT_EQ(failure(r).Code, "bad_request") << k;
    EXPECT_EQ(failure(r).Message, "pedido inválido");
  }
  EXPECT_EQ(srv.connectionsAccepted(), 0);
}

TEST_F(HttpExecTest, RedirectIsReturnedNotFollowed) {
  HttpServer srv("127.0.0.1", [](const HttpRequest& req, ResponseWriter& w) {
    if (req.target == "/from") {
      w.reply({302, "", {{"Location", "/to"}}, "moved"});
    } else {
      w.reply({200, "", {}, "followed"});
    }
  });
  allow("127.0.0.1", srv.port());
  auto r = run({"GET", srv.url("/from")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.at("location"), "/to");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(HttpExecTest, BodyEncodings) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  struct Case {
    std::string method, body, encoding;
    std::string wantCode;  // empty: sent
    std::string wantMessage, wantBody;
  } cases[] = {
      {"POST", "olá", "", "", "", "olá"},
      {"PUT", "olá", "utf8", "", "", "olá"},
      {"PATCH", Base64Std(std::string("\x00\xff\x01", 3)), "base64", "", "", std::string("\x00\xff\x01", 3)},
      {"POST", "não é base64!", "base64", "bad_request", "corpo base64 inválido", ""},
      {"POST", "00ff", "hex", "bad_request", "bodyEncoding \"hex\" inválido", ""},
      {"POST", "", "hex", "", "", ""},
      {"DELETE", "x", "", "", "", "x"},
      // Large enough that libcurl would otherwise wait for a 100-continue.
      {"POST", std::string(300000, 'p'), "utf8", "", "", std::string(300000, 'p')},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    contract::HTTPCall call{c.method, srv.url("/b")};
    call.body = c.body;
    call.bodyEncoding = c.encoding;
    auto r = run(call);
    if (!c.wantCode.empty()) {
      EXPECT_EQ(failure(r).Code, c.wantCode) << c.encoding;
      EXPECT_EQ(failure(r).Message, c.wantMessage);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), ++sent);
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().body, c.wantBody);
    EXPECT_EQ(reqs.back().header("Content-Length"), std::to_string(c.wantBody.size()));
    EXPECT_FALSE(reqs.back().header("Content-Type"));
    EXPECT_FALSE(reqs.back().header("Expect"));
  }
  // Without a body, only DELETE (and GET) go without a length.
  ASSERT_TRUE(run({"DELETE", srv.url("/b")}).ok());
  EXPECT_FALSE(srv.requests().back().header("Content-Length"));
  ASSERT_TRUE(run({"PUT", srv.url("/b")}).ok());
  EXPECT_EQ(srv.requests().back().header("Content-Length"), "0");
}

TEST_F(HttpExecTest, ResponseCap) {
  const std::string fiveMiB(5242880, 'a');
  const std::string sixMiB(6291456, 'b');
  HttpServer srv("127.0.0.1", [&](const HttpRequest& req, ResponseWriter& w) {
    bool chunked = req.target.find("chunked") != std::string::npos;
    std::string body = req.target.find("six") != std::string::npos ? sixMiB : fiveMiB;
    if (req.target.find("plus") != std::string::npos) body += "z";
    HttpReply rep{200, "", {}, std::move(body)};
    rep.chunked = chunked;
    w.reply(rep);
  });
  allow("127.0.0.1", srv.port());
  struct Case {
    std::string path;
    int64_t max;
    std::string wantCode;  // empty: ok
    std::string wantMessage;
  } cases[] = {
      {"/five", 0, "", ""},
      {"/five/plus", 0, "too_large", "resposta maior que 5242880 bytes"},
      {"/five/chunked", -1, "", ""},
      {"/five/plus/chunked", -7, "too_large", "resposta maior que 5242880 bytes"},
      {"/six", 10485760, "", ""},
      {"/six/plus", 10485760, "too_large", "resposta maior que 6291456 bytes"},
      {"/six/plus/chunked", 10485760, "too_large", "resposta maior que 6291456 bytes"},
      {"/five", 100, "too_large", "resposta maior que 100 bytes"},
      {"/five/chunked", 100, "too_large", "resposta maior que 100 bytes"},
  };
  for (const auto& c : cases) {
    contract::HTTPCall call{"GET", srv.url(c.path)};
    call.maxResponseBytes = c.max;
    auto r = run(call);
    if (c.wantCode.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text();
      EXPECT_EQ(r->body.size(), c.path.find("six") != std::string::npos ? sixMiB.size() : fiveMiB.size());
    } else {
      EXPECT_EQ(failure(r).Code, c.wantCode) << c.path;
      EXPECT_EQ(failure(r).Message, c.wantMessage) << c.path;
      EXPECT_FALSE(failure(r).Retryable);
    }
  }
  EXPECT_EQ(responseCap(0), 5242880);
  EXPECT_EQ(responseCap(-1), 5242880);
  EXPECT_EQ(responseCap(1), 1);
  EXPECT_EQ(responseCap(6291456), 6291456);
  EXPECT_EQ(responseCap(6291457), 6291456);
}

TEST_F(HttpExecTest, BodyAndHeaderShapes) {
  HttpServer srv("127.0.0.1", [](const HttpRequest& req, ResponseWriter& w) {
    if (req.target == "/bin") {
      w.reply({200, "", {}, std::string("\xff\xfe\x00ok", 5)});
    } else {
      w.reply({200,
               "",
               {{"Set-Cookie", "a=1"}, {"Vary", "Accept"}, {"set-cookie", "b=2"}, {"VARY", "Origin"}, {"X-Empty", ""}},
               ""});
    }
  });
  allow("127.0.0.1", srv.port());
  auto bin = run({"GET", srv.url("/bin")});
  ASSERT_TRUE(bin.ok()) << bin.error().text();
  EXPECT_EQ(bin->bodyEncoding, "base64");
  EXPECT_EQ(bin->body, Base64Std(std::string("\xff\xfe\x00ok", 5)));

  auto hdr = run({"GET", srv.url("/h")});
  ASSERT_TRUE(hdr.ok()) << hdr.error().text();
  EXPECT_EQ(hdr->bodyEncoding, "utf8");
  EXPECT_EQ(hdr->body, "");
  EXPECT_EQ(hdr->headers.count("set-cookie"), 0u);
  EXPECT_EQ(hdr->headers.at("vary"), "Accept, Origin");
  EXPECT_EQ(hdr->headers.at("x-empty"), "");
  EXPECT_EQ(hdr->headers.at("content-length"), "0");
}

TEST_F(HttpExecTest, GzipAskedOnlyWhenTheCallerDidNotChoose) {
  const std::string text(200000, 'g');
  HttpServer srv("127.0.0.1", [&](const HttpRequest& req, ResponseWriter& w) {
    HttpReply rep{200, "", {{"Content-Type", "text/plain"}}, text};
    rep.gzip = req.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
    w.reply(rep);
  });
  allow("127.0.0.1", srv.port());

  // The agent asks and unpacks.
  auto r = run({"GET", srv.url("/g")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(srv.requests().back().header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r->body, text);
  EXPECT_EQ(r->headers.count("content-encoding"), 0u);
  EXPECT_EQ(r->headers.count("content-length"), 0u);

  // The caller asked: bytes as received, headers kept.
  contract::HTTPCall c{"GET", srv.url("/g")};
  c.headers = {{"accept-encoding", "gzip"}};
  r = run(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->headers.at("content-encoding"), "gzip");
  EXPECT_EQ(r->bodyEncoding, "base64");
  EXPECT_EQ(*Base64StdDecode(r->body), testsupport::Gzip(text));

  // A range or a HEAD: nothing asked.
  c.headers = {{"Range", "bytes=0-9"}};
  r = run(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(srv.requests().back().header("Accept-Encoding"));
  EXPECT_EQ(r->body, text);
  r = run({"HEAD", srv.url("/g")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(srv.requests().back().header("Accept-Encoding"));
  EXPECT_EQ(r->body, "");

  // The cap counts the unpacked bytes.
  contract::HTTPCall small{"GET", srv.url("/g")};
  small.maxResponseBytes = 1000;
  EXPECT_EQ(failure(run(small)).Code, "too_large");
}

TEST_F(HttpExecTest, GzipBodiesOtherEncodingsAndBrokenStreams) {
  const std::string packed = testsupport::Gzip("primeiro,") + testsupport::Gzip("segundo");
  HttpServer srv("127.0.0.1", [&](const HttpRequest& req, ResponseWriter& w) {
    HttpReply rep{200, "", {{"Content-Encoding", "gzip"}}, packed};
    if (req.target == "/br") rep = {200, "", {{"Content-Encoding", "br"}}, "\x0b\x02\x80raw"};
    if (req.target == "/corrupt") rep.body = packed.substr(0, 12) + std::string(40, 'x');
    if (req.target == "/truncated") rep.body = packed.substr(0, packed.size() - 12);
    if (req.target == "/empty") rep.body.clear();
    w.reply(rep);
  });
  allow("127.0.0.1", srv.port());
  auto r = run({"GET", srv.url("/two-members")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "primeiro,segundo");

  r = run({"GET", srv.url("/br")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->headers.at("content-encoding"), "br");
  EXPECT_EQ(r->body, Base64Std("\x0b\x02\x80raw"));
  EXPECT_EQ(r->bodyEncoding, "base64");

  for (std::string path : {"/corrupt", "/truncated"}) {
    r = run({"GET", srv.url(path)});
    EXPECT_EQ(failure(r).Code, "connect_failed") << path;
    EXPECT_EQ(failure(r).Message, "resposta interrompida") << path;
  }
  r = run({"GET", srv.url("/empty")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpExecTest, EveryConnectionIsClosedAfterItsRequest) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  for (int i = 0; i < 3; ++i) {
    auto r = run({"GET", srv.url("/")});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(srv.waitOpen(0, 2s)) << "connection left open after request " << i;
  }
  EXPECT_EQ(srv.connectionsAccepted(), 3);
}

TEST_F(HttpExecTest, CaFileWithoutCertificate) {
  HttpServer srv("127.0.0.1", ok200, serverIdentity());
  allow("127.0.0.1", srv.port(), testsupport::WriteTempFile("empty.pem", "no certificate here\n"));
  auto r = run({"GET", srv.url("/")});
  EXPECT_EQ(failure(r).Code, "internal");
  EXPECT_EQ(failure(r).Message, "ca_file da lista local sem certificado PEM");
  EXPECT_FALSE(failure(r).Retryable);

  for (std::string unreadable : {"/nonexistent/durev/ca.pem", "/tmp"}) {
    list_->HTTP.clear();
    allow("127.0.0.1", srv.port(), unreadable);
    r = run({"GET", srv.url("/")});
    EXPECT_EQ(failure(r).Code, "internal") << unreadable;
    EXPECT_EQ(failure(r).Message, "não leu ca_file da lista local") << unreadable;
  }
  EXPECT_EQ(srv.connectionsAccepted(), 0);
}

TEST_F(HttpExecTest, CidrRuleDialsPinnedAddressesInOrderAndKeepsTheName) {
  HttpServer srv(
      "127.0.0.3",
      [](const HttpRequest& req, ResponseWriter& w) {
        w.reply({200, "", {}, "from " + req.localIP + " for " + req.header("Host").value_or("")});
      },
      serverIdentity());
  testsupport::ClosedPort refusing("127.0.0.2", srv.port());
  // Listening, but outside the prefix: must never be dialled.
  HttpServer outside("127.0.0.9", ok200, serverIdentity(), srv.port());
  resolver_->set("api.test", {"127.0.0.9", "127.0.0.2", "127.0.0.3"});
  allow("127.0.0.0/30", srv.port(), caFile());

  auto r = run({"GET", "https://api.test:" + std::to_string(srv.port()) + "/p"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "from 127.0.0.3 for api.test:" + std::to_string(srv.port()));
  EXPECT_EQ(outside.connectionsAccepted(), 0);

  // Every pinned address refusing: one connect_failed naming the first.
  resolver_->set("api.test", {"127.0.0.2"});
  r = run({"GET", "https://api.test:" + std::to_string(srv.port()) + "/p"});
  EXPECT_EQ(failure(r).Code, "connect_failed");
  EXPECT_TRUE(failure(r).Retryable);
  EXPECT_EQ(failure(r).Message,
            "não conectou: dial 127.0.0.2:" + std::to_string(srv.port()) + ": connect: connection refused");
}

TEST_F(HttpExecTest, PinnedNameInAnyLetterCaseOrWithTrailingDot) {
  HttpServer srv("127.0.0.3", [](const HttpRequest& req, ResponseWriter& w) {
    w.reply({200, "", {}, "from " + req.localIP});
  });
  resolver_->set("api.test", {"127.0.0.3"});
  allow("127.0.0.0/30", srv.port());
  for (std::string host : {"API.Test", "api.test.", "Api.TEST."}) {
    auto r = run({"GET", "http://" + host + ":" + std::to_string(srv.port()) + "/p"});
    ASSERT_TRUE(r.ok()) << host << ": " << r.error().text();
    EXPECT_EQ(r->body, "from 127.0.0.3") << host;
  }
}

TEST_F(HttpExecTest, SchemeAndNameInAnyLetterCaseOverTls) {
  HttpServer srv("127.0.0.3", ok200, serverIdentity());
  resolver_->set("api.test", {"127.0.0.3"});
  allow("127.0.0.0/30", srv.port(), caFile());
  for (std::string url : {"HTTPS://API.TEST:", "Https://api.test:", "https://api.test.:"}) {
    auto r = run({"GET", url + std::to_string(srv.port()) + "/"});
    ASSERT_TRUE(r.ok()) << url << ": " << r.error().text();
    EXPECT_EQ(r->body, "ok");
  }
}

TEST_F(HttpExecTest, InterimAndCloseDelimitedResponses) {
  HttpServer srv("127.0.0.1", [](const HttpRequest& req, ResponseWriter& w) {
    if (req.target == "/continue") {
      w.write(
          "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nX-Final: 2\r\nContent-Length: "
          "4\r\n\r\ndone");
      return;
    }
    HttpReply rep{200, "", {}, req.target == "/big" ? std::string(2000, 'c') : "closed"};
    rep.omitContentLength = true;
    w.reply(rep);
  });
  allow("127.0.0.1", srv.port());
  auto r = run({"POST", srv.url("/continue")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->headers.count("x-interim"), 0u);
  EXPECT_EQ(r->headers.at("x-final"), "2");
  EXPECT_EQ(r->body, "done");

  r = run({"GET", srv.url("/closed")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "closed");
  contract::HTTPCall c{"GET", srv.url("/big")};
  c.maxResponseBytes = 1999;
  EXPECT_EQ(failure(run(c)).Message, "resposta maior que 1999 bytes");
  c.maxResponseBytes = 2000;
  r = run(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body.size(), 2000u);
}

TEST_F(HttpExecTest, PortWithLeadingZeroReachesTheDecidedPort) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  auto r = run({"GET", "http://127.0.0.1:00" + std::to_string(srv.port()) + "/z"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(srv.requests().at(0).target, "/z");
}

TEST_F(HttpExecTest, HostTheClientCannotUseIsABadRequest) {
  allow("*.empresa.corp", 80);
  for (std::string host : {"x!y.empresa.corp", "x$y.empresa.corp", "x=y.empresa.corp", "x(y).empresa.corp"}) {
    auto r = run({"GET", "http://" + host + "/"});
    EXPECT_EQ(failure(r).Code, "bad_request") << host;
    EXPECT_EQ(failure(r).Message, "pedido inválido") << host;
    EXPECT_FALSE(failure(r).Retryable) << host;
  }
}

TEST_F(HttpExecTest, HeaderGivenTwiceInDifferentCaseIsSentOnce) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  contract::HTTPCall c{"GET", srv.url("/")};
  c.headers = {{"X-Tenant", "a"}, {"x-tenant", "b"}, {"X-TENANT", "c"}};
  auto r = run(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto req = srv.requests().at(0);
  EXPECT_EQ(req.headerCount("X-Tenant"), 1);
  EXPECT_EQ(req.header("X-Tenant"), "b");  // the last one in the call's (sorted) order
}

TEST_F(HttpExecTest, HangingFirstAddressFallsThroughAfterItsConnectTimeout) {
  testsupport::StalledPort stalled("127.0.0.2");
  HttpServer srv("127.0.0.3", ok200, serverIdentity(), stalled.port());
  resolver_->set("api.test", {"127.0.0.2", "127.0.0.3"});
  allow("127.0.0.0/30", srv.port(), caFile());
  h_.Dialer.connectTimeout = 300ms;
  auto r = run({"GET", "https://api.test:" + std::to_string(srv.port()) + "/"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "ok");

  resolver_->set("api.test", {"127.0.0.2"});
  r = run({"GET", "https://api.test:" + std::to_string(srv.port()) + "/"});
  EXPECT_EQ(failure(r).Code, "connect_failed");
  EXPECT_EQ(failure(r).Message, "não conectou: dial 127.0.0.2:" + std::to_string(srv.port()) + ": i/o timeout");
  EXPECT_TRUE(failure(r).Retryable);
}

TEST_F(HttpExecTest, UnverifiedCertificateIsNotRetryableAndHintsAtCaFile) {
  HttpServer srv("127.0.0.3", ok200, serverIdentity());
  resolver_->set("api.test", {"127.0.0.3"});
  resolver_->set("other.test", {"127.0.0.3"});
  const std::string port = std::to_string(srv.port());

  // System roots do not know the test CA.
  allow("127.0.0.3", srv.port());
  auto r = run({"GET", "https://api.test:" + port + "/"});
  EXPECT_EQ(failure(r).Code, "connect_failed");
  EXPECT_EQ(failure(r).Message, "certificado TLS do host não confere (configure ca_file na lista local)");
  EXPECT_FALSE(failure(r).Retryable);

  // The right roots but a name the certificate does not carry.
  list_->HTTP.clear();
  allow("127.0.0.3", srv.port(), caFile());
  r = run({"GET", "https://other.test:" + port + "/"});
  EXPECT_EQ(failure(r).Message, "certificado TLS do host não confere (configure ca_file na lista local)");

  // Another CA's file replaces the roots: still refused.
  list_->HTTP.clear();
  allow("127.0.0.3", srv.port(),
        testsupport::WriteTempFile("other-ca.pem", testsupport::TestCA::Generate("outra").certPEM()));
  r = run({"GET", "https://api.test:" + port + "/"});
  EXPECT_FALSE(failure(r).Retryable);
  EXPECT_EQ(failure(r).Code, "connect_failed");

  // The test CA verifies, also when the file holds other blocks and a
  // broken one before it; insecure_skip_verify accepts anything.
  list_->HTTP.clear();
  allow("127.0.0.3", srv.port(), caFile());
  r = run({"GET", "https://api.test:" + port + "/"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  list_->HTTP.clear();
  allow("127.0.0.3", srv.port(),
        testsupport::WriteTempFile("mixed-ca.pem",
                                   "comentário\n-----BEGIN CERTIFICATE-----\n!!n\u00e3o!!\n"
                                   "-----END CERTIFICATE-----\n-----BEGIN PUBLIC KEY-----\n"
                                   "AAAA\n-----END PUBLIC KEY-----\n" +
                                       testCA().certPEM()));
  r = run({"GET", "https://api.test:" + port + "/"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  list_->HTTP.clear();
  allow("127.0.0.3", srv.port(), "", true);
  r = run({"GET", "https://other.test:" + port + "/"});
  ASSERT_TRUE(r.ok()) << r.error().text();
}

TEST_F(HttpExecTest, IPv6LiteralTarget) {
  std::unique_ptr<HttpServer> srv;
  try {
    srv = std::make_unique<HttpServer>("::1", ok200);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  allow("::1", srv->port());
  auto r = run({"GET", srv->url("/v6")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(srv->requests().at(0).header("Host"), "[::1]:" + std::to_string(srv->port()));
}

TEST_F(HttpExecTest, NameRuleConnectsByName) {
  HttpServer srv("127.0.0.1", ok200);
  allow("localhost", srv.port());
  resolver_->set("localhost", {"127.0.0.1"});  // the executor's resolver, not libcurl's, finds it
  auto r = run({"GET", "http://localhost:" + std::to_string(srv.port()) + "/n"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "ok");
}

// A response whose head arrives at once but whose body never ends.
void slowBody(const HttpRequest& req, ResponseWriter& w) {
  if (req.target == "/slow-head") {
    w.sleep(30s);
    return;
  }
  w.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
  w.sleep(30s);
}

TEST_F(HttpExecTest, CancelStopsASlowTransferAtOnce) {
  HttpServer srv("127.0.0.1", slowBody);
  allow("127.0.0.1", srv.port());
  for (std::string path : {"/slow-body", "/slow-head"}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int64_t> cancelledAt{0};
    std::thread canceller([&, ctx = ctx, cancel = cancel] {
      std::this_thread::sleep_for(150ms);
      cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel();
    });
    auto r = run({"GET", srv.url(path)}, ctx);
    auto returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    EXPECT_EQ(failure(r).Code, "cancelled") << path;
    EXPECT_EQ(failure(r).Message, "cancelado");
    EXPECT_FALSE(failure(r).Retryable);
    auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::duration(returnedAt - cancelledAt.load()));
    std::printf("cancel %s -> Do returned after %.3f ms\n", path.c_str(), latency.count() / 1000.0);
    RecordProperty("cancel_latency_us" + std::string(path == "/slow-body" ? "_body" : "_head"),
                   std::to_string(latency.count()));
    // Far below the server's 30 s; the figure itself is printed above.
    EXPECT_LT(latency, 5s);
    EXPECT_TRUE(srv.waitOpen(0, 5s));
  }
}

TEST_F(HttpExecTest, DeadlineGivesTimeout) {
  HttpServer srv("127.0.0.1", slowBody);
  allow("127.0.0.1", srv.port());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = run({"GET", srv.url("/slow-body")}, ctx);
  cancel();
  EXPECT_EQ(failure(r).Code, "timeout");
  EXPECT_EQ(failure(r).Message, "tempo esgotado");
  EXPECT_TRUE(failure(r).Retryable);
}

TEST_F(HttpExecTest, BrokenResponseIsInterrupted) {
  HttpServer srv("127.0.0.1", [](const HttpRequest& req, ResponseWriter& w) {
    // "/none": the head promises a body and the connection ends before any of it.
    w.write(req.target == "/none" ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
                                  : "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    w.close();
  });
  allow("127.0.0.1", srv.port());
  for (std::string path : {"/short", "/none"}) {
    auto r = run({"GET", srv.url(path)});
    EXPECT_EQ(failure(r).Code, "connect_failed") << path;
    EXPECT_EQ(failure(r).Message, "resposta interrompida") << path;
    EXPECT_TRUE(failure(r).Retryable) << path;
  }
}

TEST_F(HttpExecTest, EndlessResponseHeadIsCutOff) {
  HttpServer srv("127.0.0.1", [](const HttpRequest&, ResponseWriter& w) {
    if (!w.write("HTTP/1.1 200 OK\r\n")) return;
    const std::string line = "X-Filler: " + std::string(4000, 'f') + "\r\n";
    for (int i = 0; i < 4000 && w.write(line); ++i) {}
  });
  allow("127.0.0.1", srv.port());
  auto r = run({"GET", srv.url("/")});
  // libcurl stops at 300 KiB of response head; nothing past that is kept.
  EXPECT_EQ(failure(r).Code, "connect_failed");
  EXPECT_THAT(failure(r).Message, StartsWith("não conectou: read 127.0.0.1:"));
}

TEST_F(HttpExecTest, OneLogLinePerRequest) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  ASSERT_TRUE(run({"get", srv.url("/ok?token=secret#f")}).ok());
  (void)run({"OPTIONS", srv.url("/x")});
  std::string out = log_.str();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << out;
  const std::string target = "http://127.0.0.1:" + std::to_string(srv.port()) + "/ok";
  EXPECT_THAT(lines[0],
              HasSubstr("\"msg\":\"http ok\",\"method\":\"get\",\"target\":\"" + target + "\",\"status\":200,\"ms\":"));
  EXPECT_THAT(lines[1], HasSubstr("\"msg\":\"http recusado ou falhou\",\"method\":\"OPTIONS\""));
  EXPECT_THAT(lines[1], HasSubstr("\"code\":\"bad_request\",\"ms\":"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("secret")));
}

TEST(SafeTarget, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"https://user:pw@api.test:8443/a%20b/c?x=1#frag", "https://api.test:8443/a%20b/c"},
      {"http://10.0.0.1/", "http://10.0.0.1/"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      {"http://h", "http://h"},
      {"http://bad host/", "(url inválida)"},
      {"http://h/café?nome=João", "http://h/caf%C3%A9"},
      {"HTTPS://Api.Test/X", "https://Api.Test/X"},
      // User information never reaches the log, in whatever form it comes.
      {"http:alice:URLPASS@127.0.0.1:18200/ok", "(url inválida)"},
      {"http:/alice:URLPASS@127.0.0.1/ok", "(url inválida)"},
      {"//alice:URLPASS@127.0.0.1/ok", "(url inválida)"},
      {"http://alice:URL@PASS@127.0.0.1:18200/ok", "http://127.0.0.1:18200/ok"},
      {"http://127.0.0.2.:8080/x", "http://127.0.0.2.:8080/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeTarget(c.in), c.want) << c.in;
}

TEST(HostPort, Table) {
  EXPECT_EQ(hostPort("db.local", 1433), "db.local:1433");
  EXPECT_EQ(hostPort("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(hostPort("::1", 3050), "[::1]:3050");
  EXPECT_EQ(hostPort("fe80::1%eth0", 1521), "[fe80::1%eth0]:1521");
}

TEST(CanonicalHeaderKey, Table) {
  EXPECT_EQ(canonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("X-CUSTOM-thing"), "X-Custom-Thing");
  EXPECT_EQ(canonicalHeaderKey("etag"), "Etag");
  EXPECT_EQ(canonicalHeaderKey("a--b"), "A--B");
}

TEST(PinnedDial, TriesPinnedAddressesInOrder) {
  HttpServer srv("127.0.0.3", ok200);
  testsupport::ClosedPort refusing("127.0.0.2", srv.port());
  DialerSettings d;
  d.connectTimeout = 2s;
  auto ip = [](const char* s) { return *allowlist::parseIP(s); };
  auto s = pinnedDial(Context::Background(), d, "tcp", "any.name:" + std::to_string(srv.port()),
                      {ip("127.0.0.2"), ip("127.0.0.3")});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_GE(s->fd(), 0);

  auto bad = pinnedDial(Context::Background(), d, "tcp", "any.name:" + std::to_string(srv.port()),
                        {ip("127.0.0.2"), ip("127.0.0.2")});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(isNetErr(bad.error()));
  auto* join = findIn<JoinError>(bad.error());
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->Errs.size(), 2u);

  // Without pins the address is dialled as given.
  auto plain = pinnedDial(Context::Background(), d, "tcp", "127.0.0.3:" + std::to_string(srv.port()), {});
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  auto refused = pinnedDial(Context::Background(), d, "tcp", "127.0.0.2:" + std::to_string(srv.port()), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), StartsWith("conexão: dial tcp 127.0.0.2:"));

  auto malformed = pinnedDial(Context::Background(), d, "tcp", "no-port", {ip("127.0.0.3")});
  ASSERT_FALSE(malformed.ok());
  EXPECT_THAT(malformed.error().text(), StartsWith("endereço \"no-port\": "));
  // Unpinned, the address goes to the dial as received and fails there.
  auto unsplit = pinnedDial(Context::Background(), d, "tcp", "no-port", {});
  ASSERT_FALSE(unsplit.ok());
  EXPECT_THAT(unsplit.error().text(), StartsWith("conexão: dial tcp: endereço \"no-port\": "));
  EXPECT_TRUE(isNetErr(unsplit.error()));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = pinnedDial(ctx, d, "tcp", "x:" + std::to_string(srv.port()), {ip("127.0.0.3")});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(classify(ctx, cancelled.error()).text(), "cancelled: cancelado");
}

TEST(PinnedDial, HangingAddressTimesOutThenTheNextIsTried) {
  testsupport::StalledPort stalled("127.0.0.2");
  HttpServer srv("127.0.0.3", ok200, std::nullopt, stalled.port());
  auto ip = [](const char* s) { return *allowlist::parseIP(s); };
  DialerSettings d;
  d.connectTimeout = 200ms;
  const std::string addr = "svc:" + std::to_string(stalled.port());

  auto alone = pinnedDial(Context::Background(), d, "tcp", addr, {ip("127.0.0.2")});
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().text(), "dial tcp 127.0.0.2:" + std::to_string(stalled.port()) + ": i/o timeout");

  auto next = pinnedDial(Context::Background(), d, "tcp", addr, {ip("127.0.0.2"), ip("127.0.0.3")});
  ASSERT_TRUE(next.ok()) << next.error().text();

  // A cancel in the middle of a hanging connect ends it at once.
  d.connectTimeout = 30s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto cancelled = pinnedDial(ctx, d, "tcp", addr, {ip("127.0.0.2"), ip("127.0.0.3")});
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(classify(ctx, cancelled.error()).text(), "cancelled: cancelado");
  EXPECT_LT(took, 5s);  // not the 30 s connect time-out, nor the second address
}

}  // namespace
}  // namespace durev::executor

namespace durev::executor {
namespace {

// A system lookup that hangs until the test lets it go.
struct StalledLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  std::atomic<int> calls{0};
};

TEST_F(HttpExecTest, CancelOrDeadlineDuringAStalledNameLookupEndsTheRequestAtOnce) {
  struct Case {
    const char* name;
    bool deadline;
    const char* code;
  } cases[] = {{"cancel", false, "cancelled"}, {"deadline", true, "timeout"}};
  for (const auto& c : cases) {
    auto stall = std::make_shared<StalledLookup>();
    h_.Resolver = allowlist::NewWorkerResolver([stall](const std::string&, int) -> Result<std::vector<allowlist::IP>> {
      stall->calls++;
      std::unique_lock lk(stall->mu);
      stall->started = true;
      stall->cv.notify_all();
      stall->cv.wait(lk, [&] { return stall->released; });
      return std::vector<allowlist::IP>{*allowlist::parseIP("127.0.0.1")};
    });
    list_->HTTP.clear();
    allow("slow.test", 80);  // a name rule: the decision pins nothing

    auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), 300ms) : WithCancel(Context::Background());
    std::atomic<int64_t> endedAt{0};
    std::thread canceller([&, cancel = cancel] {
      std::unique_lock lk(stall->mu);
      stall->cv.wait_for(lk, 10s, [&] { return stall->started; });
      lk.unlock();
      if (c.deadline) {
        ctx.wait();
      } else {
        cancel();
      }
      endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    auto r = run({"GET", "http://slow.test/"}, ctx);
    const auto returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    bool stillStalled = false;
    {
      std::lock_guard lk(stall->mu);
      stillStalled = !stall->released;
      stall->released = true;
    }
    stall->cv.notify_all();

    EXPECT_EQ(stall->calls.load(), 1) << c.name << ": the agent's resolver looks the name up";
    EXPECT_TRUE(stillStalled);
    EXPECT_EQ(failure(r).Code, c.code) << c.name << ": " << failure(r).Message;
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::duration(returnedAt - endedAt.load()));
    std::printf("%s during a stalled lookup -> Do returned after %.3f ms\n", c.name, latency.count() / 1000.0);
    // The lookup never ends on its own, so any return at all is the cancel's.
    EXPECT_LT(latency, 5s) << c.name;
  }
}

}  // namespace
}  // namespace durev::executor

namespace durev::executor {
namespace {

TEST_F(HttpExecTest, LogNeverCarriesUserInformation) {
  HttpServer srv("127.0.0.1", ok200);
  allow("127.0.0.1", srv.port());
  const std::string port = std::to_string(srv.port());
  for (std::string url :
       {"http:alice:URLPASS@127.0.0.1:" + port + "/ok", "http://alice:URL@PASS@127.0.0.1:" + port + "/ok"}) {
    auto r = run({"GET", url});
    EXPECT_FALSE(r.ok()) << url;
  }
  const std::string out = log_.str();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("URLPASS")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("alice")));
  EXPECT_THAT(out, HasSubstr("\"target\":\"(url inválida)\""));
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(HttpExecTest, AddressWithTrailingDotReachesThatAddress) {
  HttpServer srv("127.0.0.2", ok200);
  allow("127.0.0.2", srv.port());
  auto r = run({"GET", "http://127.0.0.2.:" + std::to_string(srv.port()) + "/dot"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(srv.requests().at(0).target, "/dot");
}

}  // namespace
}  // namespace durev::executor
