// Query parameters from the raw JSON elements of a request.

#include <gtest/gtest.h>

#include <cmath>

#include "sql/params.h"

namespace durev::sql {
namespace {

// Renders a ParamValue as text so that a failing EXPECT_EQ shows both sides readably. Bytes print
// only their length, so two byte strings of equal size look alike here; the == check in the loop
// compares the contents. Dates print without zero padding, so Date{2024, 5, 1} becomes "date
// 2024-5-1".
std::string show(const ParamValue& v) {
  // Needs one overload for each alternative of ParamValue, or std::visit fails to compile.
  struct V {
    std::string operator()(const Null&) const { return "NULL"; }
    std::string operator()(int64_t i) const { return "int " + std::to_string(i); }
    std::string operator()(double d) const {
      char b[64];
      // %.17g gives enough digits to tell any two doubles apart, so 9007199254740992.0 prints as
      // "float 9007199254740992"; its output fits easily in the 64-byte buffer.
      std::snprintf(b, sizeof b, "float %.17g", d);
      return b;
    }
    std::string operator()(bool b) const { return b ? "bool true" : "bool false"; }
    std::string operator()(const Text& t) const { return "text " + t.value; }
    std::string operator()(const Bytes& b) const { return "bytes(" + std::to_string(b.value.size()) + ")"; }
    std::string operator()(const Date& d) const {
      return "date " + std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day);
    }
    std::string operator()(const DateTime& t) const {
      // Reuses the Date overload for the date part. The "datetime2" and "zoned" labels tell
      // DateTime and DateTimeOffset apart, since their printed fields are otherwise the same apart
      // from the offset.
      return "datetime2 " + (*this)(t.date) + " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" +
             std::to_string(t.second) + "." + std::to_string(t.nanosecond);
    }
    std::string operator()(const DateTimeOffset& t) const {
      return "zoned " + (*this)(t.date) + " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" +
             std::to_string(t.second) + "." + std::to_string(t.nanosecond) + " " + std::to_string(t.offsetMinutes);
    }
  };
  return std::visit(V{}, v);
}

// One accepted input: the engine name, the raw JSON element and the value it must decode to.
struct Ok {
  std::string engine;
  std::string raw;
  ParamValue want;
};

// Integers stay int64 only within ±9007199254740991; 9007199254740993 becomes the double
// 9007199254740992.0, 2^63 no longer fits int64, and any fraction or exponent ("1e3") yields a
// double. Typed objects depend on the engine, which is matched without regard to case
// ("SQLServer"). For "sqlserver", zone-less values become Date or DateTime. For "oracle" and
// "firebird" they become DateTimeOffset with offset 0. A zoned value is DateTimeOffset for every
// engine.
TEST(DecodeParam, Forms) {
  const Date may1{2024, 5, 1};
  const Ok cases[] = {
      {"sqlserver", "", Null{}},
      {"sqlserver", "  ", Null{}},
      {"sqlserver", "null", Null{}},
      {"sqlserver", " null\n", Null{}},
      {"sqlserver", "1", int64_t{1}},
      {"sqlserver", "\"a\"", Text{"a"}},
      {"sqlserver", "\"ação \\u00e9\\n\"", Text{"ação é\n"}},
      {"sqlserver", "true", true},
      {"sqlserver", "false", false},
      {"sqlserver", "-0", int64_t{0}},
      {"sqlserver", "9007199254740991", int64_t{9007199254740991}},
      {"sqlserver", "-9007199254740991", int64_t{-9007199254740991}},
      {"sqlserver", "9007199254740993", 9007199254740992.0},
      {"sqlserver", "9223372036854775808", 9223372036854775808.0},
      {"sqlserver", "1.5", 1.5},
      {"sqlserver", "1e3", 1000.0},
      {"sqlserver", "-2.5E-3", -0.0025},
      // Typed dates: SQL Server gets the date type, the others a UTC time value.
      {"sqlserver", R"({"type":"date","value":"2024-02-29"})", Date{2024, 2, 29}},
      {"oracle", R"({"type":"date","value":"2024-02-29"})", DateTimeOffset{{2024, 2, 29}, 0, 0, 0, 0, 0}},
      {"firebird", R"({"type":"date","value":"2024-02-29"})", DateTimeOffset{{2024, 2, 29}, 0, 0, 0, 0, 0}},
      // Zone-less date-times are datetime2 for SQL Server, UTC elsewhere.
      {"sqlserver", R"({"type":"datetime","value":"2024-05-01 10:00:00"})", DateTime{may1, 10, 0, 0, 0}},
      {"oracle", R"({"type":"datetime","value":"2024-05-01 10:00:00"})", DateTimeOffset{may1, 10, 0, 0, 0, 0}},
      {"firebird", R"({"type":"datetime","value":"2024-05-01 10:00:00"})", DateTimeOffset{may1, 10, 0, 0, 0, 0}},
      {"sqlserver", R"({"type":"datetime","value":"2024-05-01T10:00-03:00"})", DateTimeOffset{may1, 10, 0, 0, 0, -180}},
      {"oracle", R"({"type":"datetime","value":"2024-05-01T10:00-03:00"})", DateTimeOffset{may1, 10, 0, 0, 0, -180}},
      {"firebird", R"({"type":"datetime","value":"2024-05-01T10:00-03:00"})", DateTimeOffset{may1, 10, 0, 0, 0, -180}},
      {"sqlserver", R"({"type":"datetime","value":"2024-05-01T10:00:00.5Z"})",
       DateTimeOffset{may1, 10, 0, 0, 500000000, 0}},
      {"sqlserver", R"({"type":"datetime","value":"2024-05-01T10:00:00.123456789+05:30"})",
       DateTimeOffset{may1, 10, 0, 0, 123456789, 330}},
      {"sqlserver", R"({"type":"datetime","value":"2024-05-01T10:00:00"})", DateTime{may1, 10, 0, 0, 0}},
      {"sqlserver", R"({"type":"datetime","value":"2024-05-01T10:00"})", DateTime{may1, 10, 0, 0, 0}},
      {"sqlserver", R"({"type":"datetime","value":"2024-05-01 10:00:00.1"})", DateTime{may1, 10, 0, 0, 100000000}},
      {"oracle", R"({"type":"datetime","value":"2024-05-01T23:59:59.999999999"})",
       DateTimeOffset{may1, 23, 59, 59, 999999999, 0}},
      {"SQLServer", R"({"type":"datetime","value":"2024-05-01T10:00"})", DateTime{may1, 10, 0, 0, 0}},
      // Decimals go as their text.
      {"sqlserver", R"({"type":"decimal","value":"12345678901234567890.123"})", Text{"12345678901234567890.123"}},
      {"sqlserver", R"({"type":"decimal","value":"-1.5e-3"})", Text{"-1.5e-3"}},
      {"sqlserver", R"({"type":"decimal","value":"+.5"})", Text{"+.5"}},
      {"sqlserver", R"({"type":"binary","value":"AQID"})", Bytes{std::string("\x01\x02\x03", 3)}},
      {"sqlserver", R"({"type":"binary","value":""})", Bytes{""}},
      // Keys without regard to case; other keys ignored.
      {"sqlserver", R"({"TYPE":"decimal","Value":"1","extra":[1,2]})", Text{"1"}},
  };
  for (const auto& c : cases) {
    // The raw text is decoded as one JSON element, so the leading and trailing whitespace in "
    // null\n" is allowed.
    auto got = decodeParam(c.engine, c.raw);
    // ASSERT stops at the first failure, because the lines below dereference got, which is only
    // valid on success.
    ASSERT_TRUE(got.ok()) << c.engine << " " << c.raw << ": " << got.error().text();
    EXPECT_EQ(show(*got), show(c.want)) << c.engine << " " << c.raw;
    // The exact comparison backs up the printed one, which hides byte contents.
    EXPECT_TRUE(*got == c.want) << c.engine << " " << c.raw;
  }
}

// One refused input. Messages that end with a varying parser cause are matched only by their
// start, and the test then requires that something follows.
struct Bad {
  std::string raw;
  std::string want;  // the whole text, or its start when prefix is set
  bool prefix = false;
};

// Every input is decoded for "sqlserver". Plain numbers follow strict JSON grammar, so a leading
// zero, a trailing dot, a plus sign and the overflowing 1e400 are refused. Type names are
// case-sensitive ("Date" is unknown) even though keys are not, and a missing type is reported as
// the empty name. The space date-time form needs seconds and takes no zone. Fractions may have at
// most nine digits, offsets need a colon, and a lower-case t is refused.
TEST(DecodeParam, Refusals) {
  const Bad cases[] = {
      {"[1]", "lista não é aceita como parâmetro"},
      {"[]", "lista não é aceita como parâmetro"},
      {"\"abc", "texto inválido: ", true},
      {"tru", "booleano inválido: ", true},
      {"falsey", "booleano inválido: ", true},
      {"{", "parâmetro tipado inválido: ", true},
      {R"({"type":"date","value":20240501})", "parâmetro tipado inválido: ", true},
      {R"({"type":1,"value":"x"})", "parâmetro tipado inválido: ", true},
      {"abc", "número inválido: ", true},
      {"01", "número inválido: ", true},
      {"1.", "número inválido: ", true},
      {"+1", "número inválido: ", true},
      {"NaN", "número inválido: ", true},
      {"1e400", "número inválido: ", true},
      {R"({"type":"date","value":"2024-02-30"})", R"(date inválido "2024-02-30")"},
      {R"({"type":"date","value":"2023-02-29"})", R"(date inválido "2023-02-29")"},
      {R"({"type":"date","value":"2024-5-1"})", R"(date inválido "2024-5-1")"},
      {R"({"type":"date","value":"2024-05-01T00:00:00Z"})", R"(date inválido "2024-05-01T00:00:00Z")"},
      {R"({"type":"date","value":"2024-13-01"})", R"(date inválido "2024-13-01")"},
      {R"({"type":"datetime","value":"2024-05-01"})", R"(datetime inválido "2024-05-01")"},
      {R"({"type":"datetime","value":"2024-05-01T24:00:00"})", R"(datetime inválido "2024-05-01T24:00:00")"},
      {R"({"type":"datetime","value":"2024-05-01T10:00:60"})", R"(datetime inválido "2024-05-01T10:00:60")"},
      {R"({"type":"datetime","value":"2024-05-01 10:00"})", R"(datetime inválido "2024-05-01 10:00")"},
      {R"({"type":"datetime","value":"2024-05-01 10:00:00Z"})", R"(datetime inválido "2024-05-01 10:00:00Z")"},
      {R"({"type":"datetime","value":"2024-05-01T10:00:00.1234567891Z"})",
       R"(datetime inválido "2024-05-01T10:00:00.1234567891Z")"},
      {R"({"type":"datetime","value":"2024-05-01T10:00:00+0300"})", R"(datetime inválido "2024-05-01T10:00:00+0300")"},
      {R"({"type":"datetime","value":"2024-05-01T10:00:00."})", R"(datetime inválido "2024-05-01T10:00:00.")"},
      {R"({"type":"datetime","value":"2024-05-01t10:00:00"})", R"(datetime inválido "2024-05-01t10:00:00")"},
      {R"({"type":"decimal","value":"abc"})", R"(decimal inválido "abc")"},
      {R"({"type":"decimal","value":""})", R"(decimal inválido "")"},
      {R"({"type":"decimal","value":"1e"})", R"(decimal inválido "1e")"},
      {R"({"type":"decimal","value":" 1"})", R"(decimal inválido " 1")"},
      {R"({"type":"decimal","value":"1\n"})", R"(decimal inválido "1\n")"},
      {R"({"type":"binary","value":"AQI"})", "binary inválido"},
      {R"({"type":"binary","value":"!!!!"})", "binary inválido"},
      {R"({"type":"uuid","value":"x"})", R"(tipo "uuid" desconhecido)"},
      {R"({"type":"Date","value":"2024-05-01"})", R"(tipo "Date" desconhecido)"},
      {R"({"value":"2024-05-01"})", R"(tipo "" desconhecido)"},
  };
  for (const auto& c : cases) {
    auto got = decodeParam("sqlserver", c.raw);
    // The stream is evaluated only when the assertion fails, that is when got succeeded, so *got
    // is valid there.
    ASSERT_FALSE(got.ok()) << c.raw << " gave " << show(*got);
    if (c.prefix) {
      // rfind(want, 0) == 0 is a starts-with test: it only looks for want at position 0.
      EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << c.raw << ": " << got.error().text();
      EXPECT_GT(got.error().text().size(), c.want.size()) << c.raw;  // the cause follows
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.raw;
    }
  }
}

// Position errors are prefixed with "parâmetro N: ", counting from 1, and the first bad element is
// reported even when later ones are valid.
TEST(DecodeParams, ListLimitsAndPositions) {
  // An empty list is accepted and yields an empty vector, not an error.
  auto none = decodeParams("sqlserver", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto four = decodeParams("oracle", {"1", "\"a\"", "true", "null"});
  ASSERT_TRUE(four.ok()) << four.error().text();
  ASSERT_EQ(four->size(), 4u);
  EXPECT_TRUE((*four)[0] == ParamValue{int64_t{1}});
  EXPECT_TRUE((*four)[1] == ParamValue{Text{"a"}});
  EXPECT_TRUE((*four)[2] == ParamValue{true});
  EXPECT_TRUE((*four)[3] == ParamValue{Null{}});

  std::vector<contract::RawJSON> hundred(100, "1");
  auto ok = decodeParams("firebird", hundred);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 100u);
  // The 101st element crosses the limit, so the whole list is refused even though each element is
  // valid.
  hundred.emplace_back("1");
  auto over = decodeParams("firebird", hundred);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "mais de 100 parâmetros");

  // A nested list gets the same refusal as a flat one.
  auto nested = decodeParams("sqlserver", {"[[1]]", "2"});
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().text(), "parâmetro 1: lista não é aceita como parâmetro");

  auto third = decodeParams("sqlserver", {"1", "2", R"({"type":"date","value":"2024-02-30"})"});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().text(), "parâmetro 3: date inválido \"2024-02-30\"");

  // The JSON type string decodes to uuid, a newline, a quote and x, and the message escapes these
  // again as \n and \", so the expected text holds backslashes.
  auto quoted = decodeParams("sqlserver", {R"({"type":"uuid\n\"x","value":""})"});
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().text(), "parâmetro 1: tipo \"uuid\\n\\\"x\" desconhecido");

  // A typed decimal whose value is a JSON number, not a string, is refused as a malformed typed
  // parameter, unlike a plain number.
  auto typedNumber = decodeParams("sqlserver", {"\"ok\"", R"({"type":"decimal","value":1.5})"});
  ASSERT_FALSE(typedNumber.ok());
  EXPECT_EQ(typedNumber.error().text().rfind("parâmetro 2: parâmetro tipado inválido: ", 0), 0u)
      << typedNumber.error().text();
}

// Checks which layout ParseDatetimeParam matched and whether it found a zone. A fraction is
// allowed only on the layouts that have seconds.
TEST(DecodeParams, DatetimeLayouts) {
  struct L {
    std::string text;
    DatetimeLayout layout;
    bool zone;
  };
  const L cases[] = {
      {"2024-05-01T10:00:00Z", DatetimeLayout::kRFC3339, true},
      {"2024-05-01T10:00:00.5-03:00", DatetimeLayout::kRFC3339, true},
      {"2024-05-01T10:00:00", DatetimeLayout::kSeconds, false},
      {"2024-05-01T10:00:00.000000001", DatetimeLayout::kSeconds, false},
      {"2024-05-01T10:00+01:00", DatetimeLayout::kMinutesZone, true},
      {"2024-05-01T10:00Z", DatetimeLayout::kMinutesZone, true},
      {"2024-05-01T10:00", DatetimeLayout::kMinutes, false},
      {"2024-05-01 10:00:00", DatetimeLayout::kSpaceSeconds, false},
      {"2024-05-01 10:00:00.25", DatetimeLayout::kSpaceSeconds, false},
  };
  for (const auto& c : cases) {
    auto p = ParseDatetimeParam(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->layout, c.layout) << c.text;
    EXPECT_EQ(p->hasZone, c.zone) << c.text;
  }
  // The fraction .25 gives 0.25 × 10^9 = 250000000 ns, and -03:30 gives -(3 × 60 + 30) = -210
  // minutes.
  auto p = ParseDatetimeParam("2024-05-01T10:00:00.25-03:30");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->value.nanosecond, 250000000);
  EXPECT_EQ(p->value.offsetMinutes, -210);
}

}  // namespace
}  // namespace durev::sql
