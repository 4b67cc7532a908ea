#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The guard's lexer: cuts a query into words, numbers, quoted names and the
// punctuation that matters, skipping white space, comments and literals.
namespace durev::sqlguard {

struct dialect {
  bool qQuotes = false;         // Oracle-style q'[...]' literals
  bool nestedComments = false;  // /* /* */ */ nests (SQL Server)
};

// One lexical unit. Words and quoted names are upper-cased; numbers keep
// their text as written; punctuation is its one character.
struct token {
  std::string_view text;
  bool quoted = false;

  bool is(std::string_view w) const { return !quoted && text == w; }
};

// The tokens of one query. Their texts live in the list's own buffer, so the
// list is neither copied nor moved.
class tokenList {
 public:
  tokenList() = default;
  tokenList(const tokenList&) = delete;
  tokenList& operator=(const tokenList&) = delete;

  size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }
  const token& operator[](size_t i) const { return tokens_[i]; }
  auto begin() const { return tokens_.begin(); }
  auto end() const { return tokens_.end(); }

  void clear();
  // Building: texts are appended to the buffer, then finish() points the
  // tokens at it.
  std::string& buffer() { return buffer_; }
  void add(size_t offset, bool quoted);
  void finish();

 private:
  struct pending {
    size_t offset;
    size_t length;
    bool quoted;
  };
  std::string buffer_;
  std::vector<pending> pending_;
  std::vector<token> tokens_;
};

// Fills out with the tokens of query; a refusal (control character, unclosed
// comment or literal) comes back as an error with the bare reason.
Error tokenize(std::string_view query, dialect d, tokenList& out);

}  // namespace durev::sqlguard
