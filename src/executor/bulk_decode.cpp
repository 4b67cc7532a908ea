/*
 * Takes a response body in pieces and pulls one JSON list out of it, found at a dot-separated path
 * of object members or at the top of the body when the path is empty. feed copies each piece into
 * one buffer reserved at the full allowed size. A resumable state machine then works through that
 * buffer: enterKey walks down the path and decodeItems reads the list. Each element's syntax is
 * checked, and the elements are compacted in place into comma-joined text. A scan cut off by the
 * end of what has arrived returns More and is retried once enough new bytes arrive. finish marks
 * the end of the body, and take hands the text, the element count and one offset for every kStride
 * elements to BulkItems, which finds element boundaries by rescanning from the nearest offset.
 */
#include "executor/bulk_decode.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/strings.h"
#include "base/utf8.h"
#include "executor/errors.h"

namespace durev::executor {

// fail chooses between these two by plainEOF_, which skipWS sets when it reaches the end of a body
// that has ended.
const durev::Error ErrJSONUnexpectedEOF = durev::Error::New("unexpected EOF");
const durev::Error ErrJSONEOF = durev::Error::New("EOF");

// Gives, for example, Msg "x" at Offset 42 as "x no byte 42".
std::string JSONSyntaxError::text() const { return Msg + " no byte " + std::to_string(Offset); }

namespace {

// Nesting allowed in one body, as JSON decoders commonly cap it.
constexpr size_t kMaxDepth = 10000;

// Only JSON's four whitespace bytes are accepted between tokens.
inline bool isWS(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Multiplying kOnes by a byte repeats that byte in all eight lanes of a word, and kHigh selects
// the high bit of each lane.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// memcpy reads eight bytes at any alignment; the caller must ensure that eight bytes remain, as
// scanString does with its end - p >= 8 check.
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Marks (high bit) the bytes of v equal to zero; the lowest mark is exact.
inline uint64_t zeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHigh; }

// Bytes a string's text cannot pass without a closer look: '"', '\\' and
// controls. Little-endian machines only; others take the byte loop.
inline uint64_t stringStops(uint64_t v) {
  // The third term marks bytes below 0x20: subtracting 0x20 borrows into the high bit, and ~v
  // excludes bytes that already had it set. Borrows can mark false bytes above a true one, so only
  // the lowest mark is used.
  return zeroBytes(v ^ (kOnes * '"')) | zeroBytes(v ^ (kOnes * '\\')) | ((v - kOnes * 0x20) & ~v & kHigh);
}

// Printable ASCII is quoted by QuoteRune, and any other byte is shown in hex after "0x", so byte
// 0x01 reads "0x01".
std::string charText(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return QuoteRune(static_cast<char32_t>(u));
  return "0x" + HexEncode(std::string_view(&c, 1));
}

}  // namespace

// ---- BulkItems ----

BulkItems::~BulkItems() { std::free(buf_); }

// The source is left with null pointers and zero counts, so its destructor frees nothing that this
// object now owns.
BulkItems::BulkItems(BulkItems&& o) noexcept
    : buf_(o.buf_), text_(o.text_), len_(o.len_), count_(o.count_), marks_(std::move(o.marks_)) {
  o.buf_ = nullptr;
  o.text_ = nullptr;
  o.len_ = o.count_ = 0;
}

// The self-move check keeps the buffer from being freed while it is still in use.
BulkItems& BulkItems::operator=(BulkItems&& o) noexcept {
  if (this != &o) {
    std::free(buf_);
    buf_ = o.buf_;
    text_ = o.text_;
    len_ = o.len_;
    count_ = o.count_;
    marks_ = std::move(o.marks_);
    o.buf_ = nullptr;
    o.text_ = nullptr;
    o.len_ = o.count_ = 0;
  }
  return *this;
}

// Returns the top-level comma that ends the element starting at p, or len_ for the last element. A
// backslash inside a string skips the next byte, so \" does not end the string. This is enough
// because decodeItems stored the elements with exactly one comma between each pair.
size_t BulkItems::endAfter(size_t p) const {
  // The text was checked when it arrived: only strings and nesting matter.
  int depth = 0;
  bool str = false;
  for (; p < len_; ++p) {
    const char c = text_[p];
    if (str) {
      if (c == '\\') {
        ++p;
      } else if (c == '"') {
        str = false;
      }
      continue;
    }
    switch (c) {
      case '"': str = true; break;
      case '[':
      case '{': ++depth; break;
      case ']':
      case '}': --depth; break;
      case ',':
        if (depth == 0) return p;
        break;
      default: break;
    }
  }
  return len_;
}

// marks_ holds the offset of every kStride-th element, so for i = 2*kStride+3 the walk starts at
// marks_[2] and takes three endAfter steps.
size_t BulkItems::start(size_t i) const {
  size_t p = marks_[i / kStride];
  for (size_t k = i % kStride; k > 0; --k) p = endAfter(p) + 1;
  return p;
}

// Takes a half-open range, clamped to count_. The range ends on the comma that starts element
// `to`, or at len_ when it runs to the last element. So elements 1 to 3 of text "a,b,c,d" give
// "b,c", and a range that is empty after clamping gives an empty view.
std::string_view BulkItems::slice(size_t from, size_t to) const {
  if (to > count_) to = count_;
  if (from >= to) return {};
  const size_t s = start(from);
  const size_t e = to == count_ ? len_ : start(to) - 1;
  return {text_ + s, e - s};
}

// An index at or past count_ gives an empty view.
std::string_view BulkItems::at(size_t i) const { return slice(i, i + 1); }

// ---- ListDecoder ----

ListDecoder::ListDecoder(std::string_view path, size_t maxBody) : path_(path) {
  // Each dot-separated segment names one object member to enter before the list is reached.
  if (!path.empty()) segments_ = Split(path, ".");
  // Offsets are kept in 32 bits.
  if (maxBody > 0xFFFFFFF0u) maxBody = 0xFFFFFFF0u;
  cap_ = maxBody;
  // Reserved, not touched: pages become memory only as the body fills them.
  buf_ = static_cast<char*>(std::malloc(cap_ ? cap_ : 1));
  // With a path to walk, decoding starts by expecting an object; without one, the body itself must
  // be the list.
  state_ = segments_.empty() ? State::List : State::Object;
#if defined(__linux__)
  // Large pages: filling 120 MiB page by page costs more in faults than
  // decoding it. Only a hint; the kernel may ignore it.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // The start is rounded up and the end rounded down to 2 MiB boundaries, so only whole huge pages
  // that lie inside the buffer are advised.
  if (buf_ && cap_ >= 2 * kHuge) {
    const uintptr_t from = (reinterpret_cast<uintptr_t>(buf_) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(buf_) + cap_) & ~(kHuge - 1);
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
#endif
  // When the allocation fails, the decoder starts out Failed with cap_ 0, and feed and finish do
  // nothing.
  if (!buf_) {
    cap_ = 0;
    err_ = newError(kInternal, "sem memória para a carga", false);
    state_ = State::Failed;
  }
}

ListDecoder::~ListDecoder() { std::free(buf_); }

// Returns true while more bytes are wanted and false once decoding has ended, either Done or
// Failed, so the caller can stop reading.
bool ListDecoder::feed(std::string_view piece) {
  if (state_ == State::Done || state_ == State::Failed) return false;
  // Bytes beyond cap_ are not stored.
  const size_t n = std::min(piece.size(), cap_ - size_);
  std::memcpy(buf_ + size_, piece.data(), n);
  size_ += n;
  // While a cut-off token waits for the growth that run asked for, new pieces are only appended
  // and not scanned.
  if (size_ < retryAt_) return true;
  run(false);
  return state_ != State::Done && state_ != State::Failed;
}

// The last run passes eof, so a number that reaches the very end of the body can be complete.
// Anything still open after that fails with an EOF error naming the part being read.
void ListDecoder::finish() {
  if (state_ == State::Done || state_ == State::Failed) return;
  run(true);
  if (state_ != State::Done && state_ != State::Failed) fail(Scan::Eof, contextOf());
}

// Before Done, this gives an empty BulkItems. Afterwards, ownership of the buffer moves to the
// result and the decoder is left holding nothing.
BulkItems ListDecoder::take() {
  BulkItems out;
  if (state_ != State::Done) return out;
  size_t len = w_ - w0_;
  // What came before the list is dropped with one move when it is worth it.
  if (w0_ > (size_t{1} << 20)) {
    std::memmove(buf_, buf_ + w0_, len);
    w0_ = 0;
  }
  // Give back what the elements do not use.
  char* shrunk = len ? static_cast<char*>(std::realloc(buf_, w0_ + len)) : nullptr;
  if (len == 0) {
    std::free(buf_);
  } else if (!shrunk) {
    shrunk = buf_;
  }
  buf_ = nullptr;
  out.buf_ = shrunk;
  out.text_ = shrunk ? shrunk + w0_ : nullptr;
  out.len_ = len;
  out.count_ = count_;
  marks_.shrink_to_fit();
  out.marks_ = std::move(marks_);
  // state_ stays Done, so any later feed or finish call does nothing.
  cap_ = size_ = w0_ = w_ = count_ = 0;
  return out;
}

std::string ListDecoder::wrapText(std::string_view context) const {
  // count_ is the number of elements already kept, so an error in the third element reads "item
  // 2".
  if (context == "item") return "item " + std::to_string(count_);
  return std::string(context);
}

// pos is an offset into the body as received, because compaction only rewrites bytes that lie
// before the read position.
void ListDecoder::failAt(size_t pos, std::string_view msg, std::string_view context) {
  err_ = Wrap(wrapText(context) + ": %w", MakeError<JSONSyntaxError>(std::string(msg), pos));
  state_ = State::Failed;
}

// For Bad, the position and message come from what the scanner stored; every other result is
// reported as an end of input.
void ListDecoder::fail(Scan s, std::string_view context) {
  if (s == Scan::Bad) {
    failAt(badAt_, badMsg_, context);
    return;
  }
  err_ = Wrap(wrapText(context) + ": %w", plainEOF_ ? ErrJSONEOF : ErrJSONUnexpectedEOF);
  state_ = State::Failed;
}

// list is true when the path exists but its value is not a list, and false when a segment is
// missing or passes through a value that is not an object. Both are kBadRequest errors, not syntax
// errors.
void ListDecoder::pathError(bool list) {
  err_ = list ? newError(kBadRequest, "o caminho " + Quote(path_) + " da resposta não é uma lista", false)
              : newError(kBadRequest, "o caminho " + Quote(path_) + " não existe na resposta", false);
  state_ = State::Failed;
}

// ItemFirst, ItemNext and the end states all fall to the default text.
std::string_view ListDecoder::contextOf() const {
  switch (state_) {
    case State::Object: return "objeto";
    case State::Member:
    case State::Colon:
    case State::MemberNext: return "chave";
    case State::Value: return "valor";
    case State::List: return "lista";
    case State::Item: return "item";
    default: return "fim da lista";
  }
}

// Moves pos_ past whitespace. When the bytes run out there, it asks for more, or reports Eof when
// the body has ended.
ListDecoder::Scan ListDecoder::skipWS(bool eof) {
  while (pos_ < size_ && isWS(buf_[pos_])) ++pos_;
  if (pos_ < size_) return Scan::Ok;
  plainEOF_ = eof;
  return eof ? Scan::Eof : Scan::More;
}

// pos stands on the opening quote and, on Ok, moves just past the closing quote. On every other
// result pos is unchanged, so a retry rescans the whole string. Escapes and control bytes are
// checked, but UTF-8 is not.
ListDecoder::Scan ListDecoder::scanString(size_t& pos, bool eof) {
  const char* b = buf_;
  const size_t end = size_;
  size_t p = pos + 1;
  const Scan more = eof ? Scan::Eof : Scan::More;
  for (;;) {
    // The lowest lane is the lowest address, so countr_zero / 8 gives the index of the first stop
    // byte: a mark at bit 23 means byte 2.
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 8) {
        const uint64_t m = stringStops(load64(b + p));
        if (m) {
          p += static_cast<size_t>(std::countr_zero(m)) / 8;
          break;
        }
        p += 8;
      }
    }
    while (p < end) {
      const auto c = static_cast<unsigned char>(b[p]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    if (p >= end) return more;
    const auto c = static_cast<unsigned char>(b[p]);
    if (c == '"') {
      pos = p + 1;
      return Scan::Ok;
    }
    if (c < 0x20) {
      badAt_ = p;
      badMsg_ = "caractere " + charText(static_cast<char>(c)) + " inválido dentro de texto";
      return Scan::Bad;
    }
    // An escape.
    if (p + 1 >= end) return more;
    switch (b[p + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': p += 2; break;
      case 'u':
        // Four hex digits are required. Surrogate halves are not paired here; unquoteJSON does
        // that when keys are read.
        for (size_t k = 2; k < 6; ++k) {
          if (p + k >= end) return more;
          if (!isHex(b[p + k])) {
            badAt_ = p + k;
            badMsg_ = "caractere " + charText(b[p + k]) + " inválido num escape \\u";
            return Scan::Bad;
          }
        }
        p += 6;
        break;
      default:
        badAt_ = p + 1;
        badMsg_ = "caractere " + charText(b[p + 1]) + " inválido num escape";
        return Scan::Bad;
    }
  }
}

// Follows JSON number grammar: an optional minus, then 0 or digits led by 1-9, an optional
// fraction and an optional exponent. If a piece ends after "12", more digits could still come, so
// the result is More; at the end of the body it is Ok ending there. "1." at the end of the body
// gives Eof.
ListDecoder::Scan ListDecoder::scanNumber(size_t& pos, bool eof, bool top) {
  const char* b = buf_;
  const size_t end = size_;
  size_t p = pos;
  // At the end of what arrived: a number that could still go on waits for
  // more; at the end of the body it ends there if it may.
  auto atEnd = [&](bool complete) {
    if (!eof) return Scan::More;
    if (!complete) return Scan::Eof;
    pos = p;
    return Scan::Ok;
  };
  auto bad = [&](std::string_view what) {
    badAt_ = p;
    badMsg_ = "caractere " + charText(b[p]) + " inválido " + std::string(what);
    return Scan::Bad;
  };
  (void)top;
  if (b[p] == '-') {
    if (++p == end) return atEnd(false);
  }
  if (b[p] == '0') {
    ++p;
  } else if (b[p] >= '1' && b[p] <= '9') {
    ++p;
    while (p < end && isDigit(b[p])) ++p;
  } else {
    return bad("num número");
  }
  if (p == end) return atEnd(true);
  if (b[p] == '.') {
    if (++p == end) return atEnd(false);
    if (!isDigit(b[p])) return bad("depois do ponto decimal");
    while (p < end && isDigit(b[p])) ++p;
    if (p == end) return atEnd(true);
  }
  if (b[p] == 'e' || b[p] == 'E') {
    if (++p == end) return atEnd(false);
    if (b[p] == '+' || b[p] == '-') {
      if (++p == end) return atEnd(false);
    }
    if (!isDigit(b[p])) return bad("no expoente");
    while (p < end && isDigit(b[p])) ++p;
    if (p == end) return atEnd(true);
  }
  // Stops at the first byte that cannot belong to the number; the caller judges that byte.
  pos = p;
  return Scan::Ok;
}

ListDecoder::Scan ListDecoder::scanLiteral(size_t& pos, bool eof) {
  // Only called on 't', 'f' or 'n'. It compares byte by byte, so "tru" at the end of a piece waits
  // for more, while "trux" fails at the x.
  std::string_view word = buf_[pos] == 't' ? "true" : buf_[pos] == 'f' ? "false" : "null";
  for (size_t k = 0; k < word.size(); ++k) {
    if (pos + k >= size_) return eof ? Scan::Eof : Scan::More;
    if (buf_[pos + k] != word[k]) {
      badAt_ = pos + k;
      badMsg_ = "caractere " + charText(buf_[pos + k]) + " inválido no literal " + std::string(word);
      return Scan::Bad;
    }
  }
  pos += word.size();
  return Scan::Ok;
}

// One whole value from pos (which stands on its first byte). Containers are
// walked without recursion; only their kinds are stacked.
ListDecoder::Scan ListDecoder::scanValue(size_t& pos, bool eof, int depth) {
  const char* b = buf_;
  const size_t end = size_;
  const Scan more = eof ? Scan::Eof : Scan::More;
  size_t p = pos;
  // stack_ holds the bracket kinds of the containers opened within this value. pos moves only on
  // Ok, so a cut-off value is rescanned from its first byte with a fresh stack.
  stack_.clear();
  auto ws = [&] {
    while (p < end && isWS(b[p])) ++p;
  };
  auto bad = [&](std::string_view what) {
    badAt_ = p;
    badMsg_ = "caractere " + charText(b[p]) + " inválido " + std::string(what);
    return Scan::Bad;
  };
  Scan s;
value:
  ws();
  if (p >= end) return more;
  switch (b[p]) {
    case '{':
    case '[': {
      // depth counts the containers already entered above this value, so nesting measured from the
      // top of the body is capped at kMaxDepth.
      if (stack_.size() + static_cast<size_t>(depth) >= kMaxDepth) {
        badAt_ = p;
        badMsg_ = "aninhamento acima de " + std::to_string(kMaxDepth) + " níveis";
        return Scan::Bad;
      }
      const char open = b[p];
      stack_.push_back(open);
      ++p;
      ws();
      if (p >= end) return more;
      // An empty container closes at once and counts as a finished value.
      if (b[p] == (open == '{' ? '}' : ']')) {
        ++p;
        stack_.pop_back();
        goto after;
      }
      if (open == '{') goto key;
      goto value;
    }
    case '"':
      if ((s = scanString(p, eof)) != Scan::Ok) return s;
      goto after;
    case 't':
    case 'f':
    case 'n':
      if ((s = scanLiteral(p, eof)) != Scan::Ok) return s;
      goto after;
    default:
      if (b[p] == '-' || isDigit(b[p])) {
        if ((s = scanNumber(p, eof, stack_.empty())) != Scan::Ok) return s;
        goto after;
      }
      return bad("no início de um valor");
  }
// An object member is a string key, a colon, then a value.
key:
  if (b[p] != '"') return bad("no lugar de uma chave");
  if ((s = scanString(p, eof)) != Scan::Ok) return s;
  ws();
  if (p >= end) return more;
  if (b[p] != ':') return bad("depois de uma chave");
  ++p;
  goto value;
// With the stack empty, the whole value is done. Otherwise the innermost open container decides
// which separator or closer may follow.
after:
  if (stack_.empty()) {
    pos = p;
    return Scan::Ok;
  }
  ws();
  if (p >= end) return more;
  if (stack_.back() == '{') {
    if (b[p] == ',') {
      ++p;
      ws();
      if (p >= end) return more;
      goto key;
    }
    if (b[p] == '}') {
      ++p;
      stack_.pop_back();
      goto after;
    }
    return bad("depois de um valor de objeto");
  }
  if (b[p] == ',') {
    ++p;
    goto value;
  }
  if (b[p] == ']') {
    ++p;
    stack_.pop_back();
    goto after;
  }
  return bad("depois de um elemento de lista");
}

// One step of the walk down the path: a token of the object that holds the
// next segment, or the whole value of a member that is passed over. Ok when
// the walk moved on (or ended in a failure).
ListDecoder::Scan ListDecoder::enterKey(bool eof) {
  Scan s;
  switch (state_) {
    case State::Object: {
      if ((s = skipWS(eof)) != Scan::Ok) return s;
      // Entering the object that should hold the current segment resets the member-search flags.
      if (buf_[pos_] == '{') {
        ++pos_;
        matched_ = false;
        afterComma_ = false;
        state_ = State::Member;
        return Scan::Ok;
      }
      if (buf_[pos_] != '[') {  // a delimiter is a whole token; a scalar is read to its end
        size_t p = pos_;
        if ((s = scanValue(p, eof, static_cast<int>(seg_))) != Scan::Ok) return s;
      }
      // Any value that is not an object means the segment does not exist. A scalar is scanned
      // first, so a malformed one gives a syntax error instead.
      pathError(false);
      return Scan::Ok;
    }

    case State::Member: {
      if ((s = skipWS(eof)) != Scan::Ok) return s;
      // A "}" right after "{" is an empty object, so the segment is missing. After a comma, the
      // "}" falls to the key check below and fails as a syntax error.
      if (buf_[pos_] == '}' && !afterComma_) {
        pathError(false);
        return Scan::Ok;
      }
      if (buf_[pos_] != '"') {
        failAt(pos_, "caractere " + charText(buf_[pos_]) + " inválido no lugar de uma chave", "chave");
        return Scan::Ok;
      }
      size_t p = pos_;
      if ((s = scanString(p, eof)) != Scan::Ok) return s;
      // The first member whose key, read as a decoder reads it, equals the segment.
      matched_ = unquoteJSON(std::string_view(buf_ + pos_, p - pos_)) == segments_[seg_];
      pos_ = p;
      state_ = State::Colon;
      return Scan::Ok;
    }

    case State::Colon:
      if ((s = skipWS(eof)) != Scan::Ok) return s;
      if (buf_[pos_] != ':') {
        failAt(pos_, "caractere " + charText(buf_[pos_]) + " inválido depois de uma chave", "chave");
        return Scan::Ok;
      }
      ++pos_;
      state_ = State::Value;
      return Scan::Ok;

    case State::Value: {
      // A matched value is not scanned here; the next state reads it as an object or as the list.
      // For path "a.b" and body {"a":{"b":[1]}}, matching "a" moves to segment 1 in Object, and
      // matching "b" moves to List.
      if (matched_) {
        ++seg_;
        state_ = seg_ < segments_.size() ? State::Object : State::List;
        return Scan::Ok;
      }
      if ((s = skipWS(eof)) != Scan::Ok) return s;
      size_t p = pos_;
      // The value of a member that does not match is validated and skipped whole; it sits inside
      // seg_+1 objects.
      if ((s = scanValue(p, eof, static_cast<int>(seg_) + 1)) != Scan::Ok) return s;
      pos_ = p;
      state_ = State::MemberNext;
      return Scan::Ok;
    }

    case State::MemberNext:
      if ((s = skipWS(eof)) != Scan::Ok) return s;
      if (buf_[pos_] == ',') {
        ++pos_;
        afterComma_ = true;
        state_ = State::Member;
        return Scan::Ok;
      }
      // The object closed without a member that matches the segment.
      if (buf_[pos_] == '}') {
        pathError(false);
        return Scan::Ok;
      }
      failAt(pos_, "caractere " + charText(buf_[pos_]) + " inválido depois de um valor de objeto", "chave");
      return Scan::Ok;

    default: return Scan::Ok;
  }
}

// One step of the list itself: its "[", an element, a separator or its "]".
ListDecoder::Scan ListDecoder::decodeItems(bool eof) {
  // Elements sit inside one object per path segment plus the list itself.
  const int depth = static_cast<int>(segments_.size()) + 1;
  Scan s;
  switch (state_) {
    case State::List: {
      if ((s = skipWS(eof)) != Scan::Ok) return s;
      if (buf_[pos_] == '[') {
        ++pos_;
        state_ = State::ItemFirst;
        return Scan::Ok;
      }
      if (buf_[pos_] != '{') {
        size_t p = pos_;
        if ((s = scanValue(p, eof, depth - 1)) != Scan::Ok) return s;
      }
      pathError(true);
      return Scan::Ok;
    }

    // Tells an empty "[]" apart from a first element. A "]" after a comma goes to Item instead,
    // where scanValue rejects it.
    case State::ItemFirst:
      if ((s = skipWS(eof)) != Scan::Ok) return s;
      if (buf_[pos_] == ']') {
        ++pos_;
        state_ = State::Done;
        return Scan::Ok;
      }
      state_ = State::Item;
      return Scan::Ok;

    case State::Item: {
      if ((s = skipWS(eof)) != Scan::Ok) return s;
      size_t p = pos_;
      if ((s = scanValue(p, eof, depth)) != Scan::Ok) return s;
      const size_t len = p - pos_;
      // The kept text starts where the first element does, so a list
      // written without spaces is never moved at all.
      if (count_ == 0) w_ = w0_ = pos_;
      // Elements are written one after another from w0_, with one comma between each pair, which
      // is the layout endAfter relies on. w_ never passes pos_, so no unread byte is overwritten.
      // For "[ 1 , 2 ]", w0_ is 2, and the 2 moves from 6 to 4, giving "1,2".
      if (count_ > 0) buf_[w_++] = ',';
      // Each mark is taken after the comma is written, so it is the offset, from w0_, of the first
      // byte of every kStride-th element.
      if (count_ % BulkItems::kStride == 0) marks_.push_back(static_cast<uint32_t>(w_ - w0_));
      if (w_ != pos_) std::memmove(buf_ + w_, buf_ + pos_, len);
      w_ += len;
      ++count_;
      pos_ = p;
      state_ = State::ItemNext;
      return Scan::Ok;
    }

    case State::ItemNext:
      if ((s = skipWS(eof)) != Scan::Ok) return s;
      if (buf_[pos_] == ',') {
        ++pos_;
        state_ = State::Item;
        return Scan::Ok;
      }
      if (buf_[pos_] == ']') {
        ++pos_;
        state_ = State::Done;
        return Scan::Ok;
      }
      failAt(pos_, "caractere " + charText(buf_[pos_]) + " inválido depois de um elemento de lista", "item");
      return Scan::Ok;

    default: return Scan::Ok;
  }
}

// Takes steps until one of them needs more bytes or decoding ends.
void ListDecoder::run(bool eof) {
  for (;;) {
    if (state_ == State::Done || state_ == State::Failed) return;
    const bool inPath = state_ == State::Object || state_ == State::Member || state_ == State::Colon ||
                        state_ == State::Value || state_ == State::MemberNext;
    const Scan s = inPath ? enterKey(eof) : decodeItems(eof);
    if (s == Scan::Ok) continue;
    if (s == Scan::More) {
      // Tried again once at least as much again has arrived: a token that
      // spans many pieces is scanned a bounded number of times.
      const size_t avail = size_ - pos_;
      // With pos_ 100 and size_ 150, the retry comes once size_ reaches 200. When nothing is
      // pending, it comes at the next byte.
      retryAt_ = pos_ + 2 * avail;
      if (retryAt_ <= size_) retryAt_ = size_ + 1;
      return;
    }
    fail(s, contextOf());
    return;
  }
}

// ---- texts ----

std::string unquoteJSON(std::string_view q) {
  if (q.size() >= 2 && q.front() == '"' && q.back() == '"') q = q.substr(1, q.size() - 2);
  if (q.find('\\') == std::string_view::npos && ValidUTF8(q)) return std::string(q);
  std::string out;
  out.reserve(q.size());
  // Gives -1 when fewer than four bytes remain or when any of them is not a hex digit.
  auto hex4 = [&](size_t i) -> int32_t {
    if (i + 4 > q.size()) return -1;
    int32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = q[i + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  size_t i = 0;
  while (i < q.size()) {
    if (q[i] != '\\') {
      AppendUTF8(out, DecodeUTF8(q, i));
      continue;
    }
    if (i + 1 >= q.size()) break;
    const char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t r = hex4(i);
        if (r < 0) return out;
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A pair makes one character; a half alone reads as U+FFFD.
          if (i + 6 <= q.size() && q[i] == '\\' && q[i + 1] == 'u') {
            const int32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              AppendUTF8(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00)));
              i += 6;
              break;
            }
          }
          r = 0xFFFD;
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        AppendUTF8(out, static_cast<char32_t>(r));
        break;
      }
      default: out += e; break;  // '"', '\\', '/'
    }
  }
  return out;
}

size_t jsonStringLength(std::string_view s) {
  // Extra bytes each ASCII byte takes once escaped (the byte itself counted apart).
  struct Extra {
    unsigned char v[128];
    constexpr Extra() : v() {
      for (int c = 0; c < 0x20; c++) v[c] = 5;  // \u00XX
      v[static_cast<unsigned char>('\n')] = 1;
      v[static_cast<unsigned char>('\r')] = 1;
      v[static_cast<unsigned char>('\t')] = 1;
      v[static_cast<unsigned char>('\b')] = 1;
      v[static_cast<unsigned char>('\f')] = 1;
      v[static_cast<unsigned char>('"')] = 1;
      v[static_cast<unsigned char>('\\')] = 1;
      v[static_cast<unsigned char>('<')] = 5;
      v[static_cast<unsigned char>('>')] = 5;
      v[static_cast<unsigned char>('&')] = 5;
    }
  };
  static constexpr Extra kExtra;
  // The two added bytes are the quotes.
  size_t n = s.size() + 2;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      n += kExtra.v[c];
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t r = DecodeUTF8(s, i);
    // A real U+FFFD in the input spans three bytes, so only a one-byte decode marks an invalid
    // byte.
    if (r == 0xFFFD && i - start == 1) {
      n += 5;  // one bad byte becomes \ufffd
    } else if (r == 0x2028 || r == 0x2029) {
      n += 3;  // three bytes become six
    }
  }
  return n;
}

}  // namespace durev::executor
