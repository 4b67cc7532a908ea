/*
 * Serves JSON lists to tests, generating the body piece by piece instead of holding it all. Gen
 * makes a random JSON value that is fixed per seed. ListWriter buffers text and emits it in
 * chunk-sized writes, framed as HTTP chunks or sent raw under Content-Length, and it stops at a
 * byte cut or a failed write or pause. ServeList writes the head, taking the Content-Length from
 * ListBodyText of the uncut shape, then streams the body. ListBodyText runs the same writer into a
 * string.
 */
#include "support/bulklist/bulk_list_server.h"

#include <random>

namespace durev::testsupport {
namespace {

// The chunk size line in lowercase hex; for example, 26 gives "1a\r\n".
std::string hexChunk(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return buf;
}

struct Gen {
  std::mt19937_64 rng;
  bool badUTF8;
  uint64_t pick(uint64_t n) { return rng() % n; }

  std::string number() {
    static const char* forms[] = {"0",    "-0",    "1e3",     "1.0",
                                  "1E+2", "2E-7",  "-12.500", "123456789012345678901234567890",
                                  "0.1",  "1e400", "-0.0e-0", "42"};
    // One time in three, a random 64-bit value is shifted right by 0 to 59 bits, giving integers
    // of widely varying length and either sign.
    if (pick(3) == 0) return std::to_string(static_cast<int64_t>(rng()) >> pick(60));
    return forms[pick(std::size(forms))];
  }

  std::string string() {
    static const char* parts[] = {
        "abc",  "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t", "\\u00e9",      "\\u0041", "\\ud83d\\ude00", "\\ud800", "é",
        "日本", "😀",    " ",    "<&>", "\\u2028",         "\xe2\x80\xa8", "ação"};
    std::string s = "\"";
    for (uint64_t n = pick(6); n > 0; --n) s += parts[pick(std::size(parts))];
    // Only with badUTF8 set, about one string in four ends with two bytes that never occur in
    // UTF-8.
    if (badUTF8 && pick(4) == 0) s += "\xff\xfe";
    s += '"';
    return s;
  }

  std::string ws() {
    static const char* spaces[] = {"", "", " ", "\n", "\t", "\r\n  "};
    return spaces[pick(std::size(spaces))];
  }

  std::string value(int depth) {
    // Below depth 4 there are seven cases: four scalars, two for an object and one for a list.
    // From depth 4 on only the four scalars remain, which bounds the nesting.
    switch (pick(depth > 3 ? 4 : 7)) {
      case 0: return number();
      case 1: return string();
      case 2: return pick(2) ? "true" : "false";
      case 3: return "null";
      case 4:
      case 5: {
        std::string s = "{" + ws();
        for (uint64_t n = pick(4), k = 0; k < n; ++k) {
          if (k) s += "," + ws();
          s += string() + ws() + ":" + ws() + value(depth + 1) + ws();
        }
        return s + "}";
      }
      default: {
        std::string s = "[" + ws();
        for (uint64_t n = pick(4), k = 0; k < n; ++k) {
          if (k) s += ws() + "," + ws();
          s += value(depth + 1);
        }
        return s + ws() + "]";
      }
    }
  }
};

std::string elementOf(const ListShape& shape, size_t i) {
  return shape.element ? shape.element(i) : RandomElement(shape.seed, i);
}

// Writes the list piece by piece: generated as it goes.
class ListWriter {
 public:
  ListWriter(const ListShape& shape, ResponseWriter& w) : shape_(shape), w_(w) {}

  // False once the client went away or the cut was reached.
  bool put(std::string_view s) {
    // The cut counts body bytes sent plus those buffered, not the framing. With cutAt 10, 8 bytes
    // buffered and "abcd" to add, room is 2: "ab" is buffered and flushed and false is returned,
    // leaving exactly 10 body bytes.
    if (shape_.cutAt) {
      if (sent_ + pending_.size() >= *shape_.cutAt) return false;
      const size_t room = *shape_.cutAt - sent_ - pending_.size();
      if (s.size() > room) {
        pending_.append(s.substr(0, room));
        flush();
        return false;
      }
    }
    pending_.append(s);
    // Nothing is written until the buffer reaches chunk bytes, so small pieces are gathered into
    // larger writes.
    if (pending_.size() >= shape_.chunk) return flush();
    return true;
  }

  bool flush() {
    if (pending_.empty()) return true;
    std::string out = shape_.contentLength ? pending_ : hexChunk(pending_.size()) + pending_ + "\r\n";
    // sent_ advances before the write, so bytes of a failed write still count as sent.
    sent_ += pending_.size();
    pending_.clear();
    if (!w_.write(out)) return false;
    if (shape_.pause.count() > 0 && !w_.sleep(shape_.pause)) return false;
    return true;
  }

  void body() {
    bool more = put(shape_.before) && put("[");
    // With endless set, the loop ends only when a put fails, because the client is gone or the cut
    // was reached.
    for (size_t i = 0; more && (shape_.endless || i < shape_.count); ++i) {
      if (i > 0) more = put(shape_.spaced ? " ,\n " : ",");
      if (more && shape_.spaced) more = put("\t");
      if (more) more = put(elementOf(shape_, i));
    }
    // The closing bracket and the after text are written only for a finite list that was not
    // stopped early.
    if (more && !shape_.endless) more = put(shape_.spaced ? "\n]" : "]") && put(shape_.after);
    (void)more;
    flush();
  }

 private:
  const ListShape& shape_;
  ResponseWriter& w_;
  std::string pending_;
  size_t sent_ = 0;
};

}  // namespace

std::string RandomElement(uint64_t seed, size_t i, bool badUTF8) {
  // Seeding with seed * 1000003 + i gives each (seed, i) its own fixed stream, so ListElements can
  // regenerate what was served.
  Gen g{std::mt19937_64(seed * 1000003 + i), badUTF8};
  return g.value(0);
}

std::string SmallObject(size_t i) {
  return "{\"id\":" + std::to_string(i) + ",\"nome\":\"cliente " + std::to_string(i % 977) +
         "\",\"ativo\":" + (i % 3 ? "true" : "false") + ",\"saldo\":" + std::to_string(i % 10007) + ".25}";
}

std::vector<std::string> ListElements(const ListShape& shape) {
  std::vector<std::string> out;
  out.reserve(shape.count);
  for (size_t i = 0; i < shape.count; ++i) out.push_back(elementOf(shape, i));
  return out;
}

std::string ListBodyText(const ListShape& shape) {
  struct Collect : ResponseWriter {
    std::string text;
    void reply(const HttpReply&) override {}
    bool write(std::string_view b) override {
      text.append(b);
      return true;
    }
    bool sleep(std::chrono::milliseconds) override { return true; }
    void close() override {}
  } c;
  // The copy drops chunk framing, pauses and endlessness, so the text is the plain finite body.
  ListShape s = shape;
  s.contentLength = true;
  s.pause = std::chrono::milliseconds(0);
  s.endless = false;
  ListWriter(s, c).body();
  return c.text;
}

Handler ServeList(ListShape shape) {
  return [shape](const HttpRequest&, ResponseWriter& w) {
    if (shape.firstByteDelay.count() > 0 && !w.sleep(shape.firstByteDelay)) return;
    std::string head = "HTTP/1.1 " + std::to_string(shape.status) + " X\r\n";
    for (const auto& [k, v] : shape.headers) head += k + ": " + v + "\r\n";
    if (shape.contentLength) {
      ListShape full = shape;  // the length announced is the whole body's, also when it is cut
      full.cutAt.reset();
      head += "Content-Length: " + std::to_string(ListBodyText(full).size()) + "\r\n";
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
    head += "Connection: close\r\n\r\n";
    w.close();
    if (!w.write(head)) return;
    ListWriter(shape, w).body();
    if (shape.cutAbruptly) return;  // the connection closes with the body unfinished
    // A chunked body that was cut but not cut abruptly still gets the zero-size final chunk, so it
    // ends cleanly, only short.
    if (!shape.contentLength) (void)w.write("0\r\n\r\n");
  };
}

}  // namespace durev::testsupport
