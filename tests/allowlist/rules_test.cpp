/*
 * Exercises the allowlist rules through List::Validate, which checks each HTTP and SQL rule and
 * also normalises it in place, so the tests compare both the returned Error text and the fields
 * left behind. Host cases run through both rule kinds to show they share one host check. Field
 * cases show each rule's messages and the order of its checks. Further tests cover stopping at the
 * first bad rule, repeated validation, opt-out reporting, default ports and JSON output, along
 * with the host, IP, CIDR and text helpers that validation relies on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "allowlist/text.h"

namespace durev::allowlist {
namespace {

// Builds an HTTP rule with only the host set, so every other field keeps its default and any
// failure comes from the host or from the fields a case changes afterwards.
HTTPRule httpRule(std::string host) {
  HTTPRule r;
  r.Host = std::move(host);
  return r;
}

// Builds a SQL rule from an engine and a host; the database list defaults to one name so the rule
// passes the non-empty database check unless a case passes an empty list, as the first-bad-rule
// test does.
DBRule dbRule(std::string engine, std::string host, std::vector<std::string> dbs = {"ERP"}) {
  DBRule r;
  r.Engine = std::move(engine);
  r.Host = std::move(host);
  r.Databases = std::move(dbs);
  return r;
}

// A default List reports Empty and validates without error; adding one SQL rule makes it non-empty
// whatever that rule holds.
TEST(Rules, EmptyListIsValid) {
  List l;
  EXPECT_TRUE(l.Empty());
  EXPECT_FALSE(l.Validate());
  l.SQL.push_back(dbRule("oracle", "db"));
  EXPECT_FALSE(l.Empty());
}

// One host input, the host the rule must hold after Validate, and the message expected after the
// rule's prefix.
struct HostCase {
  std::string in;
  std::string stored;  // after normalisation
  std::string err;     // "" when valid
};

// Every case runs twice, as an HTTP host and as a SQL host, so both kinds share the same trimming,
// lower-casing, trailing-dot removal, bracket stripping and checks; for example "
// ERP.Empresa.LOCAL.  " is stored as "erp.empresa.local".
TEST(Rules, HostPatterns) {
  // Suffix on the message for a lone or misplaced asterisk; the too-broad "*.local" gets a
  // different message without it, and other invalid hosts carry no suffix.
  const std::string wild = " (curinga só no começo, como *.empresa.local)";
  // A 63-character label passes and a 64-character one fails. Only one trailing dot is removed, so
  // "a.b.." keeps "a.b." and then fails, and "." becomes the empty host. Address literals pass
  // with only brackets removed and case lowered. A CIDR length above 32 or with a leading zero
  // fails, and so does any % zone suffix.
  const std::vector<HostCase> cases = {
      {"erp.local", "erp.local", ""},
      {"  ERP.Empresa.LOCAL.  ", "erp.empresa.local", ""},
      {"intranet", "intranet", ""},
      {"a_b-c.local", "a_b-c.local", ""},
      {"*.erp.local", "*.erp.local", ""},
      {"*.local", "*.local", "curinga amplo demais \"*.local\""},
      {"*", "*", "host inválido \"*\"" + wild},
      {"*.", "*", "host inválido \"*\"" + wild},  // the trailing point goes first
      {"a.*.local", "a.*.local", "host inválido \"a.*.local\"" + wild},
      {"*.*.local", "*.*.local", "host inválido \"*.*.local\"" + wild},
      {"", "", "host vazio"},
      {"   ", "", "host vazio"},
      {".", "", "host vazio"},
      {"[::1]", "::1", ""},
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5", ""},
      {"10.0.0.7/24", "10.0.0.7/24", ""},
      {"2001:DB8::/32", "2001:db8::/32", ""},
      {"10.0.0.1/33", "10.0.0.1/33", "host inválido \"10.0.0.1/33\""},
      {"10.0.0.0/024", "10.0.0.0/024", "host inválido \"10.0.0.0/024\""},
      {"fe80::1%eth0", "fe80::1%eth0", "host inválido \"fe80::1%eth0\""},
      {"fe80::1%25eth0", "fe80::1%25eth0", "host inválido \"fe80::1%25eth0\""},
      {std::string(63, 'a') + ".local", std::string(63, 'a') + ".local", ""},
      {std::string(64, 'a') + ".local", std::string(64, 'a') + ".local",
       "host inválido \"" + std::string(64, 'a') + ".local\""},
      {"a..b", "a..b", "host inválido \"a..b\""},
      {"a.b..", "a.b.", "host inválido \"a.b.\""},
      {"erp local", "erp local", "host inválido \"erp local\""},
      {"erp:8080", "erp:8080", "host inválido \"erp:8080\""},
      {"ÉRP.local", "érp.local", "host inválido \"érp.local\""},
      {"erp/x", "erp/x", "host inválido \"erp/x\""},
      // Numeric labels that are not an address are still a valid host name.
      {"999.1.1.1", "999.1.1.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    List l;
    l.HTTP.push_back(httpRule(c.in));
    Error err = l.Validate();
    // Checked on both outcomes: the normalised host is written back into the list even when
    // Validate then rejects it.
    EXPECT_EQ(l.HTTP[0].Host, c.stored);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      // Messages start with the section name and the rule's index, here the only HTTP rule.
      EXPECT_EQ(err.text(), "http[0]: " + c.err);
    }
    // The same rules hold for SQL rules.
    List s;
    s.SQL.push_back(dbRule("sqlserver", c.in));
    Error serr = s.Validate();
    EXPECT_EQ(s.SQL[0].Host, c.stored);
    // Empty text stands for success here, so one comparison covers both outcomes for the SQL rule.
    EXPECT_EQ(serr.text(), c.err.empty() ? "" : "sql[0]: " + c.err);
  }
}

// One HTTP rule, the expected message, and the rule Validate must leave behind when the message is
// empty.
struct HTTPCase {
  std::string name;
  HTTPRule rule;
  std::string err;
  HTTPRule want;  // compared only when valid
};

TEST(Rules, HTTPRuleFields) {
  // Each case starts from a valid rule on "api.local" and the lambda changes one or two fields, so
  // any failure comes from those fields.
  auto with = [](auto f) {
    HTTPRule r = httpRule("api.local");
    f(r);
    return r;
  };
  // Ports must lie in 1..65535. Schemes are lower-cased but not trimmed, then must be http or
  // https. Methods are trimmed and upper-cased, so a blank one is reported as "" and "get/post" as
  // "GET/POST". A slash, space or tab inside a method fails, but a comma stays part of one name.
  // The path prefix must start with / and is kept as written, and the TLS fields pass through
  // unchanged.
  const std::vector<HTTPCase> cases = {
      {"port 0",
       with([](HTTPRule& r) {
         r.Ports = {443, 0};
       }),
       "porta inválida 0",
       {}},
      {"port 65536", with([](HTTPRule& r) { r.Ports = {65536}; }), "porta inválida 65536", {}},
      {"port -1", with([](HTTPRule& r) { r.Ports = {-1}; }), "porta inválida -1", {}},
      {"ports 1 and 65535", with([](HTTPRule& r) {
         r.Ports = {1, 65535};
       }),
       "", with([](HTTPRule& r) {
         r.Ports = {1, 65535};
       })},
      {"scheme upper", with([](HTTPRule& r) {
         r.Schemes = {"HTTPS", "Http"};
       }),
       "", with([](HTTPRule& r) {
         r.Schemes = {"https", "http"};
       })},
      {"scheme ftp",
       with([](HTTPRule& r) {
         r.Schemes = {"https", "FTP"};
       }),
       "esquema inválido \"ftp\" (use http ou https)",
       {}},
      {"scheme with space",
       with([](HTTPRule& r) { r.Schemes = {" https"}; }),
       "esquema inválido \" https\" (use http ou https)",
       {}},
      {"method trimmed", with([](HTTPRule& r) {
         r.Methods = {"  get ", "post\t"};
       }),
       "", with([](HTTPRule& r) {
         r.Methods = {"GET", "POST"};
       })},
      {"method empty",
       with([](HTTPRule& r) {
         r.Methods = {"GET", "  "};
       }),
       "método inválido \"\"",
       {}},
      {"method slash", with([](HTTPRule& r) { r.Methods = {"get/post"}; }), "método inválido \"GET/POST\"", {}},
      {"method inner space", with([](HTTPRule& r) { r.Methods = {"GET POST"}; }), "método inválido \"GET POST\"", {}},
      {"method inner tab", with([](HTTPRule& r) { r.Methods = {"GET\tPOST"}; }), "método inválido \"GET\\tPOST\"", {}},
      {"method with comma is one name", with([](HTTPRule& r) { r.Methods = {"get,post"}; }), "",
       with([](HTTPRule& r) { r.Methods = {"GET,POST"}; })},
      {"path prefix without slash",
       with([](HTTPRule& r) { r.PathPrefix = "rest"; }),
       "path_prefix precisa começar com /",
       {}},
      {"path prefix root", with([](HTTPRule& r) { r.PathPrefix = "/"; }), "",
       with([](HTTPRule& r) { r.PathPrefix = "/"; })},
      {"path prefix kept as written", with([](HTTPRule& r) { r.PathPrefix = "/Rest/ "; }), "",
       with([](HTTPRule& r) { r.PathPrefix = "/Rest/ "; })},
      {"tls options kept", with([](HTTPRule& r) {
         r.CAFile = "C:\\ca.pem";
         r.InsecureSkipVerify = true;
       }),
       "", with([](HTTPRule& r) {
         r.CAFile = "C:\\ca.pem";
         r.InsecureSkipVerify = true;
       })},
      // Steps run in order: a bad host is reported before a bad port.
      {"host before port",
       [] {
         // A lone asterisk host together with port 0: the host message wins, so the host is
         // checked before the ports.
         HTTPRule r = httpRule("*");
         r.Ports = {0};
         return r;
       }(),
       "host inválido \"*\" (curinga só no começo, como *.empresa.local)",
       {}},
      {"port before scheme",
       with([](HTTPRule& r) {
         // Port 70000 and scheme ftp are both bad; the port message shows that ports are checked
         // before schemes.
         r.Ports = {70000};
         r.Schemes = {"ftp"};
       }),
       "porta inválida 70000",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List l;
    l.HTTP.push_back(c.rule);
    Error err = l.Validate();
    if (c.err.empty()) {
      // ASSERT ends the case here, so a rule that failed is never compared field by field.
      ASSERT_FALSE(err) << err.text();
      // Compares the whole rule, so any field that Validate changed and the case did not expect
      // fails the test.
      EXPECT_EQ(l.HTTP[0], c.want);
    } else {
      EXPECT_EQ(err.text(), "http[0]: " + c.err);
    }
  }
}

// Same shape as the HTTP cases, for SQL rules; want is compared only when err is empty.
struct DBCase {
  std::string name;
  DBRule rule;
  std::string err;
  DBRule want;
};

TEST(Rules, DBRuleFields) {
  // Each case starts from a rule on "db.local" with one database, and only the engine and the
  // lambda's changes differ.
  auto with = [](std::string engine, auto f) {
    DBRule r = dbRule(std::move(engine), "db.local");
    f(r);
    return r;
  };
  // No-op change, for cases that test only the engine or expect the untouched rule back.
  auto same = [](DBRule& r) { (void)r; };
  // The engine is lower-cased but not trimmed and must be sqlserver, oracle or firebird. Port 0
  // passes and matches the untouched rule, while values outside 0..65535 fail. The database list
  // must not be empty, a blank name fails, and names are kept untrimmed. Encrypt is trimmed and
  // lower-cased, a blank value matches the untouched rule, and only "disable" passes; oracle
  // rejects it but firebird keeps it. The trust and CA-file options are for sqlserver only and
  // cannot both be set. Legacy auth is for firebird only.
  const std::vector<DBCase> cases = {
      {"engine upper", with("SQLServer", same), "", with("sqlserver", same)},
      {"engine unknown", with("MySQL", same), "engine inválida \"mysql\" (use sqlserver, oracle ou firebird)", {}},
      {"engine not trimmed",
       with(" oracle", same),
       "engine inválida \" oracle\" (use sqlserver, oracle ou firebird)",
       {}},
      {"port 0 means default", with("oracle", [](DBRule& r) { r.Port = 0; }), "", with("oracle", same)},
      {"port 65535", with("oracle", [](DBRule& r) { r.Port = 65535; }), "",
       with("oracle", [](DBRule& r) { r.Port = 65535; })},
      {"port -1", with("oracle", [](DBRule& r) { r.Port = -1; }), "porta inválida -1", {}},
      {"port 65536", with("oracle", [](DBRule& r) { r.Port = 65536; }), "porta inválida 65536", {}},
      {"no databases",
       with("firebird", [](DBRule& r) { r.Databases.clear(); }),
       "liste ao menos um banco (ou \"*\" para todos)",
       {}},
      {"blank database",
       with("firebird",
            [](DBRule& r) {
              r.Databases = {"A", " \t "};
            }),
       "nome de banco vazio",
       {}},
      {"databases kept as written",
       with("firebird",
            [](DBRule& r) {
              r.Databases = {" /dados/ERP.FDB ", "*"};
            }),
       "",
       with("firebird",
            [](DBRule& r) {
              r.Databases = {" /dados/ERP.FDB ", "*"};
            })},
      {"encrypt normalised", with("sqlserver", [](DBRule& r) { r.Encrypt = " DISABLE "; }), "",
       with("sqlserver", [](DBRule& r) { r.Encrypt = "disable"; })},
      {"encrypt blank", with("sqlserver", [](DBRule& r) { r.Encrypt = "  "; }), "", with("sqlserver", same)},
      {"encrypt other",
       with("sqlserver", [](DBRule& r) { r.Encrypt = "Strict"; }),
       "encrypt inválido \"strict\" (use disable ou deixe em branco)",
       {}},
      {"encrypt on oracle",
       with("oracle", [](DBRule& r) { r.Encrypt = "disable"; }),
       "encrypt não se aplica a oracle",
       {}},
      {"encrypt on firebird", with("firebird", [](DBRule& r) { r.Encrypt = "disable"; }), "",
       with("firebird", [](DBRule& r) { r.Encrypt = "disable"; })},
      {"trust on firebird",
       with("firebird", [](DBRule& r) { r.TrustServerCertificate = true; }),
       "trust_server_certificate e ca_file são só para sqlserver",
       {}},
      {"ca_file on oracle",
       with("oracle", [](DBRule& r) { r.CAFile = "ca.pem"; }),
       "trust_server_certificate e ca_file são só para sqlserver",
       {}},
      {"both trust and ca_file",
       with("sqlserver",
            [](DBRule& r) {
              r.TrustServerCertificate = true;
              r.CAFile = "ca.pem";
            }),
       "use ca_file ou trust_server_certificate, não os dois",
       {}},
      {"trust on sqlserver", with("sqlserver", [](DBRule& r) { r.TrustServerCertificate = true; }), "",
       with("sqlserver", [](DBRule& r) { r.TrustServerCertificate = true; })},
      {"legacy_auth on sqlserver",
       with("sqlserver", [](DBRule& r) { r.LegacyAuth = true; }),
       "legacy_auth é só para firebird",
       {}},
      {"legacy_auth on firebird", with("firebird", [](DBRule& r) { r.LegacyAuth = true; }), "",
       with("firebird", [](DBRule& r) { r.LegacyAuth = true; })},
      // Encrypt is checked before the engine-specific options.
      {"encrypt before trust",
       with("oracle",
            [](DBRule& r) {
              // Both encrypt and trust are invalid on oracle; the encrypt message wins, which
              // fixes the order of these checks.
              r.Encrypt = "disable";
              r.TrustServerCertificate = true;
            }),
       "encrypt não se aplica a oracle",
       {}},
      {"engine before host",
       [] { return dbRule("db2", "*"); }(),
       "engine inválida \"db2\" (use sqlserver, oracle ou firebird)",
       {}},
      {"host before port",
       [] {
         // Host "a..b" and port -5 are both bad; the host message shows the host is checked before
         // the port, just as the previous case puts the engine before the host.
         DBRule r = dbRule("oracle", "a..b");
         r.Port = -5;
         return r;
       }(),
       "host inválido \"a..b\"",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List l;
    l.SQL.push_back(c.rule);
    Error err = l.Validate();
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(l.SQL[0], c.want);
    } else {
      EXPECT_EQ(err.text(), "sql[0]: " + c.err);
    }
  }
}

// HTTP rules are walked before SQL rules and the first failure is returned, so neither the mysql
// rule nor the third HTTP rule is reported.
TEST(Rules, FirstBadRuleDecides) {
  List l;
  l.HTTP = {httpRule("ok.local"), httpRule("*.local"), httpRule("*")};
  l.SQL = {dbRule("mysql", "db")};
  Error err = l.Validate();
  EXPECT_EQ(err.text(), "http[1]: curinga amplo demais \"*.local\"");

  // Earlier rules were normalised; the walk stopped at the bad one.
  List m;
  m.HTTP = {httpRule("A.LOCAL."), httpRule("bad host"), httpRule("C.LOCAL")};
  // A failing Validate gives a truthy Error; the first host was already normalised, while the
  // third, past the failing rule, still holds its raw text.
  EXPECT_TRUE(m.Validate());
  EXPECT_EQ(m.HTTP[0].Host, "a.local");
  EXPECT_EQ(m.HTTP[2].Host, "C.LOCAL");

  List s;
  s.SQL = {dbRule("oracle", "db"), dbRule("oracle", "db", {})};
  // The first SQL rule passes, so the empty database list in the second is reported with index 1.
  EXPECT_EQ(s.Validate().text(), "sql[1]: liste ao menos um banco (ou \"*\" para todos)");
}

// Validating a list that is already normalised must change nothing: the copy taken after the first
// pass equals the list after the second. The inputs mix brackets, padding, upper case and trailing
// dots so that each normalisation step takes part.
TEST(Rules, ValidateIsIdempotent) {
  List l;
  HTTPRule h = httpRule(" [2001:DB8::1] ");
  h.Schemes = {"HTTPS"};
  h.Methods = {" post "};
  h.Ports = {8443};
  h.PathPrefix = "/api/";
  l.HTTP = {h, httpRule("*.Erp.Local."), httpRule("10.0.0.7/24")};
  DBRule d = dbRule("SQLSERVER", "Db.Local.", {"Erp", "*"});
  d.Encrypt = " Disable";
  d.TrustServerCertificate = true;
  l.SQL = {d, dbRule("Firebird", "fb", {"/dados/X.FDB"})};
  ASSERT_FALSE(l.Validate());
  List once = l;
  ASSERT_FALSE(l.Validate());
  EXPECT_EQ(l, once);
  EXPECT_EQ(l.HTTP[0].Host, "2001:db8::1");
  EXPECT_EQ(l.HTTP[1].Host, "*.erp.local");
  EXPECT_EQ(l.SQL[0].Engine, "sqlserver");
  EXPECT_EQ(l.SQL[0].Encrypt, "disable");
}

// OptOuts lists the weakened protections set on a rule in the order encrypt, trust, legacy auth,
// whether or not the engine allows them; an untouched rule gives an empty list.
TEST(Rules, OptOuts) {
  DBRule r = dbRule("sqlserver", "db");
  EXPECT_TRUE(r.OptOuts().empty());
  r.Encrypt = "disable";
  r.TrustServerCertificate = true;
  r.LegacyAuth = true;  // not valid on sqlserver, but OptOuts only reports
  EXPECT_EQ(r.OptOuts(), (std::vector<std::string>{"conexão sem criptografia",
                                                   "aceita qualquer certificado do servidor", "aceita Legacy_Auth"}));
  DBRule f = dbRule("firebird", "db");
  f.LegacyAuth = true;
  EXPECT_EQ(f.OptOuts(), std::vector<std::string>{"aceita Legacy_Auth"});
}

// Engine names must match exactly: the upper-case form and the empty string both give 0.
TEST(Rules, DefaultPort) {
  EXPECT_EQ(defaultPort("sqlserver"), 1433);
  EXPECT_EQ(defaultPort("oracle"), 1521);
  EXPECT_EQ(defaultPort("firebird"), 3050);
  EXPECT_EQ(defaultPort("SQLSERVER"), 0);
  EXPECT_EQ(defaultPort(""), 0);
}

// Strips Unicode spaces such as the no-break and ideographic space, then one trailing dot and the
// brackets, and lower-cases non-ASCII letters as well; an invalid byte becomes the UTF-8
// replacement character.
TEST(Rules, NormHost) {
  EXPECT_EQ(normHost("  Host.Example.COM.  "), "host.example.com");
  EXPECT_EQ(normHost("[::1]"), "::1");
  EXPECT_EQ(normHost("[FE80::1]."), "fe80::1");
  EXPECT_EQ(normHost("x.."), "x.");
  EXPECT_EQ(normHost("\u00a0erp\u3000"), "erp");
  EXPECT_EQ(normHost("ÁRVORE"), "árvore");
  EXPECT_EQ(normHost("a\xff"), "a\xef\xbf\xbd");
}

// An input and its expected String form, empty when parseIP must reject it.
struct IPCase {
  std::string in;
  std::string out;  // "" when it must not parse
};

TEST(Rules, ParseIP) {
  // IPv4 needs exactly four decimal parts with no leading zeros, no trailing dot and no padding.
  // IPv6 prints compressed in lower-case hex; of two equal zero runs the first is compressed, so
  // "2001:db8:0:0:1:0:0:1" gives "2001:db8::1:0:0:1". IPv4-mapped forms print as IPv4, other
  // embedded IPv4 prints as hex groups, and zones and brackets are rejected.
  const std::vector<IPCase> cases = {
      {"10.0.0.5", "10.0.0.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.1", ""},
      {"10.0.0", ""},
      {"10.0.0.1.", ""},
      {"010.0.0.1", ""},
      {"1.2.3.4 ", ""},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8::7", "2001:db8::7"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {":1", ""},
      {"1:", ""},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"::FFFF:0a00:0005", "10.0.0.5"},
      {"::10.0.0.5", "::a00:5"},
      {"1:2:3:4:5:6:10.0.0.5", "1:2:3:4:5:6:a00:5"},
      {"1:2:3:4:5:6:7:10.0.0.5", ""},
      {"fe80::1%eth0", ""},
      {"fe80::1%", ""},
      {"[::1]", ""},
      {"host", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = parseIP(c.in);
    // An empty expected string means the parse must fail.
    if (c.out.empty()) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->String(), c.out);
    }
  }
}

// A CIDR input, the canonical prefix it must print as, and addresses that must fall inside or
// outside it.
struct CIDRCase {
  std::string in;
  std::string prefix;  // "" when it must not parse
  std::vector<std::string> inside;
  std::vector<std::string> outside;
};

TEST(Rules, ParseCIDR) {
  const std::vector<CIDRCase> cases = {
      {"10.0.0.7/24", "10.0.0.0/24", {"10.0.0.1", "10.0.0.255", "::ffff:10.0.0.9"}, {"10.0.1.0", "::a00:1"}},
      {"10.0.0.0/0", "0.0.0.0/0", {"1.2.3.4"}, {"::1"}},
      {"10.1.2.3/32", "10.1.2.3/32", {"10.1.2.3"}, {"10.1.2.4"}},
      {"10.0.0.0/9", "10.0.0.0/9", {"10.127.0.1"}, {"10.128.0.1"}},
      {"2001:db8::1/32", "2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1", "10.0.0.1"}},
      {"::/0", "::/0", {"2001:db8::1"}, {"10.0.0.1"}},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", {"10.9.9.9", "::ffff:10.1.1.1"}, {"11.0.0.1"}},
      {"10.0.0.0/33", "", {}, {}},
      {"::/129", "", {}, {}},
      {"10.0.0.0/", "", {}, {}},
      {"10.0.0.0/+8", "", {}, {}},
      {"10.0.0.0/08", "", {}, {}},
      {"10.0.0.0/-1", "", {}, {}},
      {"10.0.0.0", "", {}, {}},
      {"fe80::%eth0/64", "", {}, {}},
      {"host/24", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = parseCIDR(c.in);
    if (c.prefix.empty()) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->String(), c.prefix);
    // Dereferences parseIP without a check, so every inside and outside entry must itself be a
    // valid address.
    for (const auto& a : c.inside) EXPECT_TRUE(p->Contains(*parseIP(a))) << a;
    for (const auto& a : c.outside) EXPECT_FALSE(p->Contains(*parseIP(a))) << a;
  }
}

TEST(Rules, JSONForm) {
  HTTPRule h = httpRule("api.local");
  EXPECT_EQ(ToJSON(h), R"({"host":"api.local"})");
  h.Ports = {8443, 443};
  h.Schemes = {"https"};
  h.PathPrefix = "/v1";
  h.Methods = {"GET", "POST"};
  h.CAFile = "/etc/ca.pem";
  h.InsecureSkipVerify = true;
  EXPECT_EQ(ToJSON(h), R"({"host":"api.local","ports":[8443,443],"schemes":["https"],"path_prefix":"/v1",)"
                       R"("methods":["GET","POST"],"ca_file":"/etc/ca.pem","insecure_skip_verify":true})");

  DBRule d = dbRule("sqlserver", "db.local", {});
  EXPECT_EQ(ToJSON(d), R"({"engine":"sqlserver","host":"db.local","databases":[]})");
  d.Port = 1444;
  d.Databases = {"ERP", "<x>"};
  d.Encrypt = "disable";
  d.TrustServerCertificate = true;
  d.CAFile = "ca.pem";
  d.LegacyAuth = true;
  EXPECT_EQ(ToJSON(d), R"({"engine":"sqlserver","host":"db.local","port":1444,"databases":["ERP","\u003cx\u003e"],)"
                       R"("encrypt":"disable","trustServerCertificate":true,"caFile":"ca.pem","legacyAuth":true})");

  List l;
  EXPECT_EQ(ToJSON(l), "{}");
  l.SQL.push_back(dbRule("oracle", "o", {"S"}));
  EXPECT_EQ(ToJSON(l), R"({"sql":[{"engine":"oracle","host":"o","databases":["S"]}]})");
}

// TrimSpace strips Unicode spaces, including NEL, but leaves an invalid byte in place. EqualFold
// uses Unicode case folding, so the Kelvin sign matches k, and an invalid byte matches only
// itself.
TEST(Text, Helpers) {
  EXPECT_EQ(text::TrimSpace(" \t\u2003a b\u0085\n"), "a b");
  EXPECT_EQ(text::TrimSpace("\xff "), "\xff");
  EXPECT_EQ(text::ToUpper("get"), "GET");
  EXPECT_EQ(text::ToUpper("ção"), "ÇÃO");
  EXPECT_TRUE(text::EqualFold("Ação", "AÇÃO"));
  EXPECT_TRUE(text::EqualFold("\u212a", "k"));  // Kelvin sign folds to k
  EXPECT_FALSE(text::EqualFold("a", "ab"));
  EXPECT_FALSE(text::EqualFold("\xff", "\xfe"));
  EXPECT_TRUE(text::EqualFold("x\xff", "X\xff"));
}

}  // namespace
}  // namespace durev::allowlist
