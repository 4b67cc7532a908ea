#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace durev {

// Writes JSON in the exact form the gateway and the agent's files expect:
// keys in the order the caller gives, strings escaped like Go's encoder
// (\u003c \u003e \u0026, \u2028 \u2029, invalid UTF-8 as \ufffd), raw JSON
// copied as is. With an indent, the layout is that of Go's MarshalIndent
// with "" prefix ("{}" and "[]" for empty containers).
class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);

  void string(std::string_view s);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void boolean(bool v);
  void null();
  // Shortest text that reads back to the same double; 'e' form outside
  // [1e-6, 1e21) like Go. NaN and infinities are not JSON: written as null.
  void number(double v);
  // An already encoded JSON value, copied as is.
  void raw(std::string_view json);

  // Shorthands for "key": value.
  void field(std::string_view k, std::string_view v) { key(k), string(v); }
  void field(std::string_view k, const char* v) { key(k), string(v); }
  void field(std::string_view k, int64_t v) { key(k), integer(v); }
  void field(std::string_view k, int v) { key(k), integer(v); }
  void field(std::string_view k, bool v) { key(k), boolean(v); }
  void fieldOmitEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) field(k, v);
  }
  void fieldOmitEmpty(std::string_view k, int64_t v) {
    if (v != 0) field(k, v);
  }
  void fieldOmitEmpty(std::string_view k, bool v) {
    if (v) field(k, v);
  }
  // A map of text to text with keys in byte order.
  void stringMap(const std::map<std::string, std::string>& m);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(size_t n) { out_.reserve(n); }
  void clear() {
    out_.clear();
    stack_.clear();
    afterKey_ = false;
  }

  // Appends s as a JSON string (with quotes) to out.
  static void appendString(std::string& out, std::string_view s);

 private:
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline(size_t depth);

  std::string out_;
  struct Level {
    size_t count = 0;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  int indent_;
};

}  // namespace durev
