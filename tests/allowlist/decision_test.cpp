#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "allowlist/decision.h"
#include "allowlist/decision_internal.h"

#include <boost/url/parse.hpp>

namespace durev::allowlist {
namespace {

const std::string kPrefix = "fora da lista local do agente: ";

IP ip(std::string_view s) {
  auto a = parseIP(s);
  if (!a) ADD_FAILURE() << "bad test address " << s;
  return a.value_or(IP{});
}

std::vector<std::string> texts(const std::vector<IP>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

// Answers from a fixed table; unknown names fail like a missing host.
class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> table;
  std::atomic<int> calls{0};

  std::string lastNetwork() {
    std::lock_guard<std::mutex> g(mu_);
    return lastNetwork_;
  }

  Result<std::vector<IP>> LookupNetIP(const Context& ctx, std::string_view network, std::string_view host) override {
    calls++;
    {
      std::lock_guard<std::mutex> g(mu_);
      lastNetwork_ = std::string(network);
    }
    if (ctx.done()) return ctx.err();
    auto it = table.find(std::string(host));
    if (it == table.end()) return Error::New("no such host");
    std::vector<IP> out;
    for (const auto& s : it->second) {
      // Keep mapped addresses mapped, as a system resolver may return them.
      if (s.rfind("::ffff:", 0) == 0) {
        std::array<uint8_t, 16> b{};
        b[10] = b[11] = 0xff;
        IP v4 = ip(s.substr(7));
        for (int i = 0; i < 4; i++) b[static_cast<size_t>(12 + i)] = v4.bytes[static_cast<size_t>(i)];
        out.push_back(IP::V6(b));
      } else {
        out.push_back(ip(s));
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string lastNetwork_;
};

HTTPRule httpRule(std::string host) {
  HTTPRule r;
  r.Host = std::move(host);
  return r;
}

DBRule dbRule(std::string engine, std::string host, std::vector<std::string> dbs, int64_t port = 0) {
  DBRule r;
  r.Engine = std::move(engine);
  r.Host = std::move(host);
  r.Databases = std::move(dbs);
  r.Port = port;
  return r;
}

List validated(List l) {
  Error err = l.Validate();
  EXPECT_FALSE(err) << err.text();
  return l;
}

Result<Decision> checkURL(const List& l, Resolver* r, std::string_view method, std::string_view url,
                          const Context& ctx = Context::Background()) {
  if (url.empty()) return CheckHTTP(l, ctx, r, method, boost::urls::url_view());
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    ADD_FAILURE() << "test URL does not parse: " << url;
    return Error::New("bad test URL");
  }
  return CheckHTTP(l, ctx, r, method, *u);
}

// "" = admitted; otherwise the expected detail after the sentinel's text.
struct HTTPCase {
  std::string method;
  std::string url;
  std::string detail;
  std::vector<std::string> pinned = {};
};

void runHTTP(const List& l, Resolver* r, const std::vector<HTTPCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto d = checkURL(l, r, c.method, c.url);
    if (c.detail.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().text();
      EXPECT_NE(d->HTTP, nullptr);
      EXPECT_EQ(d->DB, nullptr);
      EXPECT_EQ(texts(d->Pinned), c.pinned);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().text(), kPrefix + c.detail);
      EXPECT_TRUE(Is(d.error(), ErrNotAllowed));
    }
  }
}

TEST(CheckHTTP, EmptyListRefusesEverything) {
  List l;
  runHTTP(l, nullptr,
          {
              {"GET", "https://api.local/x", "https://api.local:443 não está liberado"},
              {"GET", "http://API.Local./x", "http://api.local:80 não está liberado"},
              {"GET", "http://10.0.0.1:8080/", "http://10.0.0.1:8080 não está liberado"},
              {"GET", "http://[2001:DB8::1]/", "http://[2001:db8::1]:80 não está liberado"},
              {"GET", "http://[::ffff:10.0.0.1]/", "http://[::ffff:10.0.0.1]:80 não está liberado"},
          });
}

TEST(CheckHTTP, URLChecksBeforeRules) {
  List l = validated({{httpRule("api.local")}, {}});
  runHTTP(l, nullptr,
          {
              {"GET", "", "URL vazia"},
              {"GET", "ftp://api.local/", "esquema \"ftp\" não permitido"},
              {"GET", "FTP://api.local/", "esquema \"FTP\" não permitido"},
              {"GET", "HTTPS://api.local/", ""},
              {"GET", "https://user@api.local/", "URL com usuário embutido não é aceita"},
              {"GET", "https://user:pw@api.local/", "URL com usuário embutido não é aceita"},
              {"GET", "https://@api.local/", "URL com usuário embutido não é aceita"},
              {"GET", "https://:@api.local/", "URL com usuário embutido não é aceita"},
              // User information is refused before a bad port is looked at.
              {"GET", "https://u@api.local:0/", "URL com usuário embutido não é aceita"},
              {"GET", "https://api.local:0/", "porta inválida \"0\""},
              {"GET", "https://api.local:65536/", "porta inválida \"65536\""},
              {"GET", "https://api.local:99999/", "porta inválida \"99999\""},
              {"GET", "https://api.local:000/", "porta inválida \"000\""},
              {"GET", "https://api.local:4294967739/", "porta inválida \"4294967739\""},
              {"GET", "https://api.local:0443/", ""},
              {"GET", "https://api.local:/", ""},
              {"GET", "https://api.local::/", "porta inválida \":\""},
              {"GET", "https://api.local::443/x", "porta inválida \":443\""},
              {"GET", "https://api.local:443:/x", "porta inválida \"443:\""},
              // The port is checked before the path.
              {"GET", "https://api.local:0/a;b", "porta inválida \"0\""},
          });
}

TEST(CheckHTTP, PortsBySchemeWithoutPortsOrSchemes) {
  List l = validated({{httpRule("api.local")}, {}});
  runHTTP(l, nullptr,
          {
              {"GET", "http://api.local/", ""},
              {"GET", "https://api.local/", ""},
              {"GET", "http://api.local:80/", ""},
              {"GET", "https://api.local:443/", ""},
              {"GET", "http://api.local:443/", "http://api.local:443 não está liberado"},
              {"GET", "https://api.local:80/", "https://api.local:80 não está liberado"},
              {"GET", "https://api.local:8443/", "https://api.local:8443 não está liberado"},
              {"HEAD", "https://api.local/", ""},
              {"head", "https://api.local/", ""},
              {"POST", "https://api.local/", "método POST não liberado para api.local"},
          });
}

TEST(CheckHTTP, SchemesAndPortsNamed) {
  HTTPRule r = httpRule("api.local");
  r.Schemes = {"https"};
  r.Ports = {8443, 9443};
  r.Methods = {"GET", "PUT"};
  List l = validated({{r}, {}});
  runHTTP(l, nullptr,
          {
              {"GET", "https://api.local:8443/", ""},
              {"put", "https://api.local:9443/", ""},
              {"GET", "https://api.local/", "https://api.local:443 não está liberado"},
              {"GET", "http://api.local:8443/", "http://api.local:8443 não está liberado"},
              // HEAD is not implied once methods are named.
              {"HEAD", "https://api.local:8443/", "método HEAD não liberado para api.local"},
          });
}

TEST(CheckHTTP, Paths) {
  List l = validated({{httpRule("api.local")}, {}});
  runHTTP(l, nullptr,
          {
              {"GET", "https://api.local/a%25b", "caminho com %25 não é aceito"},
              {"GET", "https://api.local/a%2eb", "caminho com %2E não é aceito"},
              {"GET", "https://api.local/%2E%2E/x", "caminho com %2E não é aceito"},
              {"GET", "https://api.local/a%2Fb", "caminho com %2F não é aceito"},
              {"GET", "https://api.local/a%5cb", "caminho com %5C não é aceito"},
              {"GET", "https://api.local/a%00b", "caminho com %00 não é aceito"},
              // The first token of the list wins, wherever it stands.
              {"GET", "https://api.local/%2f%25", "caminho com %25 não é aceito"},
              {"GET", "https://api.local/a;b", "caminho com ; não é aceito"},
              {"GET", "https://api.local/a%2e;b", "caminho com ; não é aceito"},
              {"GET", "https://api.local/a/../b", "caminho com ../ não é aceito"},
              {"GET", "https://api.local/a/./b", "caminho com ../ não é aceito"},
              {"GET", "https://api.local/..", "caminho com ../ não é aceito"},
              {"GET", "https://api.local/a/.", "caminho com ../ não é aceito"},
              {"GET", "https://api.local/a/...", ""},
              {"GET", "https://api.local/a/.b/..c", ""},
              {"GET", "https://api.local/a%20b", ""},
              {"GET", "https://api.local/%41", ""},
              {"GET", "https://api.local", ""},
              // Query and fragment are not examined.
              {"GET", "https://api.local/x?a=%2e%2e;b", ""},
          });
}

TEST(CheckHTTP, PathPrefix) {
  for (std::string prefix : {"/rest", "/rest/"}) {
    SCOPED_TRACE(prefix);
    HTTPRule r = httpRule("api.local");
    r.PathPrefix = prefix;
    List l = validated({{r}, {}});
    runHTTP(l, nullptr,
            {
                {"GET", "https://api.local/rest", ""},
                {"GET", "https://api.local/rest/", ""},
                {"GET", "https://api.local/rest/x/y", ""},
                {"GET", "https://api.local/restx", "https://api.local:443 não está liberado"},
                {"GET", "https://api.local/Rest/x", "https://api.local:443 não está liberado"},
                {"GET", "https://api.local/", "https://api.local:443 não está liberado"},
                {"GET", "https://api.local", "https://api.local:443 não está liberado"},
                // Decoding happens before the prefix is compared.
                {"GET", "https://api.local/%72est/x", ""},
            });
  }
  HTTPRule root = httpRule("api.local");
  root.PathPrefix = "/";
  List l = validated({{root}, {}});
  runHTTP(l, nullptr, {{"GET", "https://api.local", ""}, {"GET", "https://api.local/any/thing", ""}});
}

TEST(CheckHTTP, MethodReasonFromAnotherHostsRule) {
  HTTPRule post = httpRule("other.local");
  post.Methods = {"POST"};
  List l = validated({{post}, {}});
  runHTTP(l, nullptr,
          {
              {"GET", "https://nobody.local/", "método GET não liberado para other.local"},
              {"POST", "https://nobody.local/", "https://nobody.local:443 não está liberado"},
              {"POST", "https://other.local/", ""},
              // A rule that does not admit the port gives no reason.
              {"GET", "https://nobody.local:8443/", "https://nobody.local:8443 não está liberado"},
          });

  // The first reason met is the one reported; a later admitting rule wins.
  HTTPRule put = httpRule("second.local");
  put.Methods = {"PUT"};
  List two = validated({{post, put, httpRule("open.local")}, {}});
  runHTTP(two, nullptr,
          {
              {"DELETE", "https://x.local/", "método DELETE não liberado para other.local"},
              {"GET", "https://open.local/", ""},
          });
}

TEST(CheckHTTP, HostPatternsAndPinning) {
  FakeResolver res;
  res.table = {
      {"erp.local", {"10.0.0.5"}},
      {"mixed.local", {"192.168.1.1", "10.0.0.9", "::ffff:10.0.0.10", "2001:db8::1", "10.0.0.3"}},
      {"outside.local", {"192.168.1.1", "2001:db8::1"}},
      {"v6.local", {"2001:db8::1", "2001:db8::2"}},
      {"sub.erp.local", {"10.0.0.6"}},
  };
  List l = validated({{httpRule("10.0.0.0/24"), httpRule("2001:db8::1"), httpRule("*.erp.local"), httpRule("erp.local"),
                       httpRule("::ffff:172.16.0.1")},
                      {}});
  runHTTP(l, &res,
          {
              // Address literals against the prefix and the address rule.
              {"GET", "https://10.0.0.77/", "", {"10.0.0.77"}},
              {"GET", "https://[::ffff:10.0.0.77]/", "", {"10.0.0.77"}},
              {"GET", "https://10.0.1.1/", "https://10.0.1.1:443 não está liberado"},
              {"GET", "https://[2001:db8::1]/", "", {"2001:db8::1"}},
              {"GET", "https://[2001:db8:0::1]/", "", {"2001:db8::1"}},
              {"GET", "https://[2001:db8::2]/", "https://[2001:db8::2]:443 não está liberado"},
              {"GET", "https://172.16.0.1/", "", {"172.16.0.1"}},
              // Names: the prefix keeps only addresses inside it, in order.
              {"GET", "https://mixed.local/", "", {"10.0.0.9", "10.0.0.10", "10.0.0.3"}},
              {"GET", "https://outside.local/", "", {"2001:db8::1"}},
              {"GET", "https://v6.local/", "", {"2001:db8::1"}},
              {"GET", "https://unknown.local/", "https://unknown.local:443 não está liberado"},
              // erp.local resolves into the prefix, so the first rule pins it.
              {"GET", "https://erp.local/", "", {"10.0.0.5"}},
              // Wildcard at any depth, but not the domain itself; no lookup pinning.
              {"GET", "https://sub.erp.local/", "", {"10.0.0.6"}},
              {"GET", "https://a.b.erp.local/", "", {}},
              {"GET", "https://xerp.local/", "https://xerp.local:443 não está liberado"},
          });
}

TEST(CheckHTTP, NameRuleNeverAdmitsLiteral) {
  FakeResolver res;
  res.table = {{"erp.local", {"10.0.0.5"}}};
  List l = validated({{httpRule("erp.local"), httpRule("*.corp.local")}, {}});
  runHTTP(l, &res,
          {
              {"GET", "https://10.0.0.5/", "https://10.0.0.5:443 não está liberado"},
              {"GET", "https://erp.local/", "", {}},
              {"GET", "https://ERP.LOCAL./", "", {}},
              {"GET", "https://corp.local/", "https://corp.local:443 não está liberado"},
          });
  EXPECT_EQ(res.calls.load(), 0) << "name patterns must not resolve";
}

TEST(CheckHTTP, LookupsOnlyForOtherwiseAdmittingAddressRules) {
  FakeResolver res;
  res.table = {{"erp.local", {"10.0.0.5"}}};
  HTTPRule post = httpRule("10.0.0.0/8");
  post.Methods = {"POST"};
  HTTPRule other = httpRule("10.0.0.5");
  other.Ports = {8080};
  List l = validated({{post, other, httpRule("erp.local"), httpRule("10.0.0.5")}, {}});
  auto d = checkURL(l, &res, "GET", "https://erp.local/");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->HTTP, &l.HTTP[2]);
  EXPECT_TRUE(d->Pinned.empty());
  EXPECT_EQ(res.calls.load(), 0);

  auto e = checkURL(l, &res, "GET", "https://erp.local:8080/");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->HTTP, &l.HTTP[1]);
  EXPECT_EQ(texts(e->Pinned), std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(res.calls.load(), 1);
  EXPECT_EQ(res.lastNetwork(), "ip");
}

TEST(CheckHTTP, NoResolverOrCancelledLookupDoesNotMatch) {
  FakeResolver res;
  res.table = {{"erp.local", {"10.0.0.5"}}};
  List l = validated({{httpRule("10.0.0.0/24")}, {}});
  auto d = checkURL(l, nullptr, "GET", "https://erp.local/");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), kPrefix + "https://erp.local:443 não está liberado");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto c = checkURL(l, &res, "GET", "https://erp.local/", ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), kPrefix + "https://erp.local:443 não está liberado");
  EXPECT_FALSE(Is(c.error(), ErrCanceled));
}

TEST(CheckHTTP, ControlCharacterInHostNeverMatches) {
  List l = validated({{httpRule("*.evil.local")}, {}});
  auto d = checkURL(l, nullptr, "GET", "https://erp.local%00.evil.local/");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(Is(d.error(), ErrNotAllowed));
}

TEST(CheckHTTP, EscapedASCIIInHostNeverMatches) {
  List l = validated({{httpRule("api.local"), httpRule("*.erp.local")}, {}});
  runHTTP(l, nullptr,
          {
              {"GET", "https://%20api.local/", "https://api.local:443 não está liberado"},
              {"GET", "https://api%2Elocal/", "https://api.local:443 não está liberado"},
              {"GET", "https://%61pi.local/", "https://api.local:443 não está liberado"},
          });
}

TEST(CheckHTTP, NonASCIIHostNeverMatches) {
  // U+0130 lower-cases to an ASCII "i"; the HTTP client would turn the host
  // into an xn-- name instead and reach whoever holds that.
  List l = validated({{httpRule("intranet.corp.local"), httpRule("*.erp.local"), httpRule("127.0.0.0/8")}, {}});
  FakeResolver res;
  res.table["\xC4\xB0ntranet.corp.local"] = {"127.0.0.5"};
  runHTTP(l, &res,
          {
              {"GET", "http://%C4%B0ntranet.corp.local/", "http://\xC4\xB0ntranet.corp.local:80 não está liberado"},
              {"GET", "http://%C4%B0NTRANET.corp.local/", "http://\xC4\xB0ntranet.corp.local:80 não está liberado"},
              {"GET", "https://%C3%A9.erp.local/", "https://\xC3\xA9.erp.local:443 não está liberado"},
              {"GET", "https://%C3%A9.erp.local./", "https://\xC3\xA9.erp.local:443 não está liberado"},
              {"GET", "https://intranet.corp.local/", "", {}},
          });
  EXPECT_EQ(res.calls.load(), 0);
  // Hosts given as text (databases, dials) are held to the same rule.
  List db = validated({{}, {dbRule("sqlserver", "intranet.corp.local", {"*"})}});
  auto d = CheckDB(db, Context::Background(), nullptr, "sqlserver", "\xC4\xB0ntranet.corp.local", 0, "ERP");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(Is(d.error(), ErrNotAllowed));
  EXPECT_TRUE(CheckDB(db, Context::Background(), nullptr, "sqlserver", "INTRANET.corp.local", 0, "ERP").ok());
  auto dial = CheckDial(db, Context::Background(), nullptr, "sqlserver", "\xC4\xB0ntranet.corp.local:1433");
  ASSERT_FALSE(dial.ok());
  EXPECT_TRUE(Is(dial.error(), ErrNotAllowed));
}

TEST(ParseLooseURL, UserinfoEndsAtTheLastAtAndIPv4LikeHostsAreReadWhole) {
  struct Case {
    std::string url;
    std::string user, password, host, port, path;
  } cases[] = {
      {"http://svcuser:Pr0xy@Pa55@proxy.corp:3128", "svcuser", "Pr0xy@Pa55", "proxy.corp", "3128", ""},
      {"http://u:p@127.0.0.1@10.9.9.9:3128/x", "u", "p@127.0.0.1", "10.9.9.9", "3128", "/x"},
      {"http://a@b@c@host/", "a@b@c", "", "host", "", "/"},
      {"http://127.0.0.2.:8080/", "", "", "127.0.0.2.", "8080", "/"},
      {"http://127.0.0.2.:8080", "", "", "127.0.0.2.", "8080", ""},
      {"http://127.0.0.2./a?q=1", "", "", "127.0.0.2.", "", "/a"},
      {"http://10.1.2.3.nip.io:81/b", "", "", "10.1.2.3.nip.io", "81", "/b"},
      {"http://127.0.0.2:8080/c", "", "", "127.0.0.2", "8080", "/c"},
      {"http://erp.local/a b?x=Jo\xC3\xA3o", "", "", "erp.local", "", "/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseLooseURL(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->user(), c.user);
    EXPECT_EQ(u->password(), c.password);
    EXPECT_EQ(u->host_address(), c.host);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(std::string(u->encoded_path()), c.path);
  }
  for (std::string bad : {"http://1.2.3.4.x:8a/"}) {
    EXPECT_FALSE(ParseLooseURL(bad).has_value()) << bad;
  }
}

TEST(CheckHTTP, AddressWithTrailingDotIsThatAddress) {
  List l = validated({{[] {
                        HTTPRule r = httpRule("127.0.0.2");
                        r.Ports = {8080};
                        return r;
                      }()},
                      {}});
  for (std::string url : {"http://127.0.0.2.:8080/", "http://127.0.0.2:8080/"}) {
    auto u = ParseLooseURL(url);
    ASSERT_TRUE(u.has_value()) << url;
    auto d = CheckHTTP(l, Context::Background(), nullptr, "GET", *u);
    ASSERT_TRUE(d.ok()) << url << ": " << d.error().text();
    EXPECT_EQ(texts(d->Pinned), std::vector<std::string>{"127.0.0.2"});
  }
  auto u = ParseLooseURL("http://127.0.0.2.:9090/");
  ASSERT_TRUE(u.has_value());
  auto d = CheckHTTP(l, Context::Background(), nullptr, "GET", *u);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), kPrefix + "http://127.0.0.2:9090 não está liberado");
}

TEST(CheckHTTP, DecisionPointsIntoList) {
  List l = validated({{httpRule("a.local"), httpRule("b.local")}, {}});
  auto d = checkURL(l, nullptr, "GET", "https://b.local/");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->HTTP, &l.HTTP[1]);
}

TEST(Steps, CanonicalPathAndDotSegments) {
  struct Case {
    std::string escaped, decoded, want;
  };
  const std::vector<Case> cases = {
      {"", "", "/"},
      {"/a/b", "/a/b", "/a/b"},
      {"/a\\b", "/a\\b", kPrefix + "caminho com ../ não é aceito"},
      {"/a/..", "/a/..", kPrefix + "caminho com ../ não é aceito"},
      {"..", "..", kPrefix + "caminho com ../ não é aceito"},
      {"/a%2E", "/a.", kPrefix + "caminho com %2E não é aceito"},
      {"/a%5C", "/a\\", kPrefix + "caminho com %5C não é aceito"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    auto r = canonicalPath(c.escaped, c.decoded);
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want);
  }
  EXPECT_TRUE(hasDotSegment("."));
  EXPECT_TRUE(hasDotSegment("a/./"));
  EXPECT_TRUE(hasDotSegment("\\"));
  EXPECT_FALSE(hasDotSegment("/.a/b./"));
  EXPECT_FALSE(hasDotSegment(""));
}

TEST(Steps, SplitHostPort) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"db:1433", "db", "1433", true}, {"[::1]:1433", "::1", "1433", true},
      {":1433", "", "1433", true},     {"db:", "db", "", true},
      {"db", "", "", false},           {"::1:1433", "", "", false},
      {"[::1]", "", "", false},        {"[::1]x:1", "", "", false},
      {"[::1]:1:2", "", "", false},    {"[::1:1433", "", "", false},
      {"d[b:1", "", "", false},        {"db]:1", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string h, p;
    EXPECT_EQ(splitHostPort(c.in, h, p), c.ok);
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

TEST(Steps, Denied) {
  Error e = denied("x %w y");
  EXPECT_EQ(e.text(), "fora da lista local do agente: x %w y");
  EXPECT_TRUE(Is(e, ErrNotAllowed));
  EXPECT_EQ(ErrNotAllowed.text(), "fora da lista local do agente");
  Error w = Wrap("executor: %w", e);
  EXPECT_TRUE(Is(w, ErrNotAllowed));
}

// Expected detail, or "" with the index of the admitting rule.
struct DBCase {
  std::string engine, host;
  int64_t port;
  std::string database;
  std::string detail;
  int rule = -1;
  std::vector<std::string> pinned = {};
};

TEST(CheckDB, Cases) {
  FakeResolver res;
  res.table = {{"db.corp", {"192.168.0.1", "10.1.0.4"}}};
  List l = validated({{},
                      {dbRule("firebird", "fb.local", {"/dados/ERP.FDB", "alias"}),
                       dbRule("sqlserver", "sql.local", {"Ação", "ERP"}, 1444), dbRule("oracle", "10.1.0.0/16", {"*"}),
                       dbRule("oracle", "ora.local", {"ORCL"})}});
  const std::vector<DBCase> cases = {
      {"firebird", "fb.local", 0, "/dados/ERP.FDB", "", 0},
      {"firebird", "fb.local", 3050, "alias", "", 0},
      {"Firebird", "FB.LOCAL.", 0, "/dados/ERP.FDB", "", 0},
      {"firebird", "fb.local", 0, "/dados/erp.fdb", "banco firebird fb.local:3050//dados/erp.fdb não está liberado"},
      {"firebird", "fb.local", 0, " alias", "banco firebird fb.local:3050/ alias não está liberado"},
      {"sqlserver", "sql.local", 1444, "erp", "", 1},
      {"sqlserver", "sql.local", 1444, "AÇÃO", "", 1},
      {"sqlserver", "sql.local", 1433, "ERP", "banco sqlserver sql.local:1433/ERP não está liberado"},
      {"sqlserver", "sql.local", 0, "ERP", "banco sqlserver sql.local:1433/ERP não está liberado"},
      {"sqlserver", "sql.local\\INST", 1444, "ERP", "host de banco inválido \"sql.local\\\\inst\""},
      {"sqlserver", "a/b", 1444, "ERP", "host de banco inválido \"a/b\""},
      {"sqlserver", "  ", 1444, "ERP", "host de banco inválido \"\""},
      {"oracle", "ora.local", 1521, "orcl", "", 3},
      {"oracle", "db.corp", 0, "ANY", "", 2, {"10.1.0.4"}},
      {"oracle", "10.1.2.3", 0, "ANY", "", 2, {"10.1.2.3"}},
      {"oracle", "[::ffff:10.1.2.3]", 0, "ANY", "", 2, {"10.1.2.3"}},
      {"oracle", "2001:db8::1", 0, "X", "banco oracle [2001:db8::1]:1521/X não está liberado"},
      {"mysql", "ora.local", 3306, "ORCL", "banco mysql ora.local:3306/ORCL não está liberado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.host + " " + c.database);
    auto d = CheckDB(l, Context::Background(), &res, c.engine, c.host, c.port, c.database);
    if (c.detail.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().text();
      EXPECT_EQ(d->DB, &l.SQL[static_cast<size_t>(c.rule)]);
      EXPECT_EQ(d->HTTP, nullptr);
      EXPECT_EQ(texts(d->Pinned), c.pinned);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().text(), kPrefix + c.detail);
      EXPECT_TRUE(Is(d.error(), ErrNotAllowed));
    }
  }
}

TEST(CheckDB, DatabaseMatchingSkipsLookup) {
  FakeResolver res;
  res.table = {{"db.corp", {"10.1.0.4"}}};
  List l = validated({{}, {dbRule("oracle", "10.1.0.0/16", {"A"})}});
  auto d = CheckDB(l, Context::Background(), &res, "oracle", "db.corp", 1521, "B");
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(res.calls.load(), 0);
}

TEST(Steps, DBAllowed) {
  DBRule f = dbRule("firebird", "h", {"C:\\Dados\\ERP.FDB"});
  EXPECT_TRUE(dbAllowed(f, "C:\\Dados\\ERP.FDB"));
  EXPECT_FALSE(dbAllowed(f, "c:\\dados\\erp.fdb"));
  DBRule s = dbRule("sqlserver", "h", {"straße", "\xff"});
  EXPECT_FALSE(dbAllowed(s, "STRASSE"));  // simple folding only: ß does not become ss
  EXPECT_TRUE(dbAllowed(s, "STRAẞE"));    // capital sharp s folds to ß
  EXPECT_FALSE(dbAllowed(s, " straße"));
  EXPECT_TRUE(dbAllowed(s, "\xff"));
  EXPECT_FALSE(dbAllowed(s, "\xfe"));
  DBRule star = dbRule("oracle", "h", {"X", "*"});
  EXPECT_TRUE(dbAllowed(star, "anything"));
}

struct DialCase {
  std::string engine, address, detail;
  std::vector<std::string> pinned = {};
};

TEST(CheckDial, Cases) {
  FakeResolver res;
  res.table = {{"node1.corp", {"10.2.0.7", "192.168.5.5"}}};
  List l = validated({{},
                      {dbRule("oracle", "ora.local", {"X"}), dbRule("oracle", "10.2.0.0/16", {"Y"}, 1522),
                       dbRule("sqlserver", "fe80::1", {"Z"})}});
  const std::vector<DialCase> cases = {
      {"oracle", "ora.local:1521", ""},
      {"oracle", "ORA.local.:1521", ""},
      {"oracle", "ora.local:1522", "conexão a ora.local:1522 não está liberada"},
      {"oracle", "node1.corp:1522", "", {"10.2.0.7"}},
      {"oracle", "10.2.9.9:1522", "", {"10.2.9.9"}},
      {"oracle", "node1.corp:1521", "conexão a node1.corp:1521 não está liberada"},
      {"sqlserver", "[fe80::1]:1433", "", {"fe80::1"}},
      {"sqlserver", "[FE80::1]:01433", "", {"fe80::1"}},
      {"sqlserver", "fe80::1:1433", "endereço inválido \"fe80::1:1433\""},
      {"oracle", "ora.local", "endereço inválido \"ora.local\""},
      {"oracle", "ora.local:", "porta inválida \"\""},
      {"oracle", "ora.local:15x", "porta inválida \"15x\""},
      {"oracle", "ora.local:99999999999999999999", "porta inválida \"99999999999999999999\""},
      {"oracle", "ora.local:-1521", "conexão a ora.local:-1521 não está liberada"},
      // The engine is compared as given.
      {"ORACLE", "ora.local:1521", "conexão a ora.local:1521 não está liberada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.address);
    auto d = CheckDial(l, Context::Background(), &res, c.engine, c.address);
    if (c.detail.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().text();
      EXPECT_EQ(d->DB, nullptr);
      EXPECT_EQ(d->HTTP, nullptr);
      EXPECT_EQ(texts(d->Pinned), c.pinned);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().text(), kPrefix + c.detail);
      EXPECT_TRUE(Is(d.error(), ErrNotAllowed));
    }
  }
}

TEST(Decisions, EmptyListRefusesDBAndDial) {
  List l;
  auto d = CheckDB(l, Context::Background(), nullptr, "oracle", "o", 0, "S");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), kPrefix + "banco oracle o:1521/S não está liberado");
  auto c = CheckDial(l, Context::Background(), nullptr, "oracle", "o:1521");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), kPrefix + "conexão a o:1521 não está liberada");
}

TEST(Decisions, ConcurrentReaders) {
  FakeResolver res;
  res.table = {{"n.local", {"10.0.0.1", "10.9.0.1"}}};
  List l = validated({{httpRule("10.0.0.0/16")}, {dbRule("oracle", "10.0.0.0/16", {"*"})}});
  std::atomic<int> admitted{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        if (checkURL(l, &res, "GET", "http://n.local/x").ok()) admitted++;
        if (CheckDB(l, Context::Background(), &res, "oracle", "n.local", 0, "S").ok()) admitted++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(admitted.load(), 4 * 200 * 2);
}

}  // namespace
}  // namespace durev::allowlist
