#include "base/strings.h"

#include <unicode/uchar.h>

namespace durev {

// Bytes below 0x80 are their own code point and take one step.
char32_t DecodeUTF8(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    i++;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // The lead byte gives the length and the start of cp; e.g. F0 9F 98 80 has len 4 and builds cp
  // up to 0x1F600.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    i++;
    return 0xFFFD;
  }
  // A truncated sequence advances one byte only, so a loop calling this until the end always makes
  // progress.
  if (i + len > s.size()) {
    i++;
    return 0xFFFD;
  }
  for (int k = 1; k < len; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // An overlong form such as C0 80 decodes to 0, below min 0x80, and yields U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void AppendUTF8(std::string& out, char32_t r) {
  // Out-of-range values and surrogates are written as U+FFFD; the branch then picks 1 to 4 bytes
  // by the code point's size.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::u32string ToUTF32(std::string_view s) {
  std::u32string out;
  // Never more code points than bytes.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out += DecodeUTF8(s, i);
  return out;
}

std::string ToUTF8(std::u32string_view s) {
  std::string out;
  // At least one byte per code point.
  out.reserve(s.size());
  for (char32_t r : s) AppendUTF8(out, r);
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Go's unicode.IsPrint: general categories L, M, N, P and S, plus the ASCII
// space. Format characters, other spaces, separators, controls, private use
// and unassigned code points are escaped.
bool printable(char32_t r) {
  // In ASCII only 0x20 to 0x7E print; 0x7F falls through to ICU, which classes it as a control.
  if (r < 0x7F) return r >= 0x20;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

// q chooses which quote is escaped, so Quote leaves ' as is and QuoteRune leaves " as is.
void escapeRune(std::string& out, char32_t r, char q) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (r == static_cast<char32_t>(q)) {
    out += '\\';
    out += q;
    return;
  }
  if (printable(r)) {
    AppendUTF8(out, r);
    return;
  }
  if (r < 0x80 && r < ' ') {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
  } else {
    out += "\\U";
    for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t r = DecodeUTF8(s, i);
    // A one-byte step that returns U+FFFD marks an invalid byte; a real U+FFFD in the text takes
    // three bytes and is written as itself.
    if (r == 0xFFFD && i - start == 1) {
      auto b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    if (r == 0x7F) {
      out += "\\x7f";
      continue;
    }
    escapeRune(out, r, '"');
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // Invalid code points become U+FFFD, which is printable and so written literally.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  if (r == 0x7F)
    out += "\\x7f";
  else
    escapeRune(out, r, '\'');
  out += '\'';
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Only A to Z are folded; other bytes, non-ASCII included, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpaceASCII(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// substr clamps its length, so an s shorter than prefix compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The result always has at least one element: "" gives {""}, and "a,,b" split on "," gives "a",
// "", "b".
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t n = s.find(sep, pos);
    if (n == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, n - pos));
    pos = n + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // A negative number may reach a magnitude of 2^63 so that INT64_MIN parses.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks v*10+d <= limit before computing it; at the positive limit v=922337203685477580
    // accepts d=7 and rejects d=8.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 2^63 cannot be negated as an int64, so INT64_MIN is returned directly.
  if (neg) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two lower-case digits per byte, high nibble first.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace durev
