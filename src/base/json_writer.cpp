/*
 * Builds JSON text in out_ one call at a time. stack_ holds one Level per open object or array,
 * counting the values written so far. beforeValue uses that count to place commas and, when
 * indent_ is set, line breaks. afterKey_ marks the value that follows key(), which takes no
 * separator of its own. appendString scans the bytes against kTable, copies plain runs whole and
 * writes an escape in place of each flagged byte or sequence. Callers must pair each begin with
 * its end and follow each key with exactly one value.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace durev {
namespace {

const char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: needs an escape or a closer look (controls, '"', '\\',
// '<', '>', '&', and every non-ASCII lead byte).
struct Table {
  // One flag per byte value, indexed by the byte read as unsigned.
  unsigned char v[256];
  constexpr Table() : v() {
    for (int c = 0; c < 0x20; c++) v[c] = 1;
    v[static_cast<unsigned char>('"')] = 1;
    v[static_cast<unsigned char>('\\')] = 1;
    v[static_cast<unsigned char>('<')] = 1;
    v[static_cast<unsigned char>('>')] = 1;
    v[static_cast<unsigned char>('&')] = 1;
    for (int c = 0x80; c < 0x100; c++) v[c] = 1;
  }
};
constexpr Table kTable;

// Length of a valid UTF-8 sequence at p (0 when invalid).
size_t utf8Len(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  // The lead byte's high bits choose the length and the lowest code point that length may encode;
  // e.g. 0xE2 gives len 3 and cp starting at 0x02.
  unsigned char b0 = p[0];
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < len) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void JsonWriter::appendString(std::string& out, std::string_view s) {
  // Two extra bytes for the quotes; escapes may still grow the string past this.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  // run marks the first byte not yet copied; unflagged bytes only advance p, so plain text is
  // appended in a single piece.
  auto* run = p;
  while (p < end) {
    if (!kTable.v[*p]) {
      p++;
      continue;
    }
    unsigned char c = *p;
    if (c >= 0x80) {
      char32_t cp;
      size_t len = utf8Len(p, end, cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        p += len;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      if (len == 0) {
        out += "\\ufffd";
        p++;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        p += len;
      }
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    p++;
    run = p;
  }
  // Flushes the run left after the last escape, or the whole text if nothing was escaped.
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out += '"';
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& lv = stack_.back();
  // count is compared before it is incremented, so only the second and later values get a comma.
  if (lv.count++ > 0) out_ += ',';
  if (indent_) newline(stack_.size());
}

void JsonWriter::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_ += ':';
  if (indent_) out_ += ' ';
  afterKey_ = true;
}

void JsonWriter::open(char c) {
  beforeValue();
  out_ += c;
  stack_.push_back({});
}

void JsonWriter::close(char c) {
  bool had = !stack_.empty() && stack_.back().count > 0;
  stack_.pop_back();
  // had is false for an empty container, so it closes on the same line as "{}" or "[]"; otherwise
  // the closer goes on a new line at the parent's depth.
  if (indent_ && had) newline(stack_.size());
  out_ += c;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void JsonWriter::integer(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::uinteger(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  char buf[40];
  double a = std::fabs(v);
  // Zero is excluded from the range test, so it prints in fixed form as "0" rather than in
  // scientific form.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  // "1e-07" -> "1e-7", as Go writes it.
  auto e = t.find('e');
  // Drops the leading zero of a two-digit exponent: "1e-07" has e=1 and t[3]='0', so it becomes
  // "1e-" + "7"; "1e+21" is kept as it is.
  if (e != std::string_view::npos && e + 3 < t.size() + 1 && t.size() - e == 4 && t[e + 2] == '0') {
    out_.append(t.substr(0, e + 2));
    out_.append(t.substr(e + 3));
  } else {
    out_.append(t);
  }
}

// The text is not checked; the caller must pass one complete JSON value.
void JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

void JsonWriter::stringMap(const std::map<std::string, std::string>& m) {
  beginObject();
  // std::map iteration order gives the keys in byte order.
  for (const auto& [k, v] : m) field(k, v);
  endObject();
}

}  // namespace durev
