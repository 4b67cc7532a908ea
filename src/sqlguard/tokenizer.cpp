#include "sqlguard/tokenizer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "sqlguard/unicode.h"

namespace durev::sqlguard {

void TokenList::clear() {
  used_ = 0;
  entries_.clear();
}

void TokenList::trim(size_t limit) {
  if (store_.capacity() + entries_.capacity() * sizeof(Entry) <= limit) return;
  std::string().swap(store_);
  std::vector<Entry>().swap(entries_);
  used_ = 0;
}

namespace {

// Indexed by byte; bytes of multi-byte sequences are handled apart.
constexpr std::array<bool, 256> kAsciiWord = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  t['_'] = t['$'] = t['#'] = t['@'] = true;
  return t;
}();

// How a lexeme starting with a given byte is taken.
enum LexClass : uint8_t {
  kLexOther,
  kLexWord,
  kLexSpace,
  kLexHigh,
  kLexDigit,
  kLexPunct,
  kLexQ,
  kLexDash,
  kLexSlash,
  kLexString,
  kLexName
};

constexpr std::array<LexClass, 256> kClass = [] {
  std::array<LexClass, 256> t{};
  for (int c = 0; c < 256; c++) {
    if (c >= 0x80) {
      t[c] = kLexHigh;
    } else if (kAsciiWord[c]) {
      t[c] = (c >= '0' && c <= '9') ? kLexDigit : kLexWord;
    }
  }
  for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[static_cast<uint8_t>(c)] = kLexSpace;
  for (char c : {';', '(', ')', '.'}) t[static_cast<uint8_t>(c)] = kLexPunct;
  for (char c : {'q', 'Q', 'n', 'N'}) t[static_cast<uint8_t>(c)] = kLexQ;
  t['-'] = kLexDash;
  t['/'] = kLexSlash;
  t['\''] = kLexString;
  t['"'] = t['`'] = t['['] = kLexName;
  return t;
}();

inline uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
inline bool asciiDigit(uint8_t b) { return b >= '0' && b <= '9'; }
inline bool asciiHex(uint8_t b) { return asciiDigit(b) || ((b | 0x20) >= 'a' && (b | 0x20) <= 'f'); }

// A word character: a letter, a decimal digit, "_", "$", "#" or "@".
inline bool isWord(char32_t c) {
  if (c < 0x80) return kAsciiWord[c];
  return isLetter(c) || isDigit(c);
}

bool forbiddenControl(char32_t c) {
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
  return c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Every code point is looked at before any lexing, so a control character
// wins over any other refusal.
Error checkControl(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      // No byte below 0x20 and none at 0x7F or above: plain printable ASCII.
      uint64_t below = (x - kOnes * 0x20) & ~x & kHigh;
      uint64_t above = ((x + kOnes * (127 - 0x7E)) | x) & kHigh;
      if ((below | above) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t b = byteAt(s, i);
    char32_t c;
    if (b < 0x80) {
      c = b;
      i++;
    } else {
      c = DecodeUTF8(s, i);
    }
    if (forbiddenControl(c)) return Error::New(fmt::format("caractere de controle U+{:04X} não é aceito", uint32_t(c)));
  }
  return {};
}

// Copies n ASCII bytes upper-cased.
inline void copyUpperAscii(char* dst, const char* src, size_t n) {
  for (size_t k = 0; k < n; k++) {
    char ch = src[k];
    dst[k] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 0x20) : ch;
  }
}

// Appends s upper-cased, invalid UTF-8 becoming U+FFFD.
void appendUpperText(TokenList& out, std::string_view s) {
  size_t i = 0;
  size_t n = s.size();
  while (i < n) {
    size_t run = i;
    while (run < n && byteAt(s, run) < 0x80) run++;
    if (run > i) {
      copyUpperAscii(out.grow(run - i), s.data() + i, run - i);
      out.commit(run - i);
      i = run;
      if (i >= n) break;
    }
    char32_t c = DecodeUTF8(s, i);
    out.commit(putUpper(out.grow(4), c));
  }
}

class Lexer {
 public:
  Lexer(std::string_view s, Dialect d, TokenList& out) : s_(s), n_(s.size()), d_(d), out_(out) {}

  Error run() {
    size_t i = 0;
    while (i < n_) {
      i = lexeme(i);
      if (err_) return err_;
    }
    return {};
  }

 private:
  static constexpr size_t kFail = static_cast<size_t>(-1);

  size_t fail(const char* reason) {
    err_ = Error::New(reason);
    return kFail;
  }

  // Takes one lexeme at i and returns where the next one starts. Words and
  // white space are tested first: they are most of any query.
  size_t lexeme(size_t i) {
    uint8_t b = byteAt(s_, i);
    switch (kClass[b]) {
      case kLexWord: return wordAt(i);
      case kLexSpace:
        while (++i < n_ && kClass[byteAt(s_, i)] == kLexSpace) {}
        return i;
      case kLexHigh: {
        size_t j = i;
        char32_t c = DecodeUTF8(s_, j);
        if (isSpace(c)) return j;
        if (isLetter(c) || isDigit(c)) return wordAt(i);
        return j;
      }
      case kLexDigit: {
        size_t end = numberEnd(i);
        size_t off = out_.mark();
        std::memcpy(out_.grow(end - i), s_.data() + i, end - i);
        out_.commit(end - i);
        out_.add(off, false);
        return end;
      }
      case kLexPunct: {
        size_t off = out_.mark();
        *out_.grow(1) = static_cast<char>(b);
        out_.commit(1);
        out_.add(off, false);
        return i + 1;
      }
      case kLexQ:
        if (d_.qQuotes) {
          size_t delim;
          if (oracleQ(i, delim)) return skipOracleQ(delim);
        }
        return wordAt(i);
      case kLexDash:
        if (i + 1 < n_ && s_[i + 1] == '-') return lineCommentEnd(i + 2);
        return i + 1;
      case kLexSlash:
        if (i + 1 < n_ && s_[i + 1] == '*') return skipBlockComment(i);
        return i + 1;
      case kLexString: return stringEnd(i);
      case kLexName: return quotedName(i);
      default: return i + 1;
    }
  }

  size_t lineCommentEnd(size_t i) const {
    while (i < n_ && s_[i] != '\n' && s_[i] != '\r') i++;
    return i;
  }

  // i is at "/*".
  size_t skipBlockComment(size_t i) {
    size_t j = i + 2;
    if (!d_.nestedComments) {
      while (j < n_) {
        const void* star = std::memchr(s_.data() + j, '*', n_ - j);
        if (!star) break;
        j = static_cast<size_t>(static_cast<const char*>(star) - s_.data());
        if (j + 1 < n_ && s_[j + 1] == '/') return j + 2;
        j++;
      }
      return fail("comentário não fechado");
    }
    int depth = 1;
    while (j < n_) {
      char c = s_[j];
      if (c == '/' && j + 1 < n_ && s_[j + 1] == '*') {
        depth++;
        j += 2;
      } else if (c == '*' && j + 1 < n_ && s_[j + 1] == '/') {
        j += 2;
        if (--depth == 0) return j;
      } else {
        j++;
      }
    }
    return fail("comentário não fechado");
  }

  // i is at the opening quote; a doubled quote stands for one.
  size_t stringEnd(size_t i) {
    size_t j = i + 1;
    while (j < n_) {
      const void* q = std::memchr(s_.data() + j, '\'', n_ - j);
      if (!q) break;
      j = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
      if (j + 1 < n_ && s_[j + 1] == '\'') {
        j += 2;
        continue;
      }
      return j + 1;
    }
    return fail("texto entre aspas não fechado");
  }

  size_t quotedName(size_t i) {
    char close = s_[i] == '[' ? ']' : s_[i];
    size_t off = out_.mark();
    size_t j = i + 1;
    while (j < n_) {
      const void* q = std::memchr(s_.data() + j, close, n_ - j);
      if (!q) break;
      size_t k = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
      appendUpperText(out_, s_.substr(j, k - j));
      if (k + 1 < n_ && s_[k + 1] == close) {
        *out_.grow(1) = close;
        out_.commit(1);
        j = k + 2;
        continue;
      }
      out_.add(off, true);
      return k + 1;
    }
    return fail("texto entre aspas não fechado");
  }

  // Whether the code point before i is a word character.
  bool prevIsWord(size_t i) const {
    if (i == 0) return false;
    uint8_t b = byteAt(s_, i - 1);
    if (b < 0x80) return kAsciiWord[b];
    // Back up to the start of the sequence that may end at i; anything that
    // does not decode to exactly [k, i) means the last byte stood alone as
    // U+FFFD, which is no word character.
    size_t k = i - 1;
    for (int steps = 0; k > 0 && steps < 3 && (byteAt(s_, k) & 0xC0) == 0x80; steps++) k--;
    size_t j = k;
    char32_t c = DecodeUTF8(s_, j);
    return j == i && isWord(c);
  }

  // Whether a q'..' literal (or nq'..') starts at i; delim is then the index
  // of its opening delimiter.
  bool oracleQ(size_t i, size_t& delim) const {
    size_t q;
    uint8_t b = byteAt(s_, i);
    if (b == 'q' || b == 'Q') {
      q = i + 1;
    } else if ((b == 'n' || b == 'N') && i + 1 < n_ && (s_[i + 1] == 'q' || s_[i + 1] == 'Q')) {
      q = i + 2;
    } else {
      return false;
    }
    if (q + 1 >= n_ || s_[q] != '\'') return false;
    if (prevIsWord(i)) return false;
    delim = q + 1;
    return true;
  }

  size_t skipOracleQ(size_t delim) {
    size_t j = delim;
    char32_t open = DecodeUTF8(s_, j);
    char32_t close = open;
    switch (open) {
      case '(': close = ')'; break;
      case '<': close = '>'; break;
      case '[': close = ']'; break;
      case '{': close = '}'; break;
      default: break;
    }
    if (close < 0x80) {
      while (j < n_) {
        const void* p = std::memchr(s_.data() + j, static_cast<int>(close), n_ - j);
        if (!p) break;
        j = static_cast<size_t>(static_cast<const char*>(p) - s_.data());
        if (j + 1 < n_ && s_[j + 1] == '\'') return j + 2;
        j++;
      }
    } else {
      while (j < n_) {
        char32_t c = DecodeUTF8(s_, j);
        if (c == close && j < n_ && s_[j] == '\'') return j + 1;
      }
    }
    return fail("texto q'' não fechado");
  }

  // A word: the maximal run of word characters, upper-cased.
  size_t wordAt(size_t i) {
    size_t off = out_.mark();
    while (i < n_) {
      size_t run = i;
      while (run < n_ && kAsciiWord[byteAt(s_, run)]) run++;
      if (run > i) {
        copyUpperAscii(out_.grow(run - i), s_.data() + i, run - i);
        out_.commit(run - i);
        i = run;
      }
      if (i >= n_ || byteAt(s_, i) < 0x80) break;
      size_t j = i;
      char32_t c = DecodeUTF8(s_, j);
      if (!isLetter(c) && !isDigit(c)) break;
      out_.commit(putUpper(out_.grow(4), c));
      i = j;
    }
    out_.add(off, false);
    return i;
  }

  // i is at an ASCII digit. Only the first digit must be ASCII; the runs
  // after it take any decimal digit, so a word cannot hide behind them.
  size_t numberEnd(size_t i) const {
    if (s_[i] == '0' && i + 1 < n_ && (s_[i + 1] == 'x' || s_[i + 1] == 'X')) {
      size_t j = i + 2;
      while (j < n_ && asciiHex(byteAt(s_, j))) j++;
      return j;
    }
    size_t j = digitsEnd(i);
    if (j < n_ && s_[j] == '.') j = digitsEnd(j + 1);
    return exponentEnd(j);
  }

  // The end of the run of decimal digits at i.
  size_t digitsEnd(size_t i) const {
    while (i < n_) {
      uint8_t b = byteAt(s_, i);
      if (b < 0x80) {
        if (!asciiDigit(b)) break;
        i++;
        continue;
      }
      size_t j = i;
      if (!isDigit(DecodeUTF8(s_, j))) break;
      i = j;
    }
    return i;
  }

  // An exponent counts only when complete: e, an optional sign, a digit.
  size_t exponentEnd(size_t i) const {
    if (i >= n_ || (s_[i] != 'e' && s_[i] != 'E')) return i;
    size_t j = i + 1;
    if (j < n_ && (s_[j] == '+' || s_[j] == '-')) j++;
    size_t end = digitsEnd(j);
    return end == j ? i : end;
  }

  std::string_view s_;
  size_t n_;
  Dialect d_;
  TokenList& out_;
  Error err_;
};

}  // namespace

Error tokenize(std::string_view query, Dialect d, TokenList& out) {
  out.clear();
  if (Error err = checkControl(query)) return err;
  Lexer lx(query, d, out);
  if (Error err = lx.run()) return err;
  return {};
}

}  // namespace durev::sqlguard
