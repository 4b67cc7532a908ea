#include "sqlguard/sqlguard.h"

#include <fmt/format.h>

#include <string>

#include "base/strings.h"
#include "sqlguard/tokenizer.h"
#include "sqlguard/unicode.h"
#include "sqlguard/word_set.h"

namespace durev::sqlguard {

const Error ErrNotReadOnly = Error::New("só consultas de leitura (SELECT) são aceitas");

namespace {

enum class engineKind { oracle, firebird, sqlserver, other };

engineKind kindOf(std::string_view engine) {
  if (engine == "oracle") return engineKind::oracle;
  if (engine == "firebird") return engineKind::firebird;
  if (engine == "sqlserver") return engineKind::sqlserver;
  return engineKind::other;
}

// The reason is appended as plain text, never read as a format.
Error refuse(std::string_view reason) {
  std::string text = "%w: ";
  text += reason;
  return wrap(text, ErrNotReadOnly);
}

// The tokenizer's own error stays in the chain, below the sentinel's text.
class tokenizerRefusal final : public ErrorNode {
 public:
  explicit tokenizerRefusal(Error inner)
      : text_(ErrNotReadOnly.text() + ": " + inner.text()), inner_(std::move(inner)) {}
  std::string text() const override { return text_; }
  const Error* cause() const override { return &ErrNotReadOnly; }
  const Error& inner() const { return inner_; }

 private:
  std::string text_;
  Error inner_;
};

bool startsWith(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }

// A database link: any "@" for Oracle; for generic engines an "@" after the
// leading ones (which mark variables and @@ functions).
bool dbLink(engineKind kind, std::string_view t) {
  switch (kind) {
    case engineKind::oracle:
      return t.find('@') != std::string_view::npos;
    case engineKind::other: {
      size_t k = t.find_first_not_of('@');
      return k != std::string_view::npos && t.find('@', k) != std::string_view::npos;
    }
    default:
      return false;
  }
}

// Why token i is refused, or an empty string.
std::string refusal(engineKind kind, const tokenList& toks, size_t i) {
  const token& tk = toks[i];
  std::string_view t = tk.text;
  if (!tk.quoted) {
    if (refusedWords.contains(t)) return std::string(t) + " não é permitido";
    if (t == "FOR" && i + 1 < toks.size() && toks[i + 1].is("UPDATE")) return "FOR UPDATE não é permitido";
    if (t == "NEXT" && i + 2 < toks.size() && toks[i + 1].is("VALUE") && toks[i + 2].is("FOR")) {
      return "NEXT VALUE FOR não é permitido";
    }
  }
  if (dbLink(kind, t)) return "database link (@) não é permitido";
  if (refusedFunctions.contains(t)) return std::string(t) + " não é permitido";
  if (startsWith(t, "XP_") || startsWith(t, "SP_")) return "procedimento " + std::string(t) + " não é permitido";
  if (startsWith(t, "DBMS_") || startsWith(t, "UTL_")) return "pacote " + std::string(t) + " não é permitido";
  return {};
}

bool isSetOperator(engineKind kind, const token& tk) {
  if (tk.quoted) return false;
  return setOperators.contains(tk.text) || (kind == engineKind::oracle && tk.text == "MINUS");
}

// A SELECT at index i (> 0) continues the statement when a set operator, or a
// set operator and ALL/DISTINCT, stands right before it.
bool joinsSelects(engineKind kind, const tokenList& toks, size_t i) {
  if (i >= 1 && isSetOperator(kind, toks[i - 1])) return true;
  return i >= 2 && (toks[i - 1].is("ALL") || toks[i - 1].is("DISTINCT")) && isSetOperator(kind, toks[i - 2]);
}

// Only one top-level query: every other SELECT at depth 0 is the main query
// of the leading WITH, or follows a set operator.
bool singleSelect(engineKind kind, const tokenList& toks, size_t start) {
  bool withPending = toks[start].is("WITH");
  size_t depth = 0;
  for (size_t i = 0; i < toks.size(); i++) {
    const token& tk = toks[i];
    if (tk.quoted || tk.text.size() != 1) {
      if (depth == 0 && i != start && tk.is("SELECT")) {
        if (withPending) {
          withPending = false;
        } else if (!joinsSelects(kind, toks, i)) {
          return false;
        }
      }
      continue;
    }
    if (tk.text[0] == '(') {
      depth++;
    } else if (tk.text[0] == ')') {
      if (depth > 0) depth--;
    }
  }
  return true;
}

// A part of a dotted name: a quoted name or a word starting with a letter,
// "_" or "#".
bool isName(const token& tk) {
  if (tk.quoted) return true;
  if (tk.text.empty()) return false;
  auto b = static_cast<unsigned char>(tk.text[0]);
  if (b < 0x80) return b == '_' || b == '#' || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
  size_t i = 0;
  return isLetter(decode_utf8(tk.text, i));
}

// The longest dotted chain; "a..b" counts the empty middle part.
size_t longestName(const tokenList& toks) {
  size_t longest = 0;
  size_t chain = 0;
  bool lastDot = false;
  for (const token& tk : toks) {
    if (tk.is(".")) {
      if (lastDot) chain++;
      lastDot = true;
    } else if (isName(tk)) {
      chain = (lastDot && chain > 0) ? chain + 1 : 1;
      lastDot = false;
    } else {
      chain = 0;
      lastDot = false;
    }
    if (chain > longest) longest = chain;
  }
  return longest;
}

Error check(engineKind kind, dialect d, std::string_view query) {
  tokenList toks;
  if (Error err = tokenize(query, d, toks)) return make_error<tokenizerRefusal>(std::move(err));
  if (toks.empty()) return refuse("consulta vazia");

  for (size_t i = 0; i + 1 < toks.size(); i++) {
    if (toks[i].is(";")) return refuse("mais de um comando");
  }

  size_t start = 0;
  while (start + 1 < toks.size() && toks[start].is("(")) start++;
  if (!toks[start].is("SELECT") && !toks[start].is("WITH")) {
    return refuse("começa com " + std::string(toks[start].text));
  }

  for (size_t i = 0; i < toks.size(); i++) {
    std::string reason = refusal(kind, toks, i);
    if (!reason.empty()) return refuse(reason);
  }

  if (!singleSelect(kind, toks, start)) return refuse("mais de um comando");

  if (kind != engineKind::oracle && kind != engineKind::firebird) {
    size_t parts = longestName(toks);
    if (parts >= 3) return refuse(fmt::format("nome com {} partes (outro banco ou servidor) não é permitido", parts));
  }
  return {};
}

}  // namespace

Error CheckEngine(std::string_view engine, std::string_view query) {
  if (engine.empty()) {
    // Unknown dialect: the query must pass under every quoting rule, so no
    // reading of its literals or comments can hide a statement.
    for (dialect d : {dialect{false, false}, dialect{true, false}, dialect{false, true}}) {
      if (Error err = check(engineKind::other, d, query)) return err;
    }
    return {};
  }
  engineKind kind = kindOf(engine);
  dialect d;
  d.qQuotes = kind == engineKind::oracle || kind == engineKind::firebird;
  d.nestedComments = kind == engineKind::sqlserver;
  return check(kind, d, query);
}

}  // namespace durev::sqlguard
