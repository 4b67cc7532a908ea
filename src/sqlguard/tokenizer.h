#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The guard's lexer: cuts a query into words, numbers, quoted names and the
// punctuation that matters, skipping white space, comments and literals.
namespace durev::sqlguard {

struct Dialect {
  bool qQuotes = false;         // Oracle-style q'[...]' literals
  bool nestedComments = false;  // /* /* */ */ nests (SQL Server)
};

// One lexical unit. Words and quoted names are upper-cased; numbers keep
// their text as written; punctuation is its one character.
struct Token {
  std::string_view text;
  bool quoted = false;

  bool is(std::string_view w) const { return !quoted && text == w; }
};

// The tokens of one query. Their texts live in the list's own buffer, which
// is kept when the list is cleared, so a reused list does not allocate again.
class TokenList {
 public:
  TokenList() = default;
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Token operator[](size_t i) const {
    const Entry& e = entries_[i];
    return {std::string_view(store_.data() + e.offset, e.length), e.quoted};
  }

  void clear();
  // Frees the memory when it has grown past limit bytes.
  void trim(size_t limit);

  // Building: a token's text is written at mark() on (grow() makes room,
  // commit() counts what was written), then add() records it.
  size_t mark() const { return used_; }
  char* grow(size_t n) {
    if (store_.size() - used_ < n) store_.resize(std::max({store_.size() * 2, used_ + n, size_t{256}}));
    return store_.data() + used_;
  }
  void commit(size_t n) { used_ += n; }
  void add(size_t offset, bool quoted) { entries_.push_back({offset, used_ - offset, quoted}); }

 private:
  struct Entry {
    size_t offset;
    size_t length;
    bool quoted;
  };
  std::string store_;  // used as plain storage; only the first used_ bytes count
  size_t used_ = 0;
  std::vector<Entry> entries_;
};

// Fills out with the tokens of query; a refusal (control character, unclosed
// comment or literal) comes back as an error with the bare reason.
Error tokenize(std::string_view query, Dialect d, TokenList& out);

}  // namespace durev::sqlguard
