/*
 * Tests the SQL tokenizer through a lex helper that turns each token into its text, wraps quoted
 * names in «», and returns an empty list on failure while passing the error text out. Table-driven
 * tests cover which inputs become tokens and how those tokens are written, which inputs are
 * refused and with what message, and whether token texts survive a long input. The three Dialect
 * values switch two flags separately: the first enables q-quote literals and the second lets block
 * comments nest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlguard/tokenizer.h"

namespace durev::sqlguard {
namespace {

// Tokens as texts; quoted names are shown in «».
std::vector<std::string> lex(std::string_view q, Dialect d, std::string* err = nullptr) {
  TokenList toks;
  Error e = tokenize(q, d, toks);
  // The error text is copied out before the failure check, so a caller passing err gets an empty
  // string on success.
  if (err) *err = e.text();
  if (e) return {};
  std::vector<std::string> out;
  for (size_t i = 0; i < toks.size(); i++) {
    Token t = toks[i];
    // The marks keep the quoted name «A B» distinct from the two words A and B, and make an empty
    // quoted name visible as «».
    out.push_back(t.quoted ? "«" + std::string(t.text) + "»" : std::string(t.text));
  }
  return out;
}

using V = std::vector<std::string>;
constexpr Dialect kPlain{false, false};
constexpr Dialect kOracle{true, false};
constexpr Dialect kNested{false, true};

struct lexCase {
  const char* name;
  std::string query;
  Dialect d;
  V want;
};

// Every case must tokenize without error. Words are upper-cased, but numbers keep their written
// case. An incomplete exponent or hex prefix ends the number where it stops: 1e- gives 1 then E,
// and 0xZ gives 0x then Z. Operators vanish while . ; ( ) stay. Strings and comments leave no
// token. With nesting on, the same comment text also swallows the B that the unnested run keeps.
TEST(Tokenize, Lexemes) {
  const lexCase cases[] = {
      {"words upper-cased",
       "select a1, b$ from t#x @p @@v",
       kPlain,
       {"SELECT", "A1", "B$", "FROM", "T#X", "@P", "@@V"}},
      {"numbers as written",
       "1 1.5 1. 1e5 1E+5 1e- 1e 0x1F 0X 0xZ 1.5e-3x 12abc 1_0",
       kPlain,
       {"1", "1.5", "1.", "1e5", "1E+5", "1", "E", "1", "E", "0x1F", "0X", "0x", "Z", "1.5e-3", "X", "12", "ABC", "1",
        "_0"}},
      {"number runs take any decimal digit",
       "1٣ 2.٣ 3e٣x 4e+٣ 5٣a 0x٣",
       kPlain,
       {"1٣", "2.٣", "3e٣", "X", "4e+٣", "5٣", "A", "0x", "٣"}},
      {"hex stops at the first non-hex", "0xDELETE", kPlain, {"0xDE", "LETE"}},
      {"punctuation kept, operators dropped",
       "a.b;(c) + d*e, f<>g = h/i-j",
       kPlain,
       {"A", ".", "B", ";", "(", "C", ")", "D", "E", "F", "G", "H", "I", "J"}},
      {"quoted names",
       "\"a\"\"b\" [x]]y] `c``d` \"\" [a b] [x\"y]",
       kPlain,
       {"«A\"B»", "«X]Y»", "«C`D»", "«»", "«A B»", "«X\"Y»"}},
      {"line comments end at LF or CR", "a -- b\nc--d\re -- f", kPlain, {"A", "C", "E"}},
      {"a lone dash or slash is an operator", "a-b/c -", kPlain, {"A", "B", "C"}},
      {"block comment", "a /* b */ c /**/ d", kPlain, {"A", "C", "D"}},
      {"first */ ends an unnested comment", "a /* /* */ b */ c", kPlain, {"A", "B", "C"}},
      {"nested comment", "a /* /* */ b */ c", kNested, {"A", "C"}},
      {"/*/ does not close", "a /*/ b */ c", kNested, {"A", "C"}},
      {"strings yield nothing", "'it''s' x '' 'a--b' 'q'", kPlain, {"X"}},
      {"q-quote literal", "q'[a]' x nq'(b)' Nq'<c>' Q'{d}' q'!e!' q'''' y", kOracle, {"X", "Y"}},
      {"q-quote ends at delimiter then quote", "q'(a)b)' x", kOracle, {"X"}},
      {"q-quote after a non-word character", ")q'[a]' €q'[b]' x", kOracle, {")", "X"}},
      {"q-quote with a non-ASCII delimiter", "q'éaé' x", kOracle, {"X"}},
      {"q-quote delimited by an invalid byte",
       "q'\xff"
       "a\xff' x q'\xff"
       "b\xef\xbf\xbd' y",
       kOracle,
       {"X", "Y"}},
      {"q after a word character is no q-quote", "1q'[a]' x", kOracle, {"1", "Q", "X"}},
      {"q without a following code point is a word", "q", kOracle, {"Q"}},
      {"q-quote off", "q'a' x", kPlain, {"Q", "X"}},
      {"simple upper-case mapping",
       "straße \u01C6 \u0131x \u017F \u00B5 \u00AA\u00BA",
       kPlain,
       {"STRAßE", "\u01C4", "IX", "S", "\u039C", "ªº"}},
      {"marks and letter numbers are not word characters",
       "a\u0345b \u216Bx a\u0301b",
       kPlain,
       {"A", "B", "X", "A", "B"}},
      {"Unicode digits are word characters", "a٣b ٣", kPlain, {"A٣B", "٣"}},
      {"Unicode white space separates", "a\u00a0b\u3000c\u2003d", kPlain, {"A", "B", "C", "D"}},
      {"invalid UTF-8 is U+FFFD",
       "a\xff"
       "b \"\xff\" \xe2\x82",
       kPlain,
       {"A", "B", "«\xef\xbf\xbd»"}},
      {"quoted names upper-case Unicode", "[ſp_x] \"ınto\"", kPlain, {"«SP_X»", "«INTO»"}},
  };
  // All cases share the two expectations below, so the case name is attached to any failure.
  for (const lexCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(lex(c.query, c.d, &err), c.want);
    EXPECT_EQ(err, "");
  }
}

struct errCase {
  const char* name;
  std::string query;
  Dialect d;
  std::string want;
};

// Each case is judged only by its error text. A control character is reported even inside a
// literal or an unclosed comment, and only the first one is named. A q at the very end, with
// nothing after its quote, gets the generic unclosed-quote message rather than the q-quote one.
TEST(Tokenize, Refusals) {
  // The NUL case builds its string with an explicit length of 9, so the trailing zero byte belongs
  // to the query instead of ending it.
  const errCase cases[] = {
      {"BEL", "SELECT 1\x07", kPlain, "caractere de controle U+0007 não é aceito"},
      {"NUL", std::string("SELECT 1\0", 9), kPlain, "caractere de controle U+0000 não é aceito"},
      {"vertical tab", "a\vb", kPlain, "caractere de controle U+000B não é aceito"},
      {"DEL", "a\x7f", kPlain, "caractere de controle U+007F não é aceito"},
      {"NEL", "a\xc2\x85", kPlain, "caractere de controle U+0085 não é aceito"},
      {"line separator", "a\xe2\x80\xa8", kPlain, "caractere de controle U+2028 não é aceito"},
      {"paragraph separator", "a\xe2\x80\xa9", kPlain, "caractere de controle U+2029 não é aceito"},
      {"control inside a literal", "'a\x01'", kPlain, "caractere de controle U+0001 não é aceito"},
      {"control wins over an unclosed comment", "/* \x1b", kPlain, "caractere de controle U+001B não é aceito"},
      {"first control reported", "SELECT abcdefghijklmnop\x02\x03", kPlain,
       "caractere de controle U+0002 não é aceito"},
      {"unclosed comment", "a /* b", kPlain, "comentário não fechado"},
      {"unclosed nested comment", "/* a /* b */", kNested, "comentário não fechado"},
      {"slash star at the end", "a /*", kPlain, "comentário não fechado"},
      {"unclosed string", "a 'b", kPlain, "texto entre aspas não fechado"},
      {"doubled quote at the end", "a 'b''", kPlain, "texto entre aspas não fechado"},
      {"unclosed quoted name", "[a", kPlain, "texto entre aspas não fechado"},
      {"unclosed double-quoted name", "\"a\"\"", kPlain, "texto entre aspas não fechado"},
      {"unclosed backtick", "`a", kPlain, "texto entre aspas não fechado"},
      {"unclosed q-quote", "q'[a' x", kOracle, "texto q'' não fechado"},
      {"q at the very end", "x q'", kOracle, "texto entre aspas não fechado"},
  };
  for (const errCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    lex(c.query, c.d, &err);
    EXPECT_EQ(err, c.want);
  }
}

// NEL is the only C1 control that is refused; U+0080 and U+009F just separate words. A lone 0x85
// byte is not valid UTF-8, so it reads as U+FFFD, which is neither refused nor part of a word.
TEST(Tokenize, C1ControlsOtherThanNelAreAccepted) {
  EXPECT_EQ(lex("a\xc2\x80"
                "b\xc2\x9f",
                kPlain),
            (V{"A", "B"}));
  // A lone 0x85 byte is not U+0085 but U+FFFD.
  std::string err;
  EXPECT_EQ(lex("a\x85"
                "b",
                kPlain, &err),
            (V{"A", "B"}));
  EXPECT_EQ(err, "");
}

// The 5000 entries of "colN, " give exactly 5000 tokens because commas are dropped. The first and
// last texts are checked, so early token texts must stay intact after the list has grown.
TEST(Tokenize, LongInputKeepsTokenTexts) {
  std::string q;
  for (int i = 0; i < 5000; i++) q += "col" + std::to_string(i) + ", ";
  TokenList toks;
  ASSERT_FALSE(tokenize(q, kPlain, toks));
  ASSERT_EQ(toks.size(), 5000u);
  EXPECT_EQ(toks[0].text, "COL0");
  EXPECT_EQ(toks[4999].text, "COL4999");
}

}  // namespace
}  // namespace durev::sqlguard
