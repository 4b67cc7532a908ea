#include "sqlguard/sqlguard.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "base/strings.h"
#include "sqlguard/tokenizer.h"
#include "sqlguard/unicode.h"
#include "sqlguard/word_set.h"

namespace durev::sqlguard {

const Error ErrNotReadOnly = Error::New("só consultas de leitura (SELECT) são aceitas");

namespace {

enum class EngineKind { kOracle, kFirebird, kSQLServer, kOther };

EngineKind kindOf(std::string_view engine) {
  if (engine == "oracle") return EngineKind::kOracle;
  if (engine == "firebird") return EngineKind::kFirebird;
  if (engine == "sqlserver") return EngineKind::kSQLServer;
  return EngineKind::kOther;
}

// The reason is plain text, never read as a format.
Error refuse(std::string_view reason) {
  return WrapAs(ErrNotReadOnly.text() + ": " + std::string(reason), ErrNotReadOnly);
}

// A database link: any "@" for Oracle; for generic engines an "@" after the
// leading ones (which mark variables and @@ functions).
bool dbLink(EngineKind kind, std::string_view t) {
  switch (kind) {
    case EngineKind::kOracle: return t.find('@') != std::string_view::npos;
    case EngineKind::kOther: {
      size_t k = t.find_first_not_of('@');
      return k != std::string_view::npos && t.find('@', k) != std::string_view::npos;
    }
    default: return false;
  }
}

// First characters of words (digits start numbers).
constexpr std::array<bool, 128> kAsciiLetterOrMark = [] {
  std::array<bool, 128> t{};
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  t['_'] = t['$'] = t['#'] = t['@'] = true;
  return t;
}();

// Why token i is refused; false when it is not. The order of the tests
// decides which reason a token with several faults gets.
bool refusal(EngineKind kind, const TokenList& toks, size_t i, const Token& tk, std::string& why) {
  std::string_view t = tk.text;
  if (t.empty()) return false;
  // Numbers and punctuation match none of the rules.
  if (!tk.quoted && static_cast<unsigned char>(t[0]) < 0x80 && !kAsciiLetterOrMark[static_cast<unsigned char>(t[0])]) {
    return false;
  }
  if (!tk.quoted) {
    if (kRefusedWords.contains(t)) {
      why.assign(t).append(" não é permitido");
      return true;
    }
    if (t == "FOR" && i + 1 < toks.size() && toks[i + 1].is("UPDATE")) {
      why = "FOR UPDATE não é permitido";
      return true;
    }
    if (t == "NEXT" && i + 2 < toks.size() && toks[i + 1].is("VALUE") && toks[i + 2].is("FOR")) {
      why = "NEXT VALUE FOR não é permitido";
      return true;
    }
  }
  if (dbLink(kind, t)) {
    why = "database link (@) não é permitido";
    return true;
  }
  if (kRefusedFunctions.contains(t)) {
    why.assign(t).append(" não é permitido");
    return true;
  }
  switch (t[0]) {
    case 'X':
    case 'S':
      if (t.size() >= 3 && t[1] == 'P' && t[2] == '_') {
        why.assign("procedimento ").append(t).append(" não é permitido");
        return true;
      }
      break;
    case 'D':
    case 'U':
      if (t.substr(0, 5) == "DBMS_" || t.substr(0, 4) == "UTL_") {
        why.assign("pacote ").append(t).append(" não é permitido");
        return true;
      }
      break;
    default: break;
  }
  return false;
}

bool isSetOperator(EngineKind kind, const Token& tk) {
  if (tk.quoted) return false;
  return kSetOperators.contains(tk.text) || (kind == EngineKind::kOracle && tk.text == "MINUS");
}

// A SELECT at index i (> 0) continues the statement when a set operator, or a
// set operator and ALL/DISTINCT, stands right before it.
bool joinsSelects(EngineKind kind, const TokenList& toks, size_t i) {
  if (i >= 1 && isSetOperator(kind, toks[i - 1])) return true;
  return i >= 2 && (toks[i - 1].is("ALL") || toks[i - 1].is("DISTINCT")) && isSetOperator(kind, toks[i - 2]);
}

// Only one top-level query: every other SELECT at depth 0 is the main query
// of the leading WITH, or follows a set operator. Fed the tokens in order.
class SingleSelect {
 public:
  SingleSelect(EngineKind kind, const TokenList& toks, size_t start)
      : kind_(kind), toks_(toks), start_(start), withPending_(toks[start].is("WITH")) {}

  // False when token i begins a second top-level query.
  bool step(size_t i, const Token& tk) {
    if (tk.quoted || tk.text.size() != 1) {
      if (depth_ == 0 && i != start_ && tk.is("SELECT")) {
        if (withPending_) {
          withPending_ = false;
        } else if (!joinsSelects(kind_, toks_, i)) {
          return false;
        }
      }
    } else if (tk.text[0] == '(') {
      depth_++;
    } else if (tk.text[0] == ')') {
      if (depth_ > 0) depth_--;
    }
    return true;
  }

 private:
  EngineKind kind_;
  const TokenList& toks_;
  size_t start_;
  bool withPending_;
  size_t depth_ = 0;
};

// A part of a dotted name: a quoted name or a word starting with a letter,
// "_" or "#".
bool isName(const Token& tk) {
  if (tk.quoted) return true;
  if (tk.text.empty()) return false;
  auto b = static_cast<unsigned char>(tk.text[0]);
  if (b < 0x80) return b == '_' || b == '#' || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
  size_t i = 0;
  return isLetter(DecodeUTF8(tk.text, i));
}

// The longest dotted chain; "a..b" counts the empty middle part. Fed the
// tokens in order.
class LongestName {
 public:
  void step(const Token& tk) {
    if (tk.is(".")) {
      if (lastDot_) chain_++;
      lastDot_ = true;
    } else if (isName(tk)) {
      chain_ = (lastDot_ && chain_ > 0) ? chain_ + 1 : 1;
      lastDot_ = false;
    } else {
      chain_ = 0;
      lastDot_ = false;
    }
    if (chain_ > longest_) longest_ = chain_;
  }
  size_t result() const { return longest_; }

 private:
  size_t longest_ = 0;
  size_t chain_ = 0;
  bool lastDot_ = false;
};

Error check(EngineKind kind, Dialect d, std::string_view query, TokenList& toks) {
  // The tokenizer's reason is kept as text; callers only ever test for the
  // sentinel.
  if (Error err = tokenize(query, d, toks)) return refuse(err.text());
  if (toks.empty()) return refuse("consulta vazia");

  for (size_t i = 0; i + 1 < toks.size(); i++) {
    if (toks[i].is(";")) return refuse("mais de um comando");
  }

  size_t start = 0;
  while (start + 1 < toks.size() && toks[start].is("(")) start++;
  if (!toks[start].is("SELECT") && !toks[start].is("WITH")) {
    return refuse("começa com " + std::string(toks[start].text));
  }

  // The remaining rules share one walk over the tokens; a word's refusal
  // still comes before a second query, which comes before a long name.
  std::string why;
  SingleSelect single(kind, toks, start);
  bool second = false;
  LongestName names;
  bool limitNames = kind != EngineKind::kOracle && kind != EngineKind::kFirebird;
  for (size_t i = 0; i < toks.size(); i++) {
    const Token tk = toks[i];
    if (refusal(kind, toks, i, tk, why)) return refuse(why);
    if (!second && !single.step(i, tk)) second = true;
    if (limitNames) names.step(tk);
  }
  if (second) return refuse("mais de um comando");
  if (limitNames && names.result() >= 3) {
    return refuse(fmt::format("nome com {} partes (outro banco ou servidor) não é permitido", names.result()));
  }
  return {};
}

// Scratch space for the tokens, reused by the calls of one thread so that a
// long query does not page in fresh memory every time; it carries nothing
// from one call to the next, and a very large one is given back.
constexpr size_t kKeepScratch = 4u << 20;

class Scratch {
 public:
  Scratch() : toks_(list()) { toks_.clear(); }
  ~Scratch() {
    toks_.clear();
    toks_.trim(kKeepScratch);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  TokenList& tokens() { return toks_; }

 private:
  static TokenList& list() {
    thread_local TokenList t;
    return t;
  }
  TokenList& toks_;
};

}  // namespace

Error CheckEngine(std::string_view engine, std::string_view query) {
  Scratch sc;
  if (engine.empty()) {
    // Unknown dialect: the query must pass under every quoting rule, so no
    // reading of its literals or comments can hide a statement.
    for (Dialect d : {Dialect{false, false}, Dialect{true, false}, Dialect{false, true}}) {
      if (Error err = check(EngineKind::kOther, d, query, sc.tokens())) return err;
    }
    return {};
  }
  EngineKind kind = kindOf(engine);
  Dialect d;
  d.qQuotes = kind == EngineKind::kOracle || kind == EngineKind::kFirebird;
  d.nestedComments = kind == EngineKind::kSQLServer;
  return check(kind, d, query, sc.tokens());
}

}  // namespace durev::sqlguard
