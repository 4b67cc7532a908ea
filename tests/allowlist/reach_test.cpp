/*
 * Checks that List::Reach flattens allowlist HTTP and SQL rules into one list of reach records,
 * comparing results mostly through their JSON encoding. The helpers build rules with empty
 * schemes, ports and database port, so each case shows which defaults Reach fills in. The expected
 * strings fix the field order and which rule fields are reported. HTTP records always come before
 * SQL records, and the last two tests show the output capped at 100 records.
 */
#include <gtest/gtest.h>

#include "allowlist/allowlist.h"
#include "contract/contract.h"

namespace durev::allowlist {
namespace {

// Joins the encodings of the records into one JSON array, so a whole Reach result compares as a
// single string. An empty vector gives "[]".
std::string encode(const std::vector<contract::Reach>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ",";
    out += contract::Encode(v[i]);
  }
  return out + "]";
}

// Leaving schemes and ports empty means defaults. Per the Expansion cases, a rule with neither
// gives port 443 and then port 80, with no scheme reported.
HTTPRule httpRule(std::string host, std::vector<std::string> schemes = {}, std::vector<int64_t> ports = {}) {
  HTTPRule r;
  r.Host = std::move(host);
  r.Schemes = std::move(schemes);
  r.Ports = std::move(ports);
  return r;
}

// A port of 0 lets Reach pick the engine's default port, as in the cases: 1521 for oracle and 3050
// for firebird.
DBRule dbRule(std::string engine, std::string host, std::vector<std::string> dbs, int64_t port = 0) {
  DBRule r;
  r.Engine = std::move(engine);
  r.Host = std::move(host);
  r.Databases = std::move(dbs);
  r.Port = port;
  return r;
}

TEST(Reach, EmptyList) { EXPECT_TRUE(List{}.Reach().empty()); }

struct ReachCase {
  std::string name;
  List list;
  std::string json;
};

// The TLS fields on full and the transport fields on opts are set only to show that they never
// appear in the encoded records.
TEST(Reach, Expansion) {
  HTTPRule full = httpRule("*.erp.local", {"https"}, {8443});
  full.PathPrefix = "/api";
  full.Methods = {"GET", "POST"};
  full.CAFile = "ca.pem";
  full.InsecureSkipVerify = true;
  DBRule opts = dbRule("sqlserver", "10.0.0.7/24", {"ERP"}, 1444);
  opts.Encrypt = "disable";
  opts.TrustServerCertificate = true;
  const std::vector<ReachCase> cases = {
      {"no schemes, no ports: 443 then 80", List{{httpRule("api.local")}, {}},
       R"([{"kind":"http","host":"api.local","port":443,"methods":["GET","HEAD"]},)"
       R"({"kind":"http","host":"api.local","port":80,"methods":["GET","HEAD"]}])"},
      {"both schemes: no scheme reported", List{{httpRule("api.local", {"https", "http"})}, {}},
       R"([{"kind":"http","host":"api.local","port":443,"methods":["GET","HEAD"]},)"
       R"({"kind":"http","host":"api.local","port":80,"methods":["GET","HEAD"]}])"},
      {"only http", List{{httpRule("api.local", {"http"})}, {}},
       R"([{"kind":"http","host":"api.local","port":80,"scheme":"http","methods":["GET","HEAD"]}])"},
      {"only https", List{{httpRule("api.local", {"https"})}, {}},
       R"([{"kind":"http","host":"api.local","port":443,"scheme":"https","methods":["GET","HEAD"]}])"},
      {"http with two ports, in rule order", List{{httpRule("api.local", {"http"}, {8081, 8080})}, {}},
       R"([{"kind":"http","host":"api.local","port":8081,"scheme":"http","methods":["GET","HEAD"]},)"
       R"({"kind":"http","host":"api.local","port":8080,"scheme":"http","methods":["GET","HEAD"]}])"},
      {"prefix, methods; TLS options not reported", List{{full}, {}},
       R"([{"kind":"http","host":"*.erp.local","port":8443,"scheme":"https","pathPrefix":"/api",)"
       R"("methods":["GET","POST"]}])"},
      {"oracle default port, one record per database", List{{}, {dbRule("oracle", "ora.local", {"A", "B"})}},
       R"([{"kind":"sql","engine":"oracle","host":"ora.local","port":1521,"database":"A"},)"
       R"({"kind":"sql","engine":"oracle","host":"ora.local","port":1521,"database":"B"}])"},
      {"star kept, transport options not reported", List{{}, {opts, dbRule("firebird", "fb", {"*"})}},
       R"([{"kind":"sql","engine":"sqlserver","host":"10.0.0.7/24","port":1444,"database":"ERP"},)"
       R"({"kind":"sql","engine":"firebird","host":"fb","port":3050,"database":"*"}])"},
      {"duplicates kept, HTTP first", List{{httpRule("a", {"http"})}, {dbRule("oracle", "o", {"S", "S"})}},
       R"([{"kind":"http","host":"a","port":80,"scheme":"http","methods":["GET","HEAD"]},)"
       R"({"kind":"sql","engine":"oracle","host":"o","port":1521,"database":"S"},)"
       R"({"kind":"sql","engine":"oracle","host":"o","port":1521,"database":"S"}])"},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the case name, because every case shares this one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.list.Reach()), c.json);
  }
}

// The default GET/HEAD list must be a fresh vector for each record. Adding PUT to a record must
// not change the rule's empty Methods or a later Reach call.
TEST(Reach, MethodsAreCopies) {
  List l{{httpRule("a")}, {}};
  auto r = l.Reach();
  ASSERT_EQ(r.size(), 2u);
  r[0].methods.push_back("PUT");
  EXPECT_TRUE(l.HTTP[0].Methods.empty());
  EXPECT_EQ(l.Reach()[0].methods, (std::vector<std::string>{"GET", "HEAD"}));
}

// Gives 60 HTTP records (30 rules × ports 443 and 80) and 60 SQL records (6 rules × 10 databases).
// The cap of 100 keeps all 60 HTTP records and only the first 40 SQL ones, in rule-then-database
// order, so r[60+k] holds database "db<k>".
TEST(Reach, CapKeepsHTTPFirst) {
  List l;
  // 30 rules of two ports each: 60 HTTP records.
  for (int i = 0; i < 30; i++) l.HTTP.push_back(httpRule("h" + std::to_string(i) + ".local"));
  // 60 SQL records from 6 rules of ten databases.
  for (int i = 0; i < 6; i++) {
    std::vector<std::string> dbs;
    for (int j = 0; j < 10; j++) dbs.push_back("db" + std::to_string(i * 10 + j));
    l.SQL.push_back(dbRule("sqlserver", "sql.local", dbs));
  }
  auto r = l.Reach();
  ASSERT_EQ(r.size(), 100u);
  for (size_t i = 0; i < 60; i++) EXPECT_EQ(r[i].kind, "http");
  for (size_t i = 60; i < 100; i++) {
    EXPECT_EQ(r[i].kind, "sql");
    EXPECT_EQ(r[i].database, "db" + std::to_string(i - 60));
  }
  // The first record is h0's 443 and the last HTTP record is h29's 80, so the default port order
  // holds across every rule.
  EXPECT_EQ(r[0].host, "h0.local");
  EXPECT_EQ(r[0].port, 443);
  EXPECT_EQ(r[59].host, "h29.local");
  EXPECT_EQ(r[59].port, 80);
}

// A single rule with 150 ports reaches the cap on its own. Output stops at port 100, inside the
// rule, and the SQL rule contributes nothing.
TEST(Reach, CapCutsInsideOneRule) {
  List l;
  std::vector<int64_t> ports;
  for (int p = 1; p <= 150; p++) ports.push_back(p);
  l.HTTP.push_back(httpRule("a", {"http"}, ports));
  l.SQL.push_back(dbRule("oracle", "o", {"S"}));
  auto r = l.Reach();
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(r.back().port, 100);
  EXPECT_EQ(r.back().kind, "http");
}

}  // namespace
}  // namespace durev::allowlist
