/*
 * Pins the exact output of the base codecs: standard and URL-safe Base64 with strict decoding; the
 * JSON writer's escaping, key order, number formatting and indentation; the JSON field reader's
 * type rules; and the escaping done by Quote and QuoteRune. Several expectations follow Go's
 * encoders, as the comments in the tests note.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace durev {
namespace {

// The standard form pads with = and uses + and /, while the URL form uses - and _ with no padding.
// Decoding rejects missing or extra padding, padding on the URL form, stray characters, and
// leftover bits that are not zero, which is why "Zh==" fails where "Zg==" would not.
TEST(Base64, BothFormsAndStrictDecoding) {
  EXPECT_EQ(Base64Std(""), "");
  EXPECT_EQ(Base64Std("f"), "Zg==");
  EXPECT_EQ(Base64Std("fo"), "Zm8=");
  EXPECT_EQ(Base64Std("foo"), "Zm9v");
  EXPECT_EQ(Base64Std("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64StdDecode("Zm8="), "fo");
  EXPECT_EQ(*Base64URLDecode("-_8"), "\xfb\xff");
  for (const char* bad : {"Zm8", "Zm==", "Zm8=x", "-_8=", "Z===", "Zm9v!", "Zh=="})
    EXPECT_FALSE(Base64StdDecode(bad).ok()) << bad;
  for (const char* bad : {"Zm8=", "+/8", "Z", "Zh"}) EXPECT_FALSE(Base64URLDecode(bad).ok()) << bad;
}

TEST(JsonWriter, EscapesLikeTheWireForm) {
  std::string out;
  JsonWriter::appendString(out, "<a href=\"x\">&</a>\n\t\x01\x7f \xe2\x80\xa8\xe2\x80\xa9 ç \xff\\\b\f");
  EXPECT_EQ(out,
            "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\n\\t\\u0001\x7f \\u2028\\u2029 ç "
            "\\ufffd\\\\\\b\\f\"");
}

// fieldOmitEmpty drops an empty string and a zero integer, raw is inserted verbatim, and stringMap
// sorts keys by byte value, so "B" comes before "a" and "b".
TEST(JsonWriter, CompactObjectOrderRawAndMaps) {
  JsonWriter w;
  w.beginObject();
  w.field("type", "x");
  w.fieldOmitEmpty("empty", std::string_view());
  w.fieldOmitEmpty("zero", int64_t{0});
  w.key("raw");
  w.raw("{\"a\":[1,2]}");
  w.key("map");
  w.stringMap({{"b", "2"}, {"B", "1"}, {"a", "3"}});
  w.key("list");
  w.beginArray();
  w.number(1.5);
  w.number(1e21);
  w.number(1e-7);
  w.number(100);
  w.null();
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.str(),
            "{\"type\":\"x\",\"raw\":{\"a\":[1,2]},\"map\":{\"B\":\"1\",\"a\":\"3\",\"b\":\"2\"},"
            "\"list\":[1.5,1e+21,1e-7,100,null]}");
}

// Plain decimal is used from 1e-6 up to below 1e21 and exponent form outside that range, with no
// leading zero in the exponent. The shortest round-trip digits are kept, and negative zero keeps
// its sign.
TEST(JsonWriter, FloatsLikeGoEncoder) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.23456789e23, "1.23456789e+23"},
      {1e-6, "0.000001"},
      {2.5e-5, "0.000025"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.number(c.v);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JsonWriter, ControlAndInvalidBytes) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {std::string_view("\0\x1f", 2), "\"\\u0000\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},             // truncated sequence: one per byte
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is kept
      {"\U0001f600", "\"\U0001f600\""},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter::appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, IndentedLikeMarshalIndent) {
  // With an indent of 2, each level is indented by two spaces, a space follows each colon, and an
  // empty array stays [].
  JsonWriter w(2);
  w.beginObject();
  w.field("a", int64_t{1});
  w.key("e");
  w.beginArray();
  w.endArray();
  w.key("o");
  w.beginObject();
  w.field("b", true);
  w.endObject();
  w.endObject();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"e\": [],\n  \"o\": {\n    \"b\": true\n  }\n}");
}

TEST(Json, MalformedInputIsAnError) {
  // Empty, truncated, trailing-comma and trailing-garbage inputs all fail. get returns an Error
  // that is empty on success. "name" finds "Name", unknown keys are ignored, null leaves the
  // target as it was, and reading a number into a string is an error.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} x", "nul"}) EXPECT_FALSE(ParseJSON(bad).ok()) << bad;
  auto v = ParseJSON("{\"Name\":\"x\",\"n\":3,\"unknown\":[1],\"nil\":null}");
  ASSERT_TRUE(v.ok());
  auto f = JsonFields::Of(*v);
  ASSERT_TRUE(f.ok());
  std::string name, nil = "kept";
  int64_t n = 0;
  EXPECT_FALSE(f->get("name", name));  // case-insensitive fallback
  EXPECT_FALSE(f->get("n", n));
  EXPECT_FALSE(f->get("nil", nil));
  EXPECT_EQ(name, "x");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(nil, "kept");
  std::string wrong;
  EXPECT_TRUE(f->get("n", wrong));
}

// Like Go's decoder: an integer field takes only an integer literal in the
// int64 range; "1.0" and "1e3" are numbers of the wrong form.
TEST(Json, IntegerFieldsTakeIntegerLiteralsOnly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"-5", true, -5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1.5", false, 0},
      {"\"1\"", false, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(std::string("{\"n\":") + c.text + "}");
    ASSERT_TRUE(v.ok()) << c.text;
    auto f = JsonFields::Of(*v);
    ASSERT_TRUE(f.ok());
    int64_t n = 7;
    Error err = f->get("n", n);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(n, c.want) << c.text;
    }
    std::vector<int64_t> list;
    auto lv = ParseJSON(std::string("{\"l\":[") + c.text + "]}");
    ASSERT_TRUE(lv.ok());
    // The same literal inside an array that is read into a vector must pass or fail in the same
    // way.
    EXPECT_EQ(!JsonFields::Of(*lv)->get("l", list), c.ok) << c.text;
  }
}

TEST(Strings, QuoteLikeGo) {
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("\x01\x7f\xff"), "\"\\x01\\x7f\\xff\"");
  EXPECT_EQ(Quote("ção \u2028"), "\"ção \\u2028\"");
  EXPECT_EQ(QuoteRune(U'x'), "'x'");
  EXPECT_EQ(QuoteRune(U'\''), "'\\''");
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space; everything else (format characters, other spaces,
// unassigned and private code points) is escaped.
TEST(Strings, QuoteEscapesWhatGoDoesNotPrint) {
  // Code points above U+FFFF use \U with eight hex digits, and each byte of an invalid sequence is
  // shown as \x.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\a\v\b\f\r", "\"\\a\\v\\b\\f\\r\""},
      {"'", "\"'\""},
      {"\u00a0\u00ad", "\"\\u00a0\\u00ad\""},
      {"\u200b\u2060\ufeff", "\"\\u200b\\u2060\\ufeff\""},
      {"\u061c\u0600\u06dd", "\"\\u061c\\u0600\\u06dd\""},
      {"\u0378", "\"\\u0378\""},                               // unassigned
      {"\ufdd0\ufff0", "\"\\ufdd0\\ufff0\""},                  // noncharacter, unassigned
      {"\U000e0001\U000e0041", "\"\\U000e0001\\U000e0041\""},  // tags
      {"\U0010ffff", "\"\\U0010ffff\""},
      {"\U0001f600 \u20ac \ufffd \u0301", "\"\U0001f600 \u20ac \ufffd \u0301\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is three bad bytes
      {"\xe2\x82", "\"\\xe2\\x82\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  // Inside single quotes the double quote needs no escape, unlike in Quote.
  EXPECT_EQ(QuoteRune(U'"'), "'\"'");
  EXPECT_EQ(QuoteRune(U'\n'), "'\\n'");
  EXPECT_EQ(QuoteRune(0x7F), "'\\x7f'");
  EXPECT_EQ(QuoteRune(0x200B), "'\\u200b'");
  // Not a valid character: shown as the replacement character.
  EXPECT_EQ(QuoteRune(0xD800), "'\ufffd'");
  EXPECT_EQ(QuoteRune(0x110000), "'\ufffd'");
}

}  // namespace
}  // namespace durev
