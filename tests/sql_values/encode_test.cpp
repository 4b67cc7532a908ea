// Value encoding: every cell as the JSON the gateway receives.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/strings.h"
#include "base/utf8.h"
#include "sql/values.h"

namespace durev::sql {
namespace {

// One row of a runCases table: the kind, scale and GUID flag that encodeColumn takes, the cell to
// encode, and the exact JSON text expected back. The name only labels failure messages.
struct Case {
  const char* name;
  Kind kind;
  // Only kDecimal cases use a nonzero scale here; every other kind passes 0.
  int scale;
  // True only in the SQL Server GUID cases, where a 16-byte binary value is expected back as
  // dashed hex text.
  bool uuid;
  Scanned value;
  std::string want;
};

// Wraps a native driver value as a scanned cell.
Scanned N(NativeValue v) { return Scanned{std::move(v)}; }
// Wraps text the way a cell arrives from a column that was scanned as a string.
Scanned S(std::string s) { return Scanned{ScannedString{std::move(s)}}; }
// A default ScannedString is the scanned form of SQL NULL. NullsInEveryKind expects it to encode
// as null in every kind.
Scanned SNull() { return Scanned{ScannedString{}}; }

// An encoding error stops the whole table, because ASSERT returns from this helper and later cases
// are not run. A wrong result only fails that case, and the loop goes on.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Each case goes through the full column path: kind first, then scale and GUID handling.
    auto got = encodeColumn(c.kind, c.scale, c.uuid, c.value);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Shared non-finite inputs; the tests negate kInf to get -Inf.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Integer kinds write a JSON number only while the magnitude is at most 2^53-1, the largest range
// in which a double holds every integer. At 2^53 and beyond, int64, uint64, float, text and exact
// values are quoted decimal strings. Whole floats print as integers and -0.0 prints as 0, while
// fractional or non-finite floats become quoted text. Text that parses as an integer is trimmed
// and loses its plus sign; other text is quoted as received. A bool is quoted text.
TEST(Encode, Integers) {
  runCases({
      {"2^53-1", Kind::kInteger, 0, false, N(int64_t{9007199254740991}), "9007199254740991"},
      {"2^53", Kind::kInteger, 0, false, N(int64_t{9007199254740992}), "\"9007199254740992\""},
      {"2^53+1", Kind::kInteger, 0, false, N(int64_t{9007199254740993}), "\"9007199254740993\""},
      {"-(2^53-1)", Kind::kInteger, 0, false, N(int64_t{-9007199254740991}), "-9007199254740991"},
      {"-(2^53+1)", Kind::kInteger, 0, false, N(int64_t{-9007199254740993}), "\"-9007199254740993\""},
      {"int64 max", Kind::kInteger, 0, false, N(std::numeric_limits<int64_t>::max()), "\"9223372036854775807\""},
      {"int64 min", Kind::kInteger, 0, false, N(std::numeric_limits<int64_t>::min()), "\"-9223372036854775808\""},
      {"zero", Kind::kInteger, 0, false, N(int64_t{0}), "0"},
      {"uint64 2^53-1", Kind::kInteger, 0, false, N(uint64_t{9007199254740991}), "9007199254740991"},
      {"uint64 2^53", Kind::kInteger, 0, false, N(uint64_t{9007199254740992}), "\"9007199254740992\""},
      {"uint64 max", Kind::kInteger, 0, false, N(std::numeric_limits<uint64_t>::max()), "\"18446744073709551615\""},
      {"narrow", Kind::kInteger, 0, false, N(NarrowInt{-32768}), "-32768"},
      {"whole float", Kind::kInteger, 0, false, N(3.0), "3"},
      {"negative zero float", Kind::kInteger, 0, false, N(-0.0), "0"},
      {"fraction float", Kind::kInteger, 0, false, N(1.5), "\"1.5\""},
      {"float 2^53", Kind::kInteger, 0, false, N(9007199254740992.0), "\"9007199254740992\""},
      {"float 2^53-1", Kind::kInteger, 0, false, N(9007199254740991.0), "9007199254740991"},
      {"float 1e20", Kind::kInteger, 0, false, N(1e20), "\"100000000000000000000\""},
      {"float NaN", Kind::kInteger, 0, false, N(kNaN), "\"NaN\""},
      {"float -inf", Kind::kInteger, 0, false, N(-kInf), "\"-Inf\""},
      {"text with spaces", Kind::kInteger, 0, false, N(Text{" 42 "}), "42"},
      {"text plus sign", Kind::kInteger, 0, false, N(Text{"+7"}), "7"},
      {"text big", Kind::kInteger, 0, false, N(Text{"9007199254740993"}), "\"9007199254740993\""},
      {"text not a number kept as received", Kind::kInteger, 0, false, N(Text{" 1.5 "}), "\" 1.5 \""},
      {"bytes", Kind::kInteger, 0, false, N(Bytes{"-12"}), "-12"},
      {"exact small", Kind::kInteger, 0, false, N(Numeric{"123"}), "123"},
      {"exact beyond int64", Kind::kInteger, 0, false, N(Numeric{"170141183460469231731687303715884105727"}),
       "\"170141183460469231731687303715884105727\""},
      {"exact beyond 2^53", Kind::kInteger, 0, false, N(Numeric{"9007199254740993"}), "\"9007199254740993\""},
      {"scanned string", Kind::kInteger, 0, false, S("5"), "5"},
      {"bool is text", Kind::kInteger, 0, false, N(true), "\"true\""},
  });
}

// Float kinds write the shortest round-trip form. Exponent notation starts at 1e21 and below 1e-6,
// so 1e20 prints all its digits and 1e-7 does not. NaN and both infinities become null, even when
// they arrive as text. A float32 is widened first, so 0.1f prints its 64-bit value. Text parsing
// is strict: leading spaces, words and overflow such as 1e400 stay quoted, while underflow gives
// 0. uint64, narrow ints and exact numerics are never converted and come back quoted.
TEST(Encode, Floats) {
  runCases({
      {"0.1", Kind::kFloat, 0, false, N(0.1), "0.1"},
      {"float32 0.1 from its 64-bit value", Kind::kFloat, 0, false, N(0.1f), "0.10000000149011612"},
      {"float32 1.5", Kind::kFloat, 0, false, N(1.5f), "1.5"},
      {"NaN", Kind::kFloat, 0, false, N(kNaN), "null"},
      {"+inf", Kind::kFloat, 0, false, N(kInf), "null"},
      {"-inf", Kind::kFloat, 0, false, N(-kInf), "null"},
      {"float32 NaN", Kind::kFloat, 0, false, N(std::numeric_limits<float>::quiet_NaN()), "null"},
      {"float32 inf", Kind::kFloat, 0, false, N(std::numeric_limits<float>::infinity()), "null"},
      {"1e21", Kind::kFloat, 0, false, N(1e21), "1e+21"},
      {"1e20", Kind::kFloat, 0, false, N(1e20), "100000000000000000000"},
      {"1e-7", Kind::kFloat, 0, false, N(1e-7), "1e-7"},
      {"1e-6", Kind::kFloat, 0, false, N(1e-6), "0.000001"},
      {"large", Kind::kFloat, 0, false, N(123456789.0), "123456789"},
      {"max", Kind::kFloat, 0, false, N(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"negative zero", Kind::kFloat, 0, false, N(-0.0), "-0"},
      {"int64", Kind::kFloat, 0, false, N(int64_t{5}), "5"},
      {"text", Kind::kFloat, 0, false, N(Text{"2.5"}), "2.5"},
      {"scanned text", Kind::kFloat, 0, false, S("-2.5e3"), "-2500"},
      {"text NaN", Kind::kFloat, 0, false, S("NaN"), "null"},
      {"text Infinity", Kind::kFloat, 0, false, S("-Infinity"), "null"},
      {"text not a number", Kind::kFloat, 0, false, N(Text{"abc"}), "\"abc\""},
      {"text out of range", Kind::kFloat, 0, false, N(Text{"1e400"}), "\"1e400\""},
      {"text underflow is zero", Kind::kFloat, 0, false, N(Text{"1e-400"}), "0"},
      {"text with spaces is no number", Kind::kFloat, 0, false, N(Text{" 1"}), "\" 1\""},
      {"bytes", Kind::kFloat, 0, false, N(Bytes{"0.25"}), "0.25"},
      {"exact text stays text", Kind::kFloat, 0, false, N(Numeric{"1.5"}), "\"1.5\""},
      {"uint64 is text", Kind::kFloat, 0, false, N(uint64_t{5}), "\"5\""},
      {"narrow int is text", Kind::kFloat, 0, false, N(NarrowInt{7}), "\"7\""},
  });
}

// Decimal kinds give a quoted string for every non-null value. Scanned text is padded to the
// column scale, native floats print in plain digits (1e21 as 22 characters), and other native
// values keep their text as is.
TEST(Encode, DecimalsAndPadScale) {
  runCases({
      {"12 scale 2", Kind::kDecimal, 2, false, S("12"), "\"12.00\""},
      {"1.5 scale 3", Kind::kDecimal, 3, false, S("1.5"), "\"1.500\""},
      {"negative", Kind::kDecimal, 2, false, S("-3"), "\"-3.00\""},
      {"exponent kept", Kind::kDecimal, 2, false, S("1.5E3"), "\"1.5E3\""},
      {"more decimals kept", Kind::kDecimal, 2, false, S("1.2345"), "\"1.2345\""},
      {"not a number kept", Kind::kDecimal, 2, false, S("abc"), "\"abc\""},
      {"no scale", Kind::kDecimal, 0, false, S("12"), "\"12\""},
      {"null", Kind::kDecimal, 2, false, SNull(), "null"},
      {"native float", Kind::kDecimal, 0, false, N(0.1), "\"0.1\""},
      {"native float fixed", Kind::kDecimal, 0, false, N(1e21), "\"1000000000000000000000\""},
      {"native float32", Kind::kDecimal, 0, false, N(0.1f), "\"0.1\""},
      {"native int", Kind::kDecimal, 0, false, N(int64_t{-5}), "\"-5\""},
      {"native exact", Kind::kDecimal, 0, false, N(Numeric{"12345678901234567890.123"}),
       "\"12345678901234567890.123\""},
      {"native bytes", Kind::kDecimal, 0, false, N(Bytes{"7.25"}), "\"7.25\""},
  });
  // Direct checks of padScale, the zero-padding step that decimal encoding relies on.
  struct Pad {
    std::string in;
    int scale;
    std::string want;
  };
  // padScale only appends zeros. "12" at scale 2 gains ".00", "1.5" at scale 3 gains "00", and
  // "12." fills its empty fraction to "12.00". A sign or a bare leading dot is kept. Input comes
  // back unchanged when it has an exponent, already has enough or more decimals, has two dots,
  // uses a comma, has a leading space, is empty, or the scale is zero or below. Scale 38 on "0"
  // gives 38 zeros after the dot.
  const Pad pads[] = {
      {"12", 2, "12.00"},
      {"1.5", 3, "1.500"},
      {"1.500", 3, "1.500"},
      {"1.5", 0, "1.5"},
      {"1.5", -1, "1.5"},
      {"", 2, ""},
      {"1e5", 2, "1e5"},
      {"1E5", 2, "1E5"},
      {"1.234", 2, "1.234"},
      {"+1", 1, "+1.0"},
      {"-0.5", 2, "-0.50"},
      {".5", 2, ".50"},
      {"12.", 2, "12.00"},
      {"1.2.3", 4, "1.2.3"},
      {"1,5", 2, "1,5"},
      {" 12", 2, " 12"},
      {"0", 38, "0." + std::string(38, '0')},
  };
  // The message shows both input and scale so that a failing row can be identified.
  for (const auto& p : pads) EXPECT_EQ(padScale(p.in, p.scale), p.want) << p.in << " " << p.scale;
}

TEST(Encode, TextAndWindows1252) {
  runCases({
      {"utf-8 kept", Kind::kText, 0, false, S("ação"), "\"ação\""},
      {"windows-1252 reread", Kind::kText, 0, false, S("a\xE7\xE3o"), "\"ação\""},
      {"windows-1252 native bytes", Kind::kText, 0, false, N(Bytes{"a\xE7\xE3o"}), "\"ação\""},
      {"windows-1252 native text", Kind::kText, 0, false, N(Text{"caf\xE9 \x80"}), "\"café €\""},
      {"undefined in both", Kind::kText, 0, false, S("a\x81z\x8D\x8F\x90\x9D"),
       "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"html escapes", Kind::kText, 0, false, S("<a&b>"), "\"\\u003ca\\u0026b\\u003e\""},
      {"line separators", Kind::kText, 0, false, S("x\xE2\x80\xA8y\xE2\x80\xA9"), "\"x\\u2028y\\u2029\""},
      {"controls", Kind::kText, 0, false, S("\"\\\n\t\x01"), "\"\\\"\\\\\\n\\t\\u0001\""},
      {"empty", Kind::kText, 0, false, S(""), "\"\""},
      {"null", Kind::kText, 0, false, SNull(), "null"},
      {"native int", Kind::kText, 0, false, N(int64_t{12}), "\"12\""},
      {"native float", Kind::kText, 0, false, N(1e6), "\"1e+06\""},
      {"native bool", Kind::kText, 0, false, N(false), "\"false\""},
      {"native time", Kind::kText, 0, false, N(DateTimeOffset{{2024, 5, 1}, 10, 0, 0, 0, -180}),
       "\"2024-05-01T10:00:00\""},
  });
}

// Checks each byte from 0 to 255, alone and between "x" and "y". validUTF8 must return valid UTF-8
// that decodes to the byte itself below 0x80, and to the kWant code point at 0x80 and above, or to
// U+FFFD where kWant holds 0.
TEST(Encode, Windows1252AllBytes) {
  // Windows-1252 as Python's cp1252 codec and glibc's CP1252 charmap give it;
  // 0 marks the five bytes the code page leaves undefined.
  static constexpr char32_t kWant[128] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
      0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
      0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
      0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
      0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
      0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD,
      0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA,
      0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
      0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
      0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
  };
  // Counts the zero slots met, which also checks that the table itself marks exactly five bytes as
  // undefined.
  int undefined = 0;
  for (int b = 0; b < 256; b++) {
    // A lone byte at 0x80 or above is never valid UTF-8, so every upper-half byte takes the
    // Windows-1252 path.
    std::string in(1, static_cast<char>(b));
    std::string got = validUTF8(in);
    std::u32string want;
    if (b < 0x80) {
      want = std::u32string(1, static_cast<char32_t>(b));
    } else {
      // The table covers only the upper half, so it is indexed by the offset from 0x80.
      char32_t cp = kWant[b - 0x80];
      if (cp == 0) {
        undefined++;
        cp = 0xFFFD;
      }
      want = std::u32string(1, cp);
    }
    // Whatever the byte, the output must be well-formed UTF-8.
    EXPECT_TRUE(ValidUTF8(got)) << b;
    EXPECT_EQ(ToUTF32(got), want) << "byte " << b;
    // The same byte inside a text decodes alike.
    EXPECT_EQ(ToUTF32(validUTF8("x" + in + "y")), U"x" + want + U"y") << "byte " << b;
  }
  // Five counted zeros means the test saw every undefined slot exactly once.
  EXPECT_EQ(undefined, 5);
}

// Binary kinds turn bytes, text and scanned strings into quoted standard base64 with = padding:
// "hi" (2 bytes) gives "aGk=" and empty input gives "". A value of any other type passes through
// as plain JSON, so int 5 gives 5, and null stays null.
TEST(Encode, Binary) {
  runCases({
      {"bytes", Kind::kBinary, 0, false, N(Bytes{std::string("\x01\x02\x03", 3)}), "\"AQID\""},
      {"padding", Kind::kBinary, 0, false, N(Bytes{"hi"}), "\"aGk=\""},
      {"empty", Kind::kBinary, 0, false, N(Bytes{""}), "\"\""},
      {"text", Kind::kBinary, 0, false, N(Text{"hi"}), "\"aGk=\""},
      {"scanned string", Kind::kBinary, 0, false, S(std::string("\xff\x00", 2)), "\"/wA=\""},
      {"other value", Kind::kBinary, 0, false, N(int64_t{5}), "5"},
      {"null", Kind::kBinary, 0, false, N(Null{}), "null"},
  });
}

// Boolean kinds print bools as true or false, and integers as true when nonzero. Bytes are false
// when empty, a single zero byte or "0", and true for anything else. Text and narrow ints are not
// converted and come back quoted.
TEST(Encode, Booleans) {
  runCases({
      {"true", Kind::kBoolean, 0, false, N(true), "true"},
      {"false", Kind::kBoolean, 0, false, N(false), "false"},
      {"int 0", Kind::kBoolean, 0, false, N(int64_t{0}), "false"},
      {"int 2", Kind::kBoolean, 0, false, N(int64_t{2}), "true"},
      {"bytes empty", Kind::kBoolean, 0, false, N(Bytes{""}), "false"},
      {"bytes zero byte", Kind::kBoolean, 0, false, N(Bytes{std::string(1, '\0')}), "false"},
      {"bytes '0'", Kind::kBoolean, 0, false, N(Bytes{"0"}), "false"},
      {"bytes '1'", Kind::kBoolean, 0, false, N(Bytes{"1"}), "true"},
      {"bytes other", Kind::kBoolean, 0, false, N(Bytes{"x"}), "true"},
      {"text", Kind::kBoolean, 0, false, N(Text{"true"}), "\"true\""},
      {"narrow int", Kind::kBoolean, 0, false, N(NarrowInt{1}), "\"1\""},
  });
}

// Time layouts. A date takes only the date part of a date-time. Fractions keep up to nine digits
// with trailing zeros dropped, so 500000000 ns gives ".5" and 1 ns gives ".000000001". A zoned
// value in a datetime column keeps its own wall clock. Offsets are minutes: 0 is Z, -180 is
// -03:00, 330 is +05:30 and -30 is -00:30. A zone-less value in an offset column is written as
// UTC. Time columns drop any zone, and 40000 ns prints ".00004".
TEST(Encode, TimeLayouts) {
  const Date d{2024, 5, 1};
  // In the wide-fields case the offset is the int32 minimum in minutes: 2147483648 = 35791394 × 60
  // + 8, so it prints as -35791394:08. Text and numbers in time columns pass through as they do in
  // other kinds.
  runCases({
      {"date", Kind::kDate, 0, false, N(d), "\"2024-05-01\""},
      {"date of a date-time", Kind::kDate, 0, false, N(DateTimeOffset{d, 23, 30, 0, 0, -180}), "\"2024-05-01\""},
      {"datetime no fraction", Kind::kDateTime, 0, false, N(DateTime{d, 10, 0, 0, 0}), "\"2024-05-01T10:00:00\""},
      {"datetime 500 ms", Kind::kDateTime, 0, false, N(DateTime{d, 10, 0, 0, 500000000}), "\"2024-05-01T10:00:00.5\""},
      {"datetime 1 digit", Kind::kDateTime, 0, false, N(DateTime{d, 10, 0, 0, 100000000}), "\"2024-05-01T10:00:00.1\""},
      {"datetime 9 digits", Kind::kDateTime, 0, false, N(DateTime{d, 10, 0, 0, 123456789}),
       "\"2024-05-01T10:00:00.123456789\""},
      {"datetime 1 ns", Kind::kDateTime, 0, false, N(DateTime{d, 10, 0, 0, 1}), "\"2024-05-01T10:00:00.000000001\""},
      {"datetime of a zoned value stays in its zone", Kind::kDateTime, 0, false,
       N(DateTimeOffset{d, 22, 15, 30, 0, -180}), "\"2024-05-01T22:15:30\""},
      {"datetime of a date", Kind::kDateTime, 0, false, N(d), "\"2024-05-01T00:00:00\""},
      {"offset zero is Z", Kind::kDateTimeOffset, 0, false, N(DateTimeOffset{d, 10, 0, 0, 0, 0}),
       "\"2024-05-01T10:00:00Z\""},
      {"offset -03:00", Kind::kDateTimeOffset, 0, false, N(DateTimeOffset{d, 10, 0, 0, 0, -180}),
       "\"2024-05-01T10:00:00-03:00\""},
      {"offset +05:30 with fraction", Kind::kDateTimeOffset, 0, false, N(DateTimeOffset{d, 10, 0, 0, 250000000, 330}),
       "\"2024-05-01T10:00:00.25+05:30\""},
      {"offset -00:30", Kind::kDateTimeOffset, 0, false, N(DateTimeOffset{d, 10, 0, 0, 0, -30}),
       "\"2024-05-01T10:00:00-00:30\""},
      {"offset +14:00", Kind::kDateTimeOffset, 0, false, N(DateTimeOffset{d, 0, 0, 0, 999999999, 840}),
       "\"2024-05-01T00:00:00.999999999+14:00\""},
      {"zone-less value as UTC", Kind::kDateTimeOffset, 0, false, N(DateTime{d, 10, 0, 0, 0}),
       "\"2024-05-01T10:00:00Z\""},
      {"time", Kind::kTime, 0, false, N(TimeOfDay{23, 59, 59, 0, std::nullopt}), "\"23:59:59\""},
      {"time fraction", Kind::kTime, 0, false, N(TimeOfDay{8, 5, 3, 900000000, std::nullopt}), "\"08:05:03.9\""},
      {"time with zone prints no zone", Kind::kTime, 0, false, N(TimeOfDay{8, 5, 3, 0, 120}), "\"08:05:03\""},
      {"time of a date-time", Kind::kTime, 0, false, N(DateTime{d, 7, 6, 5, 40000}), "\"07:06:05.00004\""},
      {"year 1", Kind::kDate, 0, false, N(Date{1, 1, 1}), "\"0001-01-01\""},
      // Fields out of their range are printed whole, never cut or overrun.
      {"wide fields", Kind::kDateTimeOffset, 0, false,
       N(DateTimeOffset{{-12345, 123, 456}, 99, 100, 61, 2000000000, std::numeric_limits<int32_t>::min()}),
       "\"-12345-123-456T99:100:61-35791394:08\""},
      {"string in a time column", Kind::kDateTime, 0, false, N(Text{"ontem"}), "\"ontem\""},
      {"scanned string in a time column", Kind::kDate, 0, false, S("2024-05-01"), "\"2024-05-01\""},
      {"number in a time column", Kind::kDate, 0, false, N(int64_t{5}), "5"},
  });
}

// kOther applies no column rule; each value goes out by its native type. An int64 is a JSON number
// even past 2^53. Bools and finite floats are plain JSON and text is escaped. Bytes become text
// when they are valid UTF-8 and base64 otherwise. Zoned times get RFC 3339 with their offset,
// while zone-less times and dates get Z. Exact numerics, other text, narrow ints, uint64 and
// float32 become quoted strings.
TEST(Encode, Other) {
  const Date d{2024, 5, 1};
  runCases({
      {"int64 as it is", Kind::kOther, 0, false, N(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {"bool", Kind::kOther, 0, false, N(true), "true"},
      {"float", Kind::kOther, 0, false, N(1.5), "1.5"},
      {"string", Kind::kOther, 0, false, N(Text{"x<y"}), "\"x\\u003cy\""},
      {"bytes utf-8", Kind::kOther, 0, false, N(Bytes{"ação"}), "\"ação\""},
      {"bytes not utf-8", Kind::kOther, 0, false, N(Bytes{std::string("\xff\x00", 2)}), "\"/wA=\""},
      {"time with zone", Kind::kOther, 0, false, N(DateTimeOffset{d, 10, 0, 0, 500000000, -180}),
       "\"2024-05-01T10:00:00.5-03:00\""},
      {"time without zone", Kind::kOther, 0, false, N(DateTime{d, 10, 0, 0, 0}), "\"2024-05-01T10:00:00Z\""},
      {"date", Kind::kOther, 0, false, N(d), "\"2024-05-01T00:00:00Z\""},
      {"exact", Kind::kOther, 0, false, N(Numeric{"1.50"}), "\"1.50\""},
      {"other text", Kind::kOther, 0, false, N(Other{"POINT (1 2)"}), "\"POINT (1 2)\""},
      {"narrow int as digits", Kind::kOther, 0, false, N(NarrowInt{5}), "\"5\""},
      {"uint64 as digits", Kind::kOther, 0, false, N(uint64_t{5}), "\"5\""},
      {"float32 as text", Kind::kOther, 0, false, N(0.1f), "\"0.1\""},
      {"scanned string", Kind::kOther, 0, false, S("abc"), "\"abc\""},
      {"unknown kind value", Kind::kOther, 0, false, N(Null{}), "null"},
  });
  // JSON has no NaN: a non-finite float where nothing turns it into null fails.
  for (double v : {kNaN, kInf, -kInf}) {
    // Here a non-finite float is not mapped to null, so the encode must fail instead.
    auto got = encodeColumn(Kind::kOther, 0, false, N(v));
    ASSERT_FALSE(got.ok()) << v;
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(got.error().text().rfind("valor da coluna: json: unsupported value: ", 0), 0u) << got.error().text();
  }
  // The full text ends with the value's own spelling: NaN, -Inf, or +Inf as in
  // FirstErrorFailsTheRow.
  EXPECT_EQ(encodeColumn(Kind::kOther, 0, false, N(kNaN)).error().text(),
            "valor da coluna: json: unsupported value: NaN");
  EXPECT_EQ(encodeColumn(Kind::kOther, 0, false, N(-kInf)).error().text(),
            "valor da coluna: json: unsupported value: -Inf");
}

// With uuid set, a 16-byte binary value is printed as a GUID. Bytes of any other length, text, and
// scanned strings are passed through as quoted text, and null stays null.
TEST(Encode, SQLServerGUID) {
  // The stored bytes are in storage order. The expected text shows the first four bytes reversed,
  // each of the next two pairs reversed, and the last eight in order, printed as uppercase hex in
  // 8-4-4-4-12 groups.
  const std::string stored("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  runCases({
      {"byte order", Kind::kText, 0, true, N(Bytes{stored}), "\"00112233-4455-6677-8899-AABBCCDDEEFF\""},
      {"null", Kind::kText, 0, true, N(Null{}), "null"},
      {"15 bytes as text", Kind::kText, 0, true, N(Bytes{"not a guid here"}), "\"not a guid here\""},
      {"text", Kind::kText, 0, true, N(Text{"abc"}), "\"abc\""},
      {"scanned as string", Kind::kText, 0, true, S("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
       "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""},
  });
  EXPECT_EQ(encodeUUID(Bytes{std::string(16, '\0')}), "\"00000000-0000-0000-0000-000000000000\"");
}

TEST(Encode, NullsInEveryKind) {
  // Covers every kind, including those with no test of their own.
  for (Kind k : {Kind::kText, Kind::kBinary, Kind::kInteger, Kind::kDecimal, Kind::kFloat, Kind::kBoolean, Kind::kDate,
                 Kind::kTime, Kind::kDateTime, Kind::kDateTimeOffset, Kind::kOther}) {
    // encodeValue takes no scale or GUID flag. The KindName label shows which kind failed.
    EXPECT_EQ(*encodeValue(k, N(Null{})), "null") << KindName(k);
    EXPECT_EQ(*encodeValue(k, SNull()), "null") << KindName(k);
    // A scale of 2 must not pad a null into text.
    EXPECT_EQ(*encodeColumn(k, 2, false, SNull()), "null") << KindName(k);
  }
}

TEST(EncodeRow, ValuesAndSize) {
  // Values are matched to plans by position.
  std::vector<ColPlan> plans = {
      {Kind::kInteger, 0, false}, {Kind::kDecimal, 2, false}, {Kind::kText, 0, false}, {Kind::kFloat, 0, false}};
  std::vector<Scanned> values = {N(int64_t{7}), S("1.5"), SNull(), N(kNaN)};
  // Each value is encoded with the plan at the same index. The decimal value is padded to "1.50",
  // and NaN in a float column becomes null.
  auto row = encodeRow(plans, values);
  ASSERT_TRUE(row.ok()) << row.error().text();
  const std::vector<std::string> want = {"7", "\"1.50\"", "null", "null"};
  EXPECT_EQ(row->values, want);
  // 2 + (1+1) + (6+1) + (4+1) + (4+1)
  EXPECT_EQ(row->size, 2 + 2 + 7 + 5 + 5);
  // The size is that of the row written as a JSON list.
  std::string list = "[7,\"1.50\",null,null]";
  // The size is 2 for the brackets plus, for each value, its length plus one. That is one more
  // than the JSON list text, because n values need only n-1 commas: 21 here against 20.
  EXPECT_EQ(row->size, static_cast<int64_t>(list.size()) + 1);

  // An empty row still counts its two brackets.
  auto empty = encodeRow({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size, 2);
  EXPECT_TRUE(empty->values.empty());
}

// The row fails with the error of the first column that fails; the integer before it does not hide
// that error.
TEST(EncodeRow, FirstErrorFailsTheRow) {
  std::vector<ColPlan> plans = {{Kind::kInteger, 0, false}, {Kind::kOther, 0, false}};
  auto row = encodeRow(plans, {N(int64_t{1}), N(kInf)});
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().text(), "valor da coluna: json: unsupported value: +Inf");
  // A value count that differs from the plan count fails the row.
  auto mismatch = encodeRow(plans, {N(int64_t{1})});
  EXPECT_FALSE(mismatch.ok());
}

// FormatFloatG uses the shortest digits for the given bit size, and uses an exponent when the
// decimal exponent is below -4 or at least 6. So 123456 stays plain, 1e6 and 123456789 take e+06
// and e+08, and 0.0001 stays plain while 0.00001 gives 1e-05. Non-finite values print NaN and
// +Inf.
TEST(Values, Helpers) {
  struct G {
    double v;
    int bits;
    std::string want;
  };
  const G gs[] = {
      {1e6, 64, "1e+06"},
      {123456.0, 64, "123456"},
      {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"},
      {1.5e300, 64, "1.5e+300"},
      {0.1f, 32, "0.1"},
      {0.1f, 64, "0.10000000149011612"},
      {-2.5, 64, "-2.5"},
      {0, 64, "0"},
      {kNaN, 64, "NaN"},
      {kInf, 64, "+Inf"},
      {123456789.0, 64, "1.23456789e+08"},
  };
  for (const auto& g : gs) EXPECT_EQ(FormatFloatG(g.v, g.bits), g.want) << g.v;

  // toFloat of text accepts a hex float with a p exponent, a plus sign, a bare leading dot and
  // Infinity. It rejects nan, underscores, empty text, a dangling exponent, hex without a p
  // exponent, and overflow, while underflow gives 0.
  EXPECT_EQ(toFloat(std::string_view("0x1p-2")), 0.25);
  EXPECT_EQ(toFloat(std::string_view("+5")), 5.0);
  EXPECT_EQ(toFloat(std::string_view(".5")), 0.5);
  EXPECT_EQ(toFloat(std::string_view("+nan")), std::nullopt);
  EXPECT_EQ(toFloat(std::string_view("1_000")), std::nullopt);
  EXPECT_EQ(toFloat(std::string_view("")), std::nullopt);
  EXPECT_EQ(toFloat(std::string_view("1e")), std::nullopt);
  EXPECT_EQ(toFloat(std::string_view("0x1")), std::nullopt);
  EXPECT_EQ(toFloat(std::string_view("1e-400")), 0.0);
  EXPECT_EQ(toFloat(std::string_view("1e400")), std::nullopt);
  EXPECT_TRUE(std::isinf(*toFloat(std::string_view("Infinity"))));
  // For native values, a float32 widens to a double but a uint64 gives no float.
  EXPECT_EQ(toFloat(NativeValue{uint64_t{1}}), std::nullopt);
  EXPECT_EQ(toFloat(NativeValue{0.5f}), 0.5);

  // decimalString keeps exact text as given, even beyond the range of a double.
  EXPECT_EQ(decimalString(NativeValue{Numeric{"1E+400"}}), "1E+400");
  // text rereads bytes that are not UTF-8 as Windows-1252, and prints a zone-less DateTime without
  // a Z.
  EXPECT_EQ(text(NativeValue{Bytes{"caf\xE9"}}), "café");
  EXPECT_EQ(text(NativeValue{DateTime{{2024, 5, 1}, 1, 2, 3, 0}}), "2024-05-01T01:02:03");
  // FormatTemporal gives nothing when the kind is not a time kind or the value is not a time
  // value.
  EXPECT_EQ(FormatTemporal(Kind::kText, NativeValue{Date{}}), std::nullopt);
  EXPECT_EQ(FormatTemporal(Kind::kDate, NativeValue{int64_t{1}}), std::nullopt);
  // A TimeOfDay is placed on 0001-01-01, and its -60 minute offset is written as -01:00.
  EXPECT_EQ(FormatRFC3339(NativeValue{TimeOfDay{10, 0, 0, 0, -60}}), "0001-01-01T10:00:00-01:00");
}

// ScanText gives the string a value takes when scanned as a string. Null gives none, numbers take
// their shortest form, and 1e21 gets an e+21 exponent. float32 values use their 32-bit digits and
// bytes stay raw. Zoned times carry their offset, and zone-less ones end in Z.
TEST(Values, ScanText) {
  EXPECT_EQ(ScanText(Null{}), std::nullopt);
  EXPECT_EQ(ScanText(int64_t{-5}), "-5");
  EXPECT_EQ(ScanText(NarrowInt{7}), "7");
  EXPECT_EQ(ScanText(uint64_t{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(ScanText(0.1), "0.1");
  EXPECT_EQ(ScanText(1e21), "1e+21");
  EXPECT_EQ(ScanText(0.1f), "0.1");
  EXPECT_EQ(ScanText(true), "true");
  EXPECT_EQ(ScanText(Bytes{"a\xE7"}), "a\xE7");  // the encoder re-reads it
  EXPECT_EQ(ScanText(Numeric{"-12.50"}), "-12.50");
  EXPECT_EQ(ScanText(DateTimeOffset{{2024, 5, 1}, 10, 0, 0, 0, -180}), "2024-05-01T10:00:00-03:00");
  EXPECT_EQ(ScanText(DateTime{{2024, 5, 1}, 10, 0, 0, 0}), "2024-05-01T10:00:00Z");
}

}  // namespace
}  // namespace durev::sql
