/*
 * Checks the list decoder, the JSON string helpers and the UTF-8 validator against exact expected
 * output. decodeInPieces drives one ListDecoder by hand, feeding the body in fixed-size pieces, so
 * each expectation is checked for several ways of splitting the same bytes. Elements are compared
 * as their exact source text, and slice(a, b) as the comma-joined text of elements a to b-1.
 * jsonStringLength is compared with JsonWriter::appendString, and ValidUTF8 with a slow
 * per-sequence reference built on DecodeUTF8.
 */
#include "executor/bulk_decode.h"

#include <gtest/gtest.h>

#include <random>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "executor/bulk.h"
#include "executor/errors.h"
#include "support/bulklist/bulk_list_server.h"

namespace durev::executor {
namespace {

// Copies each element's text out through at(i), so whole lists can be compared with a single
// EXPECT_EQ.
std::vector<std::string> items(const BulkItems& b) {
  std::vector<std::string> out;
  for (size_t i = 0; i < b.size(); ++i) out.emplace_back(b.at(i));
  return out;
}

// Feeds the body in pieces of n bytes.
Result<BulkItems> decodeInPieces(std::string_view body, std::string_view path, size_t n) {
  // The decoder is given the total body size before any piece arrives, and path "" selects the
  // top-level value as the list.
  ListDecoder dec(path, body.size());
  bool more = true;
  // The loop stops as soon as feed returns false. substr clamps the last piece, so a 10-byte body
  // with n = 3 is fed as 3, 3, 3 and 1 bytes.
  for (size_t i = 0; more && i < body.size(); i += n) more = dec.feed(body.substr(i, n));
  // finish is called only when every piece was accepted. For an empty body the loop never runs and
  // finish comes at once, which is the cut = 0 case below.
  if (more) dec.finish();
  // An incomplete decoder yields its error; otherwise take hands over the decoded items.
  if (!dec.complete()) return dec.error();
  return dec.take();
}

// Element text must survive byte for byte: spacing inside objects, escapes, a lone surrogate
// escape and a raw 0xff byte inside a string. Only the whitespace around elements is dropped.
TEST(ListDecoder, KeepsEachElementsTextExactly) {
  const std::string body =
      " [ 1e3 ,1.0,-0, \"a\\\"b\\u00e9\\ud800\" ,\n{ \"b\" : [ true , null ] , \"a\":{}},[],\"\xff\"\t]";
  // Piece sizes 1, 2, 3 and 7 split the body inside tokens, escapes and multibyte spots;
  // body.size() feeds it whole.
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, body.size()}) {
    auto r = decodeInPieces(body, "", n);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(items(*r), (std::vector<std::string>{"1e3", "1.0", "-0", "\"a\\\"b\\u00e9\\ud800\"",
                                                   "{ \"b\" : [ true , null ] , \"a\":{}}", "[]", "\"\xff\""}))
        << n;
    // slice rejoins elements with a single comma, whatever spacing separated them in the body.
    EXPECT_EQ(r->slice(0, r->size()),
              "1e3,1.0,-0,\"a\\\"b\\u00e9\\ud800\",{ \"b\" : [ true , null ] , \"a\":{}},[],\"\xff\"");
    // slice(2, 4) covers elements 2 and 3 only, the end index being exclusive.
    EXPECT_EQ(r->slice(2, 4), "-0,\"a\\\"b\\u00e9\\ud800\"");
    EXPECT_EQ(r->slice(6, 6), "");
  }
}

TEST(ListDecoder, EmptyListAndManyElements) {
  // Text after the closing bracket is not read, so " trailing" causes no error.
  auto empty = decodeArray(" [ ] trailing", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
  // A slice past the end of an empty list is empty rather than an error.
  EXPECT_EQ(empty->slice(0, 10), "");
  // Past the sixteen-element marks.
  std::string body = "[";
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    // Every fifth element (i = 0, 5, 10, …) is an object whose string holds ",]}", for example
    // {"k":",]}0"} for i = 0. Those characters inside a string must not end an element or the
    // list.
    want.push_back(i % 5 ? std::to_string(i) : "{\"k\":\",]}" + std::to_string(i) + "\"}");
    body += (i ? " , " : "") + want.back();
  }
  body += "]";
  // Thirteen-byte pieces fall at varying places inside elements, separators and strings.
  auto r = decodeInPieces(body, "", 13);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(items(*r), want);
  EXPECT_EQ(r->slice(17, 19), want[17] + "," + want[18]);
}

// Each body must fail as a JSON syntax error, not as a path error: trailing commas, leading zeros,
// bad numbers and literals, raw newlines and bad escapes in strings, missing colons or commas, a
// non-string key, a mismatched bracket, a byte-order mark, NaN and single quotes.
TEST(ListDecoder, SyntaxErrorsAreSyntaxErrors) {
  for (std::string body : {"[1,]",
                           "[01]",
                           "[1.]",
                           "[.5]",
                           "[+1]",
                           "[1e]",
                           "[tru]",
                           "[nul1]",
                           "[\"a\nb\"]",
                           "[\"\\x\"]",
                           "[\"\\u12g4\"]",
                           "[{\"a\" 1}]",
                           "[{\"a\":1,}]",
                           "[{1:2}]",
                           "[1 2]",
                           "[[1]]]x",
                           "x",
                           "]",
                           "{\"a\":[1] \"b\":2}",
                           "[1}",
                           "\xef\xbb\xbf[1]",
                           "[NaN]",
                           "[-]",
                           "[1e+]",
                           "['a']"}) {
    // Bodies that start with an object are read through path "b", so the decoder must parse the
    // object to look for that key.
    auto r = decodeArray(body, body[0] == '{' ? "b" : "");
    // The list [[1]] closes before "]x", and the trailing bytes are never looked at.
    if (body == "[[1]]]x") {
      EXPECT_TRUE(r.ok()) << body;  // what follows the list is not read
      continue;
    }
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_NE(findIn<JSONSyntaxError>(r.error()), nullptr) << body << ": " << r.error().text();
    // No executor Error may wrap a syntax error, which keeps it apart from the bad_request path
    // errors below.
    EXPECT_EQ(findIn<Error>(r.error()), nullptr) << body;
  }
}

// Every prefix that stops before the list's closing bracket must end in one of the two
// end-of-input errors, never in a syntax error or a success.
TEST(ListDecoder, EveryCutIsAnEndOfInput) {
  const std::string body =
      R"({"a":{"x":[1,{"y":"]"}]},"dados" : [ 12.5e-3 , "t\"\u00e9x" , {"k":[true,false,null]} ]})";
  auto whole = decodeArray(body, "dados");
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(whole->size(), 3u);
  // rfind finds the bracket closing "dados". The decoy "]" inside the "y" string comes earlier, so
  // cutting there must not look like an end.
  const size_t close = body.rfind(']');
  for (size_t cut = 0; cut <= close; ++cut) {
    auto r = decodeInPieces(body.substr(0, cut), "dados", 5);
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_TRUE(Is(r.error(), ErrJSONUnexpectedEOF) || Is(r.error(), ErrJSONEOF)) << cut << ": " << r.error().text();
  }
}

// Path failures come back as a bad_request Error whose message quotes the path.
TEST(ListDecoder, PathErrorsAreBadRequests) {
  struct Case {
    std::string body, path, msg;
  };
  // A numeric segment such as "0" does not index an array, a null value has no keys, and the path
  // "a." ends in an empty segment that matches the empty key "".
  for (const Case& k : std::vector<Case>{
           {R"({"a":{"b":1}})", "a.b", "o caminho \"a.b\" da resposta não é uma lista"},
           {R"({"a":{"b":[]}})", "a.c", "o caminho \"a.c\" não existe na resposta"},
           {R"({})", "a", "o caminho \"a\" não existe na resposta"},
           {R"({"a":[[1]]})", "a.0", "o caminho \"a.0\" não existe na resposta"},
           {R"({"a":null})", "a.b", "o caminho \"a.b\" não existe na resposta"},
           {R"({"a":{"":[7]}})", "a.", ""},
       }) {
    auto r = decodeArray(k.body, k.path);
    // An empty message marks the one case that must succeed.
    if (k.msg.empty()) {
      ASSERT_TRUE(r.ok()) << k.body;
      EXPECT_EQ(r->at(0), "7");
      continue;
    }
    ASSERT_FALSE(r.ok()) << k.body;
    const Error* e = findIn<Error>(r.error());
    ASSERT_NE(e, nullptr) << r.error().text();
    EXPECT_EQ(e->Code, "bad_request");
    EXPECT_EQ(e->Message, k.msg);
  }
}

// Twenty random lists of 200 elements, spaced on odd seeds, fed in pieces of 4, 7, … 61 bytes,
// must decode to the elements they were built from.
TEST(ListDecoder, RandomListsMatchTheirElements) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    testsupport::ListShape shape;
    shape.count = 200;
    shape.seed = seed;
    shape.spaced = seed % 2;
    shape.element = [seed](size_t i) { return testsupport::RandomElement(seed, i, seed % 4 == 0); };
    const std::string body = testsupport::ListBodyText(shape);
    auto r = decodeInPieces(body, "", 1 + seed * 3);
    ASSERT_TRUE(r.ok()) << seed << ": " << r.error().text();
    EXPECT_EQ(items(*r), testsupport::ListElements(shape)) << seed;
  }
}

TEST(UnquoteJSON, ReadsKeysLikeADecoder) {
  EXPECT_EQ(unquoteJSON("\"abc\""), "abc");
  EXPECT_EQ(unquoteJSON(R"("d\u0061dos\n\/")"), "dados\n/");
  EXPECT_EQ(unquoteJSON(R"("\ud83d\ude00")"), "😀");
  // A high surrogate escape without a following low surrogate becomes the replacement character
  // U+FFFD (EF BF BD), and the next character is kept.
  EXPECT_EQ(unquoteJSON(R"("\ud800x")"), "\xef\xbf\xbdx");
  // A raw invalid byte inside the string is also replaced by U+FFFD.
  EXPECT_EQ(unquoteJSON("\"a\xff\""), "a\xef\xbf\xbd");
}

// jsonStringLength must predict exactly how many bytes appendString writes, quotes and escapes
// included, for hand-picked special and invalid inputs and 500 random strings.
TEST(JSONStringLength, MatchesTheWireEncoder) {
  std::mt19937_64 rng(7);
  std::vector<std::string> samples = {"",
                                      "abc",
                                      "<>&",
                                      "\"\\",
                                      "\n\r\t\b\f\x01\x1f",
                                      "é😀",
                                      "\xe2\x80\xa8\xe2\x80\xa9",
                                      "\xff\xc0\x80\xed\xa0\x80",
                                      "\xef\xbf\xbd"};
  for (int i = 0; i < 500; ++i) {
    // Random lengths run from 0 to 39 bytes. About one byte in three is any value from 0 to 255,
    // and the rest fall in 0x20 to 0x7f.
    std::string s(rng() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 0x20 + rng() % 0x60);
    samples.push_back(s);
  }
  for (const auto& s : samples) {
    std::string out;
    JsonWriter::appendString(out, s);
    EXPECT_EQ(jsonStringLength(s), out.size()) << Quote(s);
  }
}

// The reference: one sequence at a time through the general decoder.
bool slowValid(std::string_view s) {
  // DecodeUTF8 advances i past each sequence it reads, which is what ends the loop.
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    // A sequence counts as invalid when it decodes to 0xFFFD, unless it is exactly the three bytes
    // EF BF BD, the replacement character written literally.
    if (DecodeUTF8(s, i) == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

TEST(ValidUTF8, AgreesWithTheGeneralDecoder) {
  struct Case {
    std::string s;
    bool ok;
  };
  // The cases cover overlong forms, encoded surrogates, code points just inside and past U+10FFFF,
  // a byte that cannot lead a sequence, and multibyte sequences right after a 15- or 16-byte ASCII
  // run, one of them cut short at the end.
  for (const Case& k : std::vector<Case>{{"", true},
                                         {"plain ascii text longer than sixteen bytes", true},
                                         {"ação é 日本 😀", true},
                                         {"\xc0\x80", false},
                                         {"\xe0\x80\x80", false},
                                         {"\xed\xa0\x80", false},
                                         {"\xed\x9f\xbf", true},
                                         {"\xf4\x8f\xbf\xbf", true},
                                         {"\xf4\x90\x80\x80", false},
                                         {"\xf5\x80\x80\x80", false},
                                         {"abcdefghijklmno\xc3", false},
                                         {"abcdefghijklmnop\xc3\xa9", true},
                                         {"\x80", false},
                                         {"\xef\xbf\xbd", true}}) {
    EXPECT_EQ(ValidUTF8(k.s), k.ok) << Quote(k.s);
    EXPECT_EQ(slowValid(k.s), k.ok) << Quote(k.s);
  }
  std::mt19937_64 rng(11);
  // Pieces include stray continuation bytes, a lone lead byte and a truncated four-byte start.
  // Random joins can therefore also form valid sequences, such as "\xc3" followed by "\x80".
  const std::string pieces[] = {"a", "abcdefgh", "é", "日", "😀", "\x80", "\xc3", "\xed\xa0\x80", "\xf0\x9f", " "};
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    for (int n = static_cast<int>(rng() % 30); n > 0; --n) s += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(ValidUTF8(s), slowValid(s)) << Quote(s);
    // The valid-prefix length must equal s.size() exactly when the reference accepts the whole
    // string.
    EXPECT_EQ(ValidUTF8Prefix(s) == s.size(), slowValid(s));
  }
}

}  // namespace
}  // namespace durev::executor
