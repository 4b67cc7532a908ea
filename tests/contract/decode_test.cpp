/*
 * Tests the contract decoder. Decode<T> parses JSON text into a record. It skips unknown keys and
 * matches keys without regard to case, preferring an exact match. SQL parameters, cells and error
 * details keep their raw JSON text, and absent keys leave zero values. Each test checks ok()
 * before dereferencing the result and streams error().text(), so a failure shows the decoder's own
 * reason. The round-trip test feeds Encode output back through Decode and compares whole records.
 * The last test checks that wrong kinds and malformed text fail with an error that names the
 * offending key, or says json or objeto.
 */
#include <gtest/gtest.h>

#include <functional>

#include "contract/contract.h"

namespace durev::contract {
namespace {

TEST(DecodeTest, EnvelopeIgnoresUnknownKeys) {
  // Unknown keys are skipped even when their values are nested objects, arrays or null, so the
  // record ends up holding only type and id.
  auto e = Decode<Envelope>(R"({"type":"cancel","id":"r1","extra":{"a":[1,2]},"n":null})");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(*e, (Envelope{"cancel", "r1"}));

  // A missing id decodes as the empty string rather than failing, which matches how the encoder
  // leaves an empty id out.
  auto bare = Decode<Envelope>(R"({"type":"heartbeat_ack"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, (Envelope{"heartbeat_ack", ""}));
}

TEST(DecodeTest, GatewayMessages) {
  // The unknown key v must not make decoding fail; only nonce and serverTime are checked.
  auto ch = Decode<Challenge>(R"({"type":"challenge","nonce":"abc","serverTime":"2026-01-01T00:00:00Z","v":2})");
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  EXPECT_EQ(ch->nonce, "abc");
  EXPECT_EQ(ch->serverTime, "2026-01-01T00:00:00Z");

  // The features list has no place in the expected record, so it is dropped. The other seven
  // values fill Welcome in aggregate order.
  auto w = Decode<Welcome>(
      R"({"type":"welcome","contract":1,"agentId":"ag","name":"Loja","heartbeatSeconds":15,"maxInFlight":3,)"
      R"("maxFrameBytes":8388608,"features":["x"]})");
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(*w, (Welcome{"welcome", 1, "ag", "Loja", 15, 3, 8388608}));

  auto d = Decode<Drain>(R"({"type":"drain","reconnectAfterMs":2500})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->reconnectAfterMs, 2500);

  // PairResponse carries no type key in its JSON, and the unknown more flag is ignored.
  auto p = Decode<PairResponse>(
      R"({"agentId":"ag","name":"n","companyName":"c","tunnelUrl":"wss://t","contract":1,"more":true})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (PairResponse{"ag", "n", "c", "wss://t", 1}));

  // supported decodes as a list of 64-bit integers. status is read, but only type and supported
  // are checked here.
  auto pr = Decode<Problem>(R"({"type":"contract_unsupported","status":426,"supported":[2]})");
  ASSERT_TRUE(pr.ok());
  EXPECT_EQ(pr->type, "contract_unsupported");
  EXPECT_EQ(pr->supported, std::vector<int64_t>{2});
}

TEST(DecodeTest, HTTPRequest) {
  // A null sql leaves that optional empty instead of failing, and the header object becomes a map
  // whose comparison ignores input order.
  auto r = Decode<Request>(R"({"type":"request","id":"r1","kind":"http","deadlineMs":30000,"http":{"method":"GET",)"
                           R"("url":"https://a/b","headers":{"X-A":"1","Accept":"*/*"},"maxResponseBytes":10,)"
                           R"("bulk":{"path":"/d","offset":5,"limit":7}},"sql":null})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->http.has_value());
  EXPECT_FALSE(r->sql.has_value());
  EXPECT_EQ(r->http->headers, (StringMap{{"Accept", "*/*"}, {"X-A", "1"}}));
  ASSERT_TRUE(r->http->bulk.has_value());
  // bulk is a nested optional page holding path, offset and limit in that order.
  EXPECT_EQ(*r->http->bulk, (BulkPage{"/d", 5, 7}));
  EXPECT_EQ(r->http->maxResponseBytes, 10);
}

// Parameters keep their text: 1e3 and 1000 mean different things to the
// parameter decoder, and a typed object is decoded later.
TEST(DecodeTest, SQLParamsKeepTheirText) {
  auto r = Decode<Request>(
      R"({"type":"request","id":"r2","kind":"sql","sql":{"engine":"oracle","query":"select 1 from dual",)"
      R"("params":[ 1e3 , 1000,1.0, "a\u003cb" ,null,true,{"type" : "date", "value":"2024-01-02"},[1,[2]],)"
      R"(12345678901234567890123],"maxRows":5}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->sql.has_value());
  EXPECT_EQ(r->sql->params,
            (std::vector<RawJSON>{"1e3", "1000", "1.0", R"("a\u003cb")", "null", "true",
                                  R"({"type" : "date", "value":"2024-01-02"})", "[1,[2]]", "12345678901234567890123"}));
  EXPECT_EQ(r->sql->maxRows, 5);
}

TEST(DecodeTest, KeysMatchWithoutCaseAndExactFirst) {
  // Two keys map to sql. SQL differs only in case, and sql matches exactly, so the exact one wins
  // even though SQL comes first. TYPE and Id still fill type and id because no exact key exists
  // for them.
  auto r = Decode<Request>(
      R"({"TYPE":"request","Id":"r3","kind":"sql","SQL":{"Params":[1]},"sql":{"params":[2,3],"engine":"x"}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->type, "request");
  EXPECT_EQ(r->id, "r3");
  ASSERT_TRUE(r->sql.has_value());
  EXPECT_EQ(r->sql->engine, "x");
  EXPECT_EQ(r->sql->params, (std::vector<RawJSON>{"2", "3"}));

  // A repeated key: the last value counts, for the record and its raw parts.
  auto d = Decode<Request>(R"({"sql":{"params":[1],"engine":"a"},"sql":{"params":[9],"engine":"b"}})");
  // Both engine and the raw params come from the second object, so nothing from the first one
  // leaks into the record.
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->sql->engine, "b");
  EXPECT_EQ(d->sql->params, std::vector<RawJSON>{"9"});
}

// Error.id is optional. An explicit null and an absent key both give nullopt, while an empty
// string stays present as an empty string.
TEST(DecodeTest, ErrorIdIsNullable) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {R"({"type":"error","id":null,"code":"c","message":"m","retryable":true})", std::nullopt},
      {R"({"type":"error","code":"c","message":"m"})", std::nullopt},
      {R"({"type":"error","id":"","code":"c"})", std::string()},
      {R"({"type":"error","id":"r1","code":"c"})", std::string("r1")},
  };
  for (const auto& c : cases) {
    auto e = Decode<Error>(c.text);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.error().text();
    EXPECT_EQ(e->id, c.id) << c.text;
    EXPECT_EQ(e->code, "c");
  }
}

TEST(DecodeTest, ErrorDetailKeepsRawValues) {
  // Spacing inside values, such as the space after the comma in b, and number forms like 1e2 in d
  // are kept byte for byte.
  auto e = Decode<Error>(R"({"type":"error","id":"r","code":"x","message":"m","retryable":false,)"
                         R"("detail":{"b": [1, 2],"a":"t\"x","c":null,"d":{"k":1e2}}})");
  ASSERT_TRUE(e.ok()) << e.error().text();
  // The map holds the keys in order a, b, c, d whatever order they arrived in, and string values
  // keep their quotes and escapes.
  EXPECT_EQ(e->detail, (RawMap{{"a", R"("t\"x")"}, {"b", "[1, 2]"}, {"c", "null"}, {"d", R"({"k":1e2})"}}));
  // Re-encoded with the keys in byte order and the values as they came.
  EXPECT_EQ(Encode(*e), R"({"type":"error","id":"r","code":"x","message":"m","retryable":false,)"
                        R"("detail":{"a":"t\"x","b":[1, 2],"c":null,"d":{"k":1e2}}})");
}

TEST(DecodeTest, SQLRowsKeepRawCells) {
  // A null row and an empty row both decode as an empty row, so all four rows keep their
  // positions. Cells keep their text, so 2.50 is not shortened to 2.5.
  auto r = Decode<SQLRows>(R"({"type":"sql_rows","id":"q","rows":[[1,"a",null],null,[],[{"x":[1]},2.50]]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->rows, (std::vector<std::vector<RawJSON>>{{"1", R"("a")", "null"}, {}, {}, {R"({"x":[1]})", "2.50"}}));
}

TEST(DecodeTest, MissingKeysGiveZeroValues) {
  // An empty object gives a default Request, with every string empty, every number zero and both
  // optionals unset.
  auto r = Decode<Request>("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Request{.type = ""}));
  // A null list value decodes as an empty vector rather than an error.
  auto h = Decode<Hello>(R"({"reach":null})");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->reach.empty());
  EXPECT_EQ(h->type, "");
}

// Every record read back from its own encoding is the same record.
TEST(DecodeTest, RoundTrip) {
  Request http;
  http.id = "r1";
  http.kind = "http";
  http.deadlineMs = 9;
  // The URL, header value and body hold characters the encoder escapes (<, >, &, U+2028), so the
  // decoder must undo each escape for the records to compare equal.
  http.http = HTTPCall{"PUT", "https://h/<x>", {{"K", "v&"}}, "body\u2028", "base64", 77, BulkPage{"/p", 1, 2}};
  Request sql;
  sql.id = "r2";
  sql.kind = "sql";
  // params are raw JSON text, so 1 and the quoted "s" must already be valid JSON literals to
  // survive the round trip.
  sql.sql = SQLQuery{"sqlserver", "db", 1433, "erp", "sa", "pw", "select ?", {"1", R"("s")"}, 1, 2, 3};
  Hello hello{
      "hello",
      "ag",
      "sig",
      "1.1.0",
      "linux",
      "amd64",
      "host",
      {Reach{"sql", "oracle", "o", 1521, "XE", "", "", {}}, Reach{"http", "", "h", 80, "", "http", "/", {"GET"}}}};
  Error err{"error", "r1", "timeout", "tempo esgotado", true, {{"ms", "55000"}}};

  // Encodes v, decodes that text as the same type and requires an equal record. On failure the
  // encoded text is streamed so the bad bytes are visible.
  auto check = [](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    auto back = Decode<T>(Encode(v));
    ASSERT_TRUE(back.ok()) << Encode(v) << ": " << back.error().text();
    EXPECT_EQ(*back, v) << Encode(v);
  };
  check(http);
  check(sql);
  check(hello);
  check(err);
  // The records from here on are built with aggregate initialisation, so every field in
  // declaration order is set and covered by the round trip.
  check(Heartbeat{"heartbeat", "1.1.0", "2026-01-01T00:00:00Z", 2, {Reach{"http", "", "h", 80, "", "", "", {}}}});
  check(Response{"response", "r1", HTTPResult{200, {{"A", "b"}}, "x", "utf8"}});
  check(SQLColumns{"sql_columns", "q", {Column{"a", "integer", "INT"}}});
  check(SQLRows{"sql_rows", "q", {{"1", "null"}, {R"("\u003c")"}}});
  check(SQLEnd{"sql_end", "q", 4, true});
  check(RotateKey{"rotate_key", "u", "pk", "sg"});
  check(PairRequest{"C", "pk", "sg", "1.1.0", "windows", "amd64", "h", {1}});
  check(Welcome{"welcome", 1, "ag", "n", 20, 8, 100});
  check(Challenge{"challenge", "n", "t"});
  check(Drain{"drain", 5});
  check(PairResponse{"ag", "n", "c", "wss://x", 1});
  check(Problem{"t", "a", "b", 400, {1, 2}});
}

// Each case pairs a decoder for one record type with bad input and a fragment its error text must
// contain. The fragment is json for syntax errors and bad UTF-8, objeto when the top level is not
// an object, or the quoted key whose value has the wrong kind. A fractional 1.5 is rejected for an
// integer field rather than truncated.
TEST(DecodeTest, WrongKindsAndMalformedInput) {
  struct Case {
    const char* name;
    std::function<durev::Error(std::string_view)> decode;
    const char* text;
    const char* mentions;  // part of the error text
  };
  // Turns a default-constructed tag into a decoder for the tag's type that returns an empty Error
  // on success, so every case has the same function signature.
  auto as = [](auto tag) {
    using T = decltype(tag);
    return [](std::string_view t) {
      auto r = Decode<T>(t);
      return r.ok() ? durev::Error() : r.error();
    };
  };
  const std::vector<Case> cases = {
      {"not JSON", as(Envelope{}), "{\"type\":", "json"},
      {"trailing text", as(Envelope{}), R"({"type":"x"} x)", "json"},
      {"array instead of object", as(Envelope{}), R"(["type"])", "objeto"},
      {"string instead of object", as(Challenge{}), R"("challenge")", "objeto"},
      {"number id", as(Envelope{}), R"({"type":"cancel","id":5})", "\"id\""},
      {"number type", as(Envelope{}), R"({"type":1})", "\"type\""},
      {"nonce as number", as(Challenge{}), R"({"type":"challenge","nonce":1})", "\"nonce\""},
      {"fractional integer", as(Welcome{}), R"({"heartbeatSeconds":1.5})", "\"heartbeatSeconds\""},
      {"integer as text", as(Drain{}), R"({"reconnectAfterMs":"10"})", "\"reconnectAfterMs\""},
      {"http as text", as(Request{}), R"({"type":"request","id":"r","kind":"http","http":"GET /"})", "\"http\""},
      {"bulk as list", as(Request{}), R"({"id":"r","http":{"bulk":[]}})", "\"bulk\""},
      {"headers as list", as(Request{}), R"({"id":"r","http":{"headers":["a"]}})", "\"headers\""},
      {"header value as number", as(Request{}), R"({"id":"r","http":{"headers":{"a":1}}})", "\"headers\""},
      {"params as object", as(Request{}), R"({"id":"r","sql":{"params":{"a":1}}})", "\"params\""},
      {"reach as object", as(Hello{}), R"({"reach":{}})", "\"reach\""},
      {"reach entry as text", as(Heartbeat{}), R"({"reach":["x"]})", "\"reach\""},
      {"methods with a number", as(Reach{}), R"({"methods":["GET",1]})", "\"methods\""},
      {"error id as number", as(Error{}), R"({"type":"error","id":7})", "\"id\""},
      {"retryable as text", as(Error{}), R"({"type":"error","id":"r","retryable":"yes"})", "\"retryable\""},
      {"detail as list", as(Error{}), R"({"type":"error","detail":[1]})", "\"detail\""},
      {"rows of numbers", as(SQLRows{}), R"({"rows":[1,2]})", "\"rows\""},
      {"rows as object", as(SQLRows{}), R"({"rows":{}})", "\"rows\""},
      {"columns of texts", as(SQLColumns{}), R"({"columns":["a"]})", "\"columns\""},
      {"truncated as number", as(SQLEnd{}), R"({"truncated":1})", "\"truncated\""},
      {"contracts of texts", as(PairRequest{}), R"({"contracts":["1"]})", "\"contracts\""},
      {"contract as text", as(PairResponse{}), R"({"contract":"1"})", "\"contract\""},
      {"supported as number", as(Problem{}), R"({"type":"x","supported":1})", "\"supported\""},
      {"invalid UTF-8 in JSON", as(Envelope{}), "{\"type\":\"\xff\"}", "json"},
  };
  for (const auto& c : cases) {
    auto err = c.decode(c.text);
    // A decode that succeeds returns an empty Error, which is false, so this assertion fails for
    // it.
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.text().find(c.mentions), std::string::npos) << c.name << ": " << err.text();
  }
}

}  // namespace
}  // namespace durev::contract
