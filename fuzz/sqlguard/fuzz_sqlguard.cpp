// Feeds arbitrary bytes to the guard for every engine. Beyond "no crash, no
// hang", an accepted query must hold no unquoted refused word outside literals
// and comments; that is checked by a second, deliberately plain lexer that
// works on a code-point array without any of the guard's fast paths.
#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "sqlguard/sqlguard.h"

namespace {

using durev::sqlguard::CheckEngine;
using durev::sqlguard::ErrNotReadOnly;

// clang-format off
const std::set<std::u32string> kRefused = {
    U"INSERT", U"UPDATE", U"DELETE", U"MERGE", U"UPSERT", U"REPLACE", U"DROP", U"ALTER", U"CREATE", U"TRUNCATE",
    U"RENAME", U"COMMENT", U"ADD", U"GRANT", U"REVOKE", U"DENY", U"INTO", U"RECREATE", U"EXEC", U"EXECUTE",
    U"CALL", U"BEGIN", U"DECLARE", U"SET", U"WHILE", U"IF", U"GOTO", U"RETURN", U"BREAK", U"CONTINUE",
    U"RAISERROR", U"THROW", U"PRINT", U"RECEIVE", U"SEND", U"CONVERSATION", U"DISABLE", U"ENABLE",
    U"UPDATETEXT", U"WRITETEXT", U"READTEXT", U"OPEN", U"CLOSE", U"REVERT", U"SETUSER", U"COMMIT", U"ROLLBACK",
    U"SAVEPOINT", U"SAVE", U"TRAN", U"TRANSACTION", U"ISOLATION", U"LOCK", U"TABLOCK", U"TABLOCKX", U"XLOCK",
    U"UPDLOCK", U"HOLDLOCK", U"PAGLOCK", U"SERIALIZABLE", U"REPEATABLEREAD", U"BACKUP", U"RESTORE", U"SHUTDOWN",
    U"KILL", U"DBCC", U"BULK", U"OPENROWSET", U"OPENQUERY", U"OPENDATASOURCE", U"OPENXML", U"WAITFOR", U"USE",
    U"RECONFIGURE", U"CHECKPOINT", U"POST_EVENT",
};
// clang-format on
const std::set<std::u32string> kFunctions = {U"GEN_ID",    U"NEXTVAL",    U"HTTPURITYPE",
                                             U"DBURITYPE", U"XDBURITYPE", U"URIFACTORY"};

// Prints the engine and the query through durev::Quote, then aborts so the fuzzer keeps the input.
[[noreturn]] void die(const char* what, std::string_view engine, std::string_view query) {
  std::fprintf(stderr, "invariant broken: %s (engine \"%.*s\") query %s\n", what, int(engine.size()), engine.data(),
               durev::Quote(query).c_str());
  std::abort();
}

// Letters of any script and decimal digits count as word characters, by ICU general category,
// along with '_', '$', '#' and '@'. So @p1 lexes as one word.
bool wordChar(char32_t c) {
  return c == '_' || c == '$' || c == '#' || c == '@' ||
         u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}
// A one-to-one ICU uppercase mapping, used so words compare against the uppercase sets.
char32_t upper(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }
bool isDig(char32_t c) { return c >= '0' && c <= '9'; }

// A word, a number or a single punctuation character; or, with quoted true, a quoted identifier.
struct refTok {
  std::u32string text;
  bool quoted;
};

// Returns false when the text does not lex (unclosed comment or literal).
bool refLex(const std::u32string& r, bool qq, bool nest, std::vector<refTok>& out) {
  // qq enables q'...' quoting and nest lets block comments nest. String literals and comments
  // produce no tokens, so the later checks never see their contents.
  size_t n = r.size();
  size_t i = 0;
  // at() returns 0 past the end, so lookahead never reads out of range.
  auto at = [&](size_t k) -> char32_t { return k < n ? r[k] : 0; };
  while (i < n) {
    char32_t c = r[i];
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) {
      i++;
    } else if (c == '-' && at(i + 1) == '-' && i + 1 < n) {
      while (i < n && r[i] != '\n' && r[i] != '\r') i++;
    } else if (c == '/' && at(i + 1) == '*' && i + 1 < n) {
      int depth = 1;
      i += 2;
      while (depth > 0) {
        if (i + 1 >= n) return false;
        if (nest && r[i] == '/' && r[i + 1] == '*') {
          depth++;
          i += 2;
        } else if (r[i] == '*' && r[i + 1] == '/') {
          depth--;
          i += 2;
        } else {
          i++;
        }
      }
    } else if (c == '\'') {
      // Two quotes in a row inside a literal stand for one quote and do not end it.
      i++;
      for (;;) {
        if (i >= n) return false;
        if (r[i] == '\'') {
          if (at(i + 1) == '\'' && i + 1 < n) {
            i += 2;
            continue;
          }
          i++;
          break;
        }
        i++;
      }
    } else if (c == '"' || c == '`' || c == '[') {
      // A doubled closer stands for one character. The name is uppercased, so the function and
      // prefix checks still catch a quoted [SP_X]. The refused-word check, which skips quoted
      // tokens, does not.
      char32_t close = c == '[' ? ']' : c;
      std::u32string name;
      i++;
      for (;;) {
        if (i >= n) return false;
        if (r[i] == close) {
          if (i + 1 < n && r[i + 1] == close) {
            name += close;
            i += 2;
            continue;
          }
          i++;
          break;
        }
        name += upper(r[i]);
        i++;
      }
      out.push_back({name, true});
    } else if (qq && (i == 0 || !wordChar(r[i - 1])) &&
               (((c == 'q' || c == 'Q') && at(i + 1) == '\'' && i + 2 < n) ||
                ((c == 'n' || c == 'N') && (at(i + 1) == 'q' || at(i + 1) == 'Q') && at(i + 2) == '\'' && i + 3 < n))) {
      // d points at the delimiter after q' or nq'. Bracket openers close with their partner and
      // any other character closes with itself. The literal ends at that closer followed by a
      // quote, so q'[it's]' ends at ]'.
      size_t d = (c == 'q' || c == 'Q') ? i + 2 : i + 3;
      char32_t open = r[d];
      char32_t close = open == '(' ? ')' : open == '<' ? '>' : open == '[' ? ']' : open == '{' ? '}' : open;
      size_t k = d + 1;
      while (k < n && !(r[k] == close && k + 1 < n && r[k + 1] == '\'')) k++;
      // No closer followed by a quote was found, so the text does not lex.
      if (k >= n) return false;
      i = k + 2;
    } else if (wordChar(c)) {
      size_t j = i;
      // A digit-led run is lexed as one number token, so the letters in 0x1F or 12.5e-3 never form
      // a word.
      if (isDig(c)) {
        if (c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && i + 1 < n) {
          j = i + 2;
          while (j < n && (isDig(r[j]) || (r[j] >= 'a' && r[j] <= 'f') || (r[j] >= 'A' && r[j] <= 'F'))) j++;
        } else {
          while (j < n && isDig(r[j])) j++;
          if (j < n && r[j] == '.') {
            j++;
            while (j < n && isDig(r[j])) j++;
          }
          if (j < n && (r[j] == 'e' || r[j] == 'E')) {
            size_t k = j + 1;
            if (k < n && (r[k] == '+' || r[k] == '-')) k++;
            // An exponent counts only when digits follow it, so in "1e" the e starts the next
            // word.
            if (k < n && isDig(r[k])) {
              while (k < n && isDig(r[k])) k++;
              j = k;
            }
          }
        }
        out.push_back({r.substr(i, j - i), false});
      } else {
        std::u32string w;
        while (j < n && wordChar(r[j])) w += upper(r[j++]);
        out.push_back({w, false});
      }
      i = j;
    } else if (c == ';' || c == '(' || c == ')' || c == '.') {
      // Only these four characters become tokens; other punctuation is dropped.
      out.push_back({std::u32string(1, c), false});
      i++;
    } else {
      i++;
    }
  }
  return true;
}

bool startsWith(const std::u32string& s, std::u32string_view p) { return s.compare(0, p.size(), p) == 0; }

// What an accepted query may not contain, for one quoting dialect.
void checkAccepted(std::string_view engine, std::string_view query, bool qq, bool nest) {
  // Checks run on code points and reference tokens, never on the raw bytes.
  std::u32string r = durev::ToUTF32(query);
  for (char32_t c : r) {
    // Apart from tab, CR and LF, no C0 control, DEL, NEL, or Unicode line or paragraph separator
    // may appear.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) {
      die("control character accepted", engine, query);
    }
  }
  std::vector<refTok> toks;
  if (!refLex(r, qq, nest, toks)) die("unclosed comment or literal accepted", engine, query);
  if (toks.empty()) die("empty query accepted", engine, query);
  // Leading '(' tokens are skipped, but at least one token is always kept. "((SELECT" starts at
  // SELECT, while "(((" is checked as "(" and fails.
  size_t s = 0;
  while (s + 1 < toks.size() && !toks[s].quoted && toks[s].text == U"(") s++;
  if (toks[s].quoted || (toks[s].text != U"SELECT" && toks[s].text != U"WITH"))
    die("bad start accepted", engine, query);
  for (size_t i = 0; i < toks.size(); i++) {
    const refTok& t = toks[i];
    // Only unquoted tokens count as refused words.
    if (!t.quoted && kRefused.count(t.text)) die("refused word accepted", engine, query);
    // A ';' is allowed only as the last token: "SELECT 1;" passes but "SELECT 1; SELECT 2" fails.
    if (!t.quoted && t.text == U";" && i + 1 != toks.size()) die("second statement accepted", engine, query);
    // The function names and the XP_, SP_, DBMS_ and UTL_ prefixes are checked on quoted tokens
    // too.
    if (kFunctions.count(t.text)) die("refused function accepted", engine, query);
    if (startsWith(t.text, U"XP_") || startsWith(t.text, U"SP_") || startsWith(t.text, U"DBMS_") ||
        startsWith(t.text, U"UTL_")) {
      die("procedure or package accepted", engine, query);
    }
    // For Oracle, any '@' inside a token counts as a database link, whether the token is quoted or
    // not.
    if (engine == "oracle" && t.text.find(U'@') != std::u32string::npos) die("database link accepted", engine, query);
    // FOR followed by UPDATE, both unquoted, is a locking read.
    if (!t.quoted && t.text == U"FOR" && i + 1 < toks.size() && !toks[i + 1].quoted && toks[i + 1].text == U"UPDATE") {
      die("FOR UPDATE accepted", engine, query);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  // Each input is checked under five engine names, including the empty one and postgres, which has
  // no dialect branch of its own below.
  static const char* const kEngines[] = {"sqlserver", "oracle", "firebird", "", "postgres"};
  for (const char* engine : kEngines) {
    std::string_view e(engine);
    durev::Error err = CheckEngine(e, query);
    if (err) {
      // Every refusal must wrap ErrNotReadOnly, and its text must begin with that error's text
      // followed by ": ".
      if (!durev::Is(err, ErrNotReadOnly)) die("refusal does not wrap ErrNotReadOnly", e, query);
      if (err.text().rfind(ErrNotReadOnly.text() + ": ", 0) != 0) die("refusal text lacks the prefix", e, query);
      continue;
    }
    // Oracle and Firebird lex with q-quoting and flat comments. SQL Server lexes with nested
    // comments and no q-quoting.
    if (e == "oracle" || e == "firebird") {
      checkAccepted(e, query, true, false);
    } else if (e == "sqlserver") {
      checkAccepted(e, query, false, true);
    } else if (e.empty()) {
      // With no engine named, an accepted query must hold under each of the three lexing modes.
      checkAccepted(e, query, false, false);
      checkAccepted(e, query, true, false);
      checkAccepted(e, query, false, true);
    } else {
      // Any other engine name is checked with neither q-quoting nor nesting.
      checkAccepted(e, query, false, false);
    }
  }
  return 0;
}
