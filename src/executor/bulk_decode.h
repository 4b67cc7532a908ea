#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace durev::executor {

// The body ended before the JSON did: inside a value (unexpected end) or
// before any value at all (plain end).
extern const durev::Error ErrJSONUnexpectedEOF;
extern const durev::Error ErrJSONEOF;

// A byte that JSON does not allow where it stands.
struct JSONSyntaxError final : ErrorNode {
  JSONSyntaxError(std::string msg, size_t offset) : Msg(std::move(msg)), Offset(offset) {}
  std::string text() const override;
  std::string Msg;
  size_t Offset;  // in the body
};

// The elements of a list, each kept as the exact text it had in the body,
// stored one after the other, joined by "," and nothing else, in a single
// buffer. Where every sixteenth element starts is remembered; the others are
// found from there.
class BulkItems {
 public:
  BulkItems() = default;
  ~BulkItems();
  BulkItems(BulkItems&& o) noexcept;
  BulkItems& operator=(BulkItems&& o) noexcept;
  BulkItems(const BulkItems&) = delete;
  BulkItems& operator=(const BulkItems&) = delete;

  size_t size() const { return count_; }
  // Elements [from, to) joined by ","; empty when from >= to.
  std::string_view slice(size_t from, size_t to) const;
  // The text of one element.
  std::string_view at(size_t i) const;
  // Bytes held (the joined text and the marks).
  size_t memory() const { return len_ + marks_.capacity() * sizeof(uint32_t); }

  static constexpr size_t kStride = 16;

 private:
  friend class ListDecoder;
  // Where element i starts.
  size_t start(size_t i) const;
  // Just after element i (before its "," or at the end).
  size_t endAfter(size_t pos) const;

  char* buf_ = nullptr;         // the allocation
  const char* text_ = nullptr;  // the joined elements, inside it
  size_t len_ = 0;
  size_t count_ = 0;
  std::vector<uint32_t> marks_;
};

// Decodes a JSON body as it arrives, without building any tree: enters the
// members named by the path (segments split at "."), requires a list there
// and keeps its elements' text. The body goes into one buffer allocated for
// the largest body accepted (memory is only used as bytes arrive), and the
// elements are moved to its start as they complete, so the result costs no
// more than the body. Stops at the list's closing "]": what follows is never
// looked at.
class ListDecoder {
 public:
  ListDecoder(std::string_view path, size_t maxBody);
  ~ListDecoder();
  ListDecoder(const ListDecoder&) = delete;
  ListDecoder& operator=(const ListDecoder&) = delete;

  // Takes the next piece of the body (never more than maxBody in all).
  // Returns false once the list is complete or the body is refused.
  bool feed(std::string_view piece);
  // The body ended: decodes what is left.
  void finish();

  bool complete() const { return state_ == State::Done; }
  const durev::Error& error() const { return err_; }
  size_t received() const { return size_; }
  // The elements, once complete().
  BulkItems take();

 private:
  enum class State : uint8_t {
    Object,
    Member,
    MemberNext,
    Colon,
    Value,
    List,
    ItemFirst,
    Item,
    ItemNext,
    Done,
    Failed
  };
  enum class Scan : uint8_t { Ok, More, Eof, Bad };

  void run(bool eof);
  Scan enterKey(bool eof);
  Scan decodeItems(bool eof);
  Scan skipWS(bool eof);
  Scan scanValue(size_t& pos, bool eof, int depth);
  Scan scanString(size_t& pos, bool eof);
  Scan scanNumber(size_t& pos, bool eof, bool top);
  Scan scanLiteral(size_t& pos, bool eof);
  void fail(Scan s, std::string_view context);
  void failAt(size_t pos, std::string_view msg, std::string_view context);
  std::string wrapText(std::string_view context) const;
  void pathError(bool list);
  std::string_view contextOf() const;

  std::vector<std::string> segments_;
  std::string path_;
  size_t seg_ = 0;
  bool matched_ = false;
  bool afterComma_ = false;
  bool plainEOF_ = false;

  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
  size_t pos_ = 0;      // next byte to decode
  size_t retryAt_ = 0;  // an unfinished token is tried again once size_ reaches this
  size_t badAt_ = 0;    // where a scan found a byte it refuses
  std::string badMsg_;
  size_t w0_ = 0;  // start of the kept elements
  size_t w_ = 0;   // end of the kept elements
  size_t count_ = 0;
  std::vector<uint32_t> marks_;
  std::vector<char> stack_;
  State state_ = State::Object;
  durev::Error err_;
};

// Whether the bytes of a JSON string body (keys) equal key once unescaped,
// as a JSON decoder reads them (bad escapes and bad UTF-8 read as U+FFFD).
std::string unquoteJSON(std::string_view quoted);

// Length of s once written as a JSON string by the wire encoder (quotes,
// escapes, \u003c \u003e \u0026, U+2028/U+2029, bad UTF-8 as \ufffd).
size_t jsonStringLength(std::string_view s);

}  // namespace durev::executor
