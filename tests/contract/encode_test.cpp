/*
 * Pins the encoder's exact output. Each golden case builds a record, encodes it and compares the
 * bytes with a fixed string, which fixes key order and which empty keys are omitted or always
 * written. Further tests send text through the shared string escaper and check that AppendJSON
 * writes after existing content. Others pin the exact bytes of the three signed texts and the
 * contract version, subprotocol list and frame limit.
 */
#include <gtest/gtest.h>

#include <functional>

#include "contract/contract.h"

namespace durev::contract {
namespace {

// One named case: encode is a lambda, so each case can set fields step by step before encoding,
// and want holds the exact expected bytes.
struct Golden {
  const char* name;
  std::function<std::string()> encode;
  std::string want;
};

// A SQL reach with no scheme, path prefix or methods, so those keys are left out of its encoding.
Reach sqlReach() {
  Reach r;
  r.kind = "sql";
  r.engine = "sqlserver";
  r.host = "db.local";
  r.port = 1433;
  r.database = "erp";
  return r;
}

// An HTTP reach with every HTTP-side key set and no engine or database, which are then omitted.
Reach httpReach() {
  Reach r;
  r.kind = "http";
  r.host = "api.local";
  r.port = 443;
  r.scheme = "https";
  r.pathPrefix = "/v1/";
  r.methods = {"GET", "POST"};
  return r;
}

// Built once, on the first call, as a function-local static, and shared by every later call.
const std::vector<Golden>& goldens() {
  static const std::vector<Golden> cases = {
      {"envelope cancel",
       [] {
         // With a non-empty id, both keys are written, type first.
         return Encode(Envelope{"cancel", "r1"});
       },
       R"({"type":"cancel","id":"r1"})"},
      {"envelope without id",
       [] {
         // An empty id is left out entirely rather than written as an empty string.
         return Encode(Envelope{"heartbeat_ack", ""});
       },
       R"({"type":"heartbeat_ack"})"},
      {"challenge",
       [] {
         Challenge c;
         c.nonce = "n0";
         c.serverTime = "2026-01-02T03:04:05Z";
         return Encode(c);
       },
       R"({"type":"challenge","nonce":"n0","serverTime":"2026-01-02T03:04:05Z"})"},
      {"challenge without serverTime",
       [] {
         // serverTime is left out when empty, while type and nonce are still written.
         Challenge c;
         c.nonce = "n0";
         return Encode(c);
       },
       R"({"type":"challenge","nonce":"n0"})"},
      {"hello without reach keeps an empty list",
       [] {
         // hostname and reach are always written, as "" and [] here, unlike Heartbeat, which drops
         // an empty reach.
         Hello h;
         h.agentId = "ag_1";
         h.signature = "sig";
         h.agentVersion = "1.1.0";
         h.os = "linux";
         h.arch = "amd64";
         return Encode(h);
       },
       R"({"type":"hello","agentId":"ag_1","signature":"sig","agentVersion":"1.1.0","os":"linux",)"
       R"("arch":"amd64","hostname":"","reach":[]})"},
      {"hello with reach",
       [] {
         // Reach entries are encoded in list order, and each one omits its own empty keys
         // independently.
         Hello h;
         h.agentId = "ag_1";
         h.signature = "sig";
         h.agentVersion = "1.1.0";
         h.os = "windows";
         h.arch = "amd64";
         h.hostname = "PC-01";
         h.reach = {sqlReach(), httpReach()};
         return Encode(h);
       },
       R"({"type":"hello","agentId":"ag_1","signature":"sig","agentVersion":"1.1.0","os":"windows",)"
       R"("arch":"amd64","hostname":"PC-01","reach":[)"
       R"({"kind":"sql","engine":"sqlserver","host":"db.local","port":1433,"database":"erp"},)"
       R"({"kind":"http","host":"api.local","port":443,"scheme":"https","pathPrefix":"/v1/",)"
       R"("methods":["GET","POST"]}]})"},
      {"reach with port zero keeps the port",
       [] {
         // port is written even when zero. The empty engine, database, scheme, pathPrefix and
         // methods are omitted.
         Reach r;
         r.kind = "http";
         r.host = "h";
         return Encode(r);
       },
       R"({"kind":"http","host":"h","port":0})"},
      {"welcome keeps zero numbers",
       [] {
         // heartbeatSeconds, maxInFlight and maxFrameBytes are written as 0 rather than omitted.
         Welcome w;
         w.contract = 1;
         w.agentId = "ag_1";
         w.name = "Loja";
         return Encode(w);
       },
       R"({"type":"welcome","contract":1,"agentId":"ag_1","name":"Loja","heartbeatSeconds":0,)"
       R"("maxInFlight":0,"maxFrameBytes":0})"},
      {"heartbeat without reach",
       [] {
         // reach is left out entirely when empty, while inFlight is written as 0. Half a second
         // shows as .5, with trailing zeros trimmed.
         Heartbeat h;
         h.agentVersion = "1.1.0";
         h.sentAt = "2026-01-02T03:04:05.5Z";
         return Encode(h);
       },
       R"({"type":"heartbeat","agentVersion":"1.1.0","sentAt":"2026-01-02T03:04:05.5Z","inFlight":0})"},
      {"heartbeat with reach",
       [] {
         Heartbeat h;
         h.agentVersion = "1.1.0";
         h.sentAt = "2026-01-02T03:04:05Z";
         h.inFlight = 3;
         h.reach = {sqlReach()};
         return Encode(h);
       },
       R"({"type":"heartbeat","agentVersion":"1.1.0","sentAt":"2026-01-02T03:04:05Z","inFlight":3,"reach":[)"
       R"({"kind":"sql","engine":"sqlserver","host":"db.local","port":1433,"database":"erp"}]})"},
      {"http request, every key",
       [] {
         Request r;
         r.id = "r1";
         r.kind = "http";
         r.deadlineMs = 30000;
         HTTPCall c;
         c.method = "POST";
         c.url = "https://api.local/v1/x?a=1&b=2";
         c.headers = {{"b", "2"}, {"A", "1"}, {"a", "3"}};
         c.body = "{}";
         c.bodyEncoding = "utf8";
         c.maxResponseBytes = 1024;
         c.bulk = BulkPage{"/items", 0, 500};
         r.http = c;
         return Encode(r);
       },
       R"({"type":"request","id":"r1","kind":"http","deadlineMs":30000,"http":{"method":"POST",)"
       R"("url":"https://api.local/v1/x?a=1\u0026b=2","headers":{"A":"1","a":"3","b":"2"},"body":"{}",)"
       R"("bodyEncoding":"utf8","maxResponseBytes":1024,"bulk":{"path":"/items","offset":0,"limit":500}}})"},
      {"http request, omitted keys",
       [] {
         // With no headers, body, encoding or bulk, and maxResponseBytes at zero, only method and
         // url appear in http. deadlineMs is still written as 0.
         Request r;
         r.id = "r2";
         r.kind = "http";
         r.http = HTTPCall{.method = "GET", .url = "http://h/"};
         return Encode(r);
       },
       R"({"type":"request","id":"r2","kind":"http","deadlineMs":0,"http":{"method":"GET","url":"http://h/"}})"},
      {"sql request with params",
       [] {
         Request r;
         r.id = "r3";
         r.kind = "sql";
         SQLQuery q;
         q.engine = "firebird";
         q.host = "db";
         q.port = 3050;
         q.database = "/data/erp.fdb";
         q.username = "u";
         q.password = "p";
         q.query = "select * from t where a > ?";
         q.params = {"1e3", R"("x")", "null", R"({"type":"date","value":"2024-01-02"})"};
         q.maxRows = 10;
         q.maxBytes = 1000;
         q.timeoutMs = 5000;
         r.sql = q;
         return Encode(r);
       },
       R"({"type":"request","id":"r3","kind":"sql","deadlineMs":0,"sql":{"engine":"firebird","host":"db",)"
       R"("port":3050,"database":"/data/erp.fdb","username":"u","password":"p",)"
       R"("query":"select * from t where a \u003e ?","params":[1e3,"x",null,{"type":"date","value":"2024-01-02"}],)"
       R"("maxRows":10,"maxBytes":1000,"timeoutMs":5000}})"},
      {"request without body omits http and sql",
       [] {
         // With neither http nor sql set, both keys are left out. kind is written as given, with
         // no check against known kinds.
         Request r;
         r.id = "r4";
         r.kind = "ftp";
         return Encode(r);
       },
       R"({"type":"request","id":"r4","kind":"ftp","deadlineMs":0})"},
      {"response",
       [] {
         Response r;
         r.id = "r1";
         r.http.status = 200;
         r.http.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}};
         r.http.body = "<p>a & b</p>";
         r.http.bodyEncoding = "utf8";
         return Encode(r);
       },
       R"({"type":"response","id":"r1","http":{"status":200,"headers":{"Cache-Control":"no-store",)"
       R"("Content-Type":"text/html"},"body":"\u003cp\u003ea \u0026 b\u003c/p\u003e","bodyEncoding":"utf8"}})"},
      {"http result keeps empty keys", [] { return Encode(HTTPResult{}); },
       R"({"status":0,"headers":{},"body":"","bodyEncoding":""})"},
      {"error with id, not retryable",
       [] {
         // retryable is written even when false, and the id is written as its string.
         Error e;
         e.id = "r1";
         e.code = "bad_request";
         e.message = "pedido malformado";
         return Encode(e);
       },
       R"({"type":"error","id":"r1","code":"bad_request","message":"pedido malformado","retryable":false})"},
      {"error with null id",
       [] {
         // An unset id is written as null rather than omitted.
         Error e;
         e.code = "x";
         e.message = "y";
         e.retryable = true;
         return Encode(e);
       },
       R"({"type":"error","id":null,"code":"x","message":"y","retryable":true})"},
      {"error with detail in key order",
       [] {
         // Detail keys are sorted by byte, so the uppercase Port comes first. Each value is
         // emitted as raw JSON, and an empty raw value becomes null. The < inside the raw string
         // is not re-escaped, because raw text is copied as it is.
         Error e;
         e.id = "r9";
         e.code = "not_allowed";
         e.message = "não permitido";
         e.detail = {{"zeta", "1"}, {"host", R"("db<1>")"}, {"Port", "1433"}, {"list", "[1,2]"}, {"empty", ""}};
         return Encode(e);
       },
       R"({"type":"error","id":"r9","code":"not_allowed","message":"não permitido","retryable":false,)"
       R"("detail":{"Port":1433,"empty":null,"host":"db<1>","list":[1,2],"zeta":1}})"},
      {"sql columns",
       [] {
         // An empty dbType is omitted from its column, while name and type stay.
         SQLColumns c;
         c.id = "q1";
         c.columns = {{"id", "integer", "INT"}, {"nome", "text", ""}};
         return Encode(c);
       },
       R"({"type":"sql_columns","id":"q1","columns":[{"name":"id","type":"integer","dbType":"INT"},)"
       R"({"name":"nome","type":"text"}]})"},
      {"sql columns, none", [] { return Encode(SQLColumns{.id = "q1"}); },
       R"({"type":"sql_columns","id":"q1","columns":[]})"},
      {"sql rows written as they are",
       [] {
         // Cells are copied out raw, and the empty cell in the second row becomes null, as with
         // error detail values.
         SQLRows r;
         r.id = "q1";
         r.rows = {{"1", R"("12.50")", R"("a\u003cb")", "null", "true"}, {"2", "", "[]", "{}", "false"}};
         return Encode(r);
       },
       R"({"type":"sql_rows","id":"q1","rows":[[1,"12.50","a\u003cb",null,true],[2,null,[],{},false]]})"},
      {"sql rows, none", [] { return Encode(SQLRows{.id = "q1"}); }, R"({"type":"sql_rows","id":"q1","rows":[]})"},
      {"sql rows, empty row", [] { return Encode(SQLRows{.id = "q", .rows = {{}}}); },
       R"({"type":"sql_rows","id":"q","rows":[[]]})"},
      {"sql end", [] { return Encode(SQLEnd{.id = "q1", .rowCount = 0, .truncated = false}); },
       R"({"type":"sql_end","id":"q1","rowCount":0,"truncated":false})"},
      {"sql end truncated", [] { return Encode(SQLEnd{.id = "q1", .rowCount = 1000, .truncated = true}); },
       R"({"type":"sql_end","id":"q1","rowCount":1000,"truncated":true})"},
      {"drain", [] { return Encode(Drain{.reconnectAfterMs = 15000}); },
       R"({"type":"drain","reconnectAfterMs":15000})"},
      {"drain zero", [] { return Encode(Drain{}); }, R"({"type":"drain","reconnectAfterMs":0})"},
      {"rotate key",
       [] {
         return Encode(RotateKey{.id = "0f8fad5b-d9cb-469f-a165-70867728950e", .publicKey = "pk", .signature = "sg"});
       },
       R"({"type":"rotate_key","id":"0f8fad5b-d9cb-469f-a165-70867728950e","publicKey":"pk","signature":"sg"})"},
      {"pair request",
       [] {
         // contracts is filled from kSupportedContracts, which ContractTest below pins to the
         // single version 1.
         PairRequest p;
         p.code = "ABCD2345";
         p.publicKey = "pk";
         p.signature = "sg";
         p.agentVersion = "1.1.0";
         p.os = "linux";
         p.arch = "arm64";
         p.contracts = {kSupportedContracts.begin(), kSupportedContracts.end()};
         return Encode(p);
       },
       R"({"code":"ABCD2345","publicKey":"pk","signature":"sg","agentVersion":"1.1.0","os":"linux",)"
       R"("arch":"arm64","hostname":"","contracts":[1]})"},
      {"pair request without contracts keeps the key", [] { return Encode(PairRequest{}); },
       R"({"code":"","publicKey":"","signature":"","agentVersion":"","os":"","arch":"","hostname":"","contracts":[]})"},
      {"pair response",
       [] {
         return Encode(PairResponse{
             .agentId = "ag_1", .name = "Loja", .companyName = "ACME", .tunnelUrl = "wss://t/x", .contract = 1});
       },
       R"({"agentId":"ag_1","name":"Loja","companyName":"ACME","tunnelUrl":"wss://t/x","contract":1})"},
      {"problem, only type", [] { return Encode(Problem{.type = "code_invalid"}); }, R"({"type":"code_invalid"})"},
      {"problem, every key",
       [] {
         // With every key set, Problem writes title, detail, status and supported after type. The
         // only-type case above shows that all of them are dropped when empty or zero.
         return Encode(
             Problem{.type = "contract_unsupported", .title = "t", .detail = "d", .status = 426, .supported = {2, 3}});
       },
       R"({"type":"contract_unsupported","title":"t","detail":"d","status":426,"supported":[2,3]})"},
  };
  return cases;
}

// Runs every golden case and names the one that fails.
TEST(EncodeTest, GoldenBytes) {
  for (const auto& c : goldens()) {
    EXPECT_EQ(c.encode(), c.want) << c.name;
  }
}

// Text values go through the same escaper whatever the record; the
// challenge nonce stands for all of them, and map keys get it too.
TEST(EncodeTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"short escapes", "q\"b\\n\nr\rt\tb\bf\f", R"("q\"b\\n\nr\rt\tb\bf\f")"},
      {"other control characters", std::string("\x00\x01\x1f\x7f", 4),
       R"("\u0000\u0001\u001f)"
       "\x7f\""},
      {"invalid UTF-8",
       "a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"valid multibyte kept", "ação €", R"("ação €")"},
      {"slash kept", "a/b", R"("a/b")"},
  };
  for (const auto& c : cases) {
    Challenge ch;
    ch.nonce = c.in;
    EXPECT_EQ(Encode(ch), R"({"type":"challenge","nonce":)" + c.want + "}") << c.name;

    HTTPResult r;
    // The same text used as a header key must come out identically, which shows that map keys
    // share the value escaper.
    r.headers = {{c.in, "v"}};
    EXPECT_EQ(Encode(r), R"({"status":0,"headers":{)" + c.want + R"(:"v"},"body":"","bodyEncoding":""})") << c.name;
  }
}

TEST(EncodeTest, AppendKeepsWhatIsThere) {
  std::string out = "prefix:";
  // AppendJSON adds to out without clearing it, so both records follow the prefix with no
  // separator between them.
  AppendJSON(out, Envelope{"cancel", "x"});
  AppendJSON(out, SQLRows{.id = "q", .rows = {{"1"}}});
  EXPECT_EQ(out, R"(prefix:{"type":"cancel","id":"x"}{"type":"sql_rows","id":"q","rows":[[1]]})");
}

TEST(SignedTextTest, ExactBytes) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // A 43-character public key, the length of a 32-byte key in unpadded base64url.
  const std::string pk(43, 'K');
  // Each text is a fixed header line followed by its parts joined with \n, with no trailing
  // newline.
  const std::vector<Case> cases = {
      {"pairing", PairingText("ABCD2345", pk), std::string("durev-iziru-pair/v1\nABCD2345\n") + pk},
      {"tunnel", TunnelText("ag_1", "nonce-1"), "durev-iziru-tunnel/v1\nag_1\nnonce-1"},
      {"rotation", RotationText("ag_1", "nonce-1", pk), std::string("durev-iziru-rotate/v1\nag_1\nnonce-1\n") + pk},
      // Texts are taken byte for byte, without any normalisation.
      {"tunnel, raw bytes", TunnelText("a\xff", "e\xcc\x81"), "durev-iziru-tunnel/v1\na\xff\ne\xcc\x81"},
      {"tunnel, empty parts", TunnelText("", ""), "durev-iziru-tunnel/v1\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    // The last byte is checked so that no terminating NUL has slipped into the returned string.
    EXPECT_NE(c.got.back(), '\0') << c.name;
  }
  // 22 bytes for the header and its newline, 4 for ag_1, 1 for the separating newline and 1 for n,
  // giving 28.
  EXPECT_EQ(TunnelText("ag_1", "n").size(), 22u + 4 + 1 + 1);
}

TEST(ContractTest, VersionsAndSubprotocols) {
  // Pins the single supported contract version, the subprotocol list derived from it and the frame
  // limit of 8 × 1024 × 1024 bytes.
  EXPECT_EQ(kContractVersion, 1);
  EXPECT_EQ(std::vector<int64_t>(kSupportedContracts.begin(), kSupportedContracts.end()), std::vector<int64_t>{1});
  EXPECT_EQ(subprotocols(), std::vector<std::string>{"durev-iziru.v1"});
  EXPECT_EQ(kMaxFrameBytes, 8388608u);
}

}  // namespace
}  // namespace durev::contract
