/*
 * Turns the values a database client returns into the JSON text of each result cell, and names
 * each column's kind from the type name the client reports. planColumns classifies every column
 * once into a ColPlan (kind, decimal scale, GUID flag). encodeRow then runs writeColumn on each
 * cell: an in-place fast path (writeDirect) is tried first, and the general path goes through a
 * JsonWriter and encodeAny. encodeAny has two overloads: scanned strings of text and decimal
 * columns go to the string one, and native values to the variant one, which dispatches first by
 * kind and then by the type it holds. Shared helpers print time layouts, floats in Go's styles,
 * Base64, GUIDs and Windows-1252 text re-read as UTF-8.
 */
#include "sql/values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/strings.h"
#include "base/utf8.h"

namespace durev::sql {
namespace {

constexpr int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1

// Lets std::visit take a set of lambdas as one visitor; in each use below, the generic auto lambda
// catches the alternatives not named.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The four kinds whose cells print as time layouts; writeDirect and FormatTemporal use it to
// decide whether clockOf applies.
bool isTemporalKind(Kind k) {
  return k == Kind::kDate || k == Kind::kTime || k == Kind::kDateTime || k == Kind::kDateTimeOffset;
}

// ---- integers ----

void appendInt(std::string& out, int64_t v) {
  // 24 chars hold any int64, sign included (at most 20).
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string intText(int64_t v) {
  std::string s;
  appendInt(s, v);
  return s;
}

// A uint64 has at most 20 digits, so 24 chars suffice.
std::string uintText(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Safe integers as numbers, the rest as strings so no digit is lost.
void safeInteger(JsonWriter& w, int64_t v) {
  if (v >= -kMaxSafe && v <= kMaxSafe) {
    w.integer(v);
  } else {
    // Two quotes plus up to 20 chars fit in 26; to_chars stops one short of the end to leave room
    // for the closing quote, so 2^53 comes out as the string "9007199254740992".
    char buf[26];
    buf[0] = '"';
    auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, v);
    *r.ptr++ = '"';
    w.raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
}

void safeUnsigned(JsonWriter& w, uint64_t v) {
  // Same bound as safeInteger; larger unsigned values go out as a quoted decimal string.
  if (v <= static_cast<uint64_t>(kMaxSafe)) {
    w.uinteger(v);
  } else {
    w.string(uintText(v));
  }
}

// ---- floats ----

std::string nonFiniteText(double v) {
  // These spellings serve both the text of non-finite floats and the message of unsupportedFloat.
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Fixed-point with the shortest digits that read back to the same value.
std::string fixedShortest(double v, int bits) {
  if (!std::isfinite(v)) return nonFiniteText(v);
  // 400 bytes cover the widest fixed output: the largest double needs 309 integer digits, and the
  // smallest subnormal prints as 0. followed by 323 zeros and a 5.
  char buf[400];
  // With bits 32 the value is narrowed first, so the shortest digits are those of the float: 0.1f
  // gives 0.1, not 0.10000000149011612.
  std::to_chars_result r = bits == 32
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
                               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A plain decimal text: sign, digits, point, exponent; for Go's float syntax.
// Returns false on anything else. exp10 gets the power of ten of the first
// significant digit (to tell an overflow from an underflow).
bool scanDecimalSyntax(std::string_view s, long long& exp10) {
  size_t i = 0;
  size_t n = s.size();
  long long firstSig = 0;
  bool sawSig = false;
  long long intDigits = 0;
  bool digits = false;
  // Integer digits; firstSig records the position of the first non-zero digit, counted from the
  // start of the digit run.
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    if (!sawSig && s[i] != '0') {
      sawSig = true;
      firstSig = intDigits;
    }
    intDigits++;
    digits = true;
    i++;
  }
  long long pos = intDigits;  // digits seen before the point
  long long frac = 0;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      if (!sawSig && s[i] != '0') {
        sawSig = true;
        firstSig = intDigits + frac;
      }
      frac++;
      digits = true;
      i++;
    }
  }
  // An empty text, or a point with no digit on either side, is bad syntax.
  if (!digits) return false;
  long long e = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // An e or exponent sign with nothing after it fails, and a non-digit after it fails at the end
    // check.
    if (i >= n) return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      // Accumulation stops at 100000, so a long exponent cannot overflow; it stays below a
      // million, far beyond the double range.
      if (e < 100000) e = e * 10 + (s[i] - '0');
      i++;
    }
    if (neg) e = -e;
  }
  if (i != n) return false;
  // pos - firstSig - 1 is the power of ten of the first significant digit. For 0.00123e5, pos is 1
  // and firstSig is 3, so exp10 = 1 - 3 - 1 + 5 = 2 (the value is 123). An all-zero text gets -1.
  exp10 = sawSig ? pos - firstSig - 1 + e : -1;
  return true;
}

// Go's strconv.ParseFloat(s, 64): nullopt on bad syntax and on overflow;
// an underflow reads as zero.
std::optional<double> parseGoFloat(std::string_view s) {
  // The empty text is bad syntax.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  bool sign = false;
  std::string_view rest = s;
  if (rest[0] == '+' || rest[0] == '-') {
    neg = rest[0] == '-';
    sign = true;
    rest.remove_prefix(1);
  }
  // Infinity spellings are matched case-insensitively, with or without a sign; NaN is accepted
  // only without a sign.
  if (EqualFoldASCII(rest, "inf") || EqualFoldASCII(rest, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (!sign && EqualFoldASCII(rest, "nan")) return std::nan("");
  double v = 0;
  // Hex form: the text after 0x needs at least one hex digit, at most one point and a p exponent,
  // so 0x1p4 reads 16 and 0x1 fails.
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    std::string_view h = rest.substr(2);
    size_t p = h.find_first_of("pP");
    if (p == std::string_view::npos) return std::nullopt;  // Go wants the exponent
    bool any = false;
    bool point = false;
    for (size_t k = 0; k < p; k++) {
      char c = h[k];
      if (c == '.' && !point) {
        point = true;
      } else if (std::isxdigit(static_cast<unsigned char>(c))) {
        any = true;
      } else {
        return std::nullopt;
      }
    }
    if (!any) return std::nullopt;
    // from_chars in hex format takes no 0x prefix, which is why it gets the text after it; the
    // whole text, exponent included, must be consumed.
    auto r = std::from_chars(h.data(), h.data() + h.size(), v, std::chars_format::hex);
    if (r.ptr != h.data() + h.size()) return std::nullopt;
    // out_of_range stands for both overflow and underflow here; a negative binary exponent is
    // taken as underflow and reads as a zero that keeps the sign.
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is an error; underflow is zero.
      std::string_view ex = h.substr(p + 1);
      if (!ex.empty() && ex[0] == '-') return neg ? -0.0 : 0.0;
      return std::nullopt;
    }
    if (r.ec != std::errc()) return std::nullopt;
    return neg ? -v : v;
  }
  long long exp10 = 0;
  // The syntax is checked first so that from_chars accepts nothing beyond it, and exp10 is kept to
  // classify an out-of-range result.
  if (!scanDecimalSyntax(rest, exp10)) return std::nullopt;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // A first significant digit below the units place means underflow: 1e-400 (exp10 -400) reads
    // as zero, while 1e400 gives nullopt.
    if (exp10 < 0) return neg ? -0.0 : 0.0;
    return std::nullopt;
  }
  // rest has no sign, since from_chars takes no leading '+'; the sign is put back from neg.
  if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) return std::nullopt;
  return neg ? -v : v;
}

// ---- text ----

// Windows-1252 0x80..0x9F; 0 marks the five bytes the code page leaves
// undefined. 0xA0..0xFF are the same code points in Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Bytes below 0x80 are copied; 0x80 to 0x9F go through the table and 0xA0 to 0xFF are their own
// code point, each appended as UTF-8; a table entry of 0 becomes U+FFFD.
std::string fromCp1252(std::string_view bytes) {
  std::string out;
  // High bytes grow to two or three bytes, so half again as much room is a guess that suits
  // mostly-ASCII text.
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
      continue;
    }
    char32_t cp = b >= 0xA0 ? char32_t{b} : char32_t{kCp1252High[b - 0x80]};
    if (cp == 0) cp = 0xFFFD;
    AppendUTF8(out, cp);
  }
  return out;
}

// A JSON string of the text, re-read as Windows-1252 when it is no UTF-8.
void textString(JsonWriter& w, std::string_view bytes) {
  if (ValidUTF8(bytes)) {
    w.string(bytes);
  } else {
    w.string(fromCp1252(bytes));
  }
}

// ---- time ----

// A time value reduced to its fields; offset absent for zone-less values.
struct Clock {
  Date date;
  int32_t hour = 0, minute = 0, second = 0, nanosecond = 0;
  std::optional<int32_t> offset;
};

// Only the four time types yield a Clock; nullopt tells callers the value is no time value and
// must print another way. A Date alone sits at midnight with no offset.
std::optional<Clock> clockOf(const NativeValue& v) {
  return std::visit(Overloaded{
                        [](const Date& d) -> std::optional<Clock> { return Clock{d, 0, 0, 0, 0, std::nullopt}; },
                        [](const TimeOfDay& t) -> std::optional<Clock> {
                          // A time of day alone sits on the first day of year 1, as the
                          // usual client time values do.
                          return Clock{Date{}, t.hour, t.minute, t.second, t.nanosecond, t.offsetMinutes};
                        },
                        [](const DateTime& t) -> std::optional<Clock> {
                          return Clock{t.date, t.hour, t.minute, t.second, t.nanosecond, std::nullopt};
                        },
                        [](const DateTimeOffset& t) -> std::optional<Clock> {
                          return Clock{t.date, t.hour, t.minute, t.second, t.nanosecond, t.offsetMinutes};
                        },
                        [](const auto&) -> std::optional<Clock> { return std::nullopt; },
                    },
                    v);
}

// Layouts are written into a small buffer first: cells are many and short.
struct Buf {
  char data[128];  // room for every field at its widest
  size_t len = 0;
  void put(char c) { data[len++] = c; }
  // At least `width` digits (fields beyond their usual range keep all of
  // theirs); a negative value gets its sign first.
  void num(int64_t v, int width) {
    // Fast path for the usual two-digit fields 0..99.
    if (v >= 0 && v < 100 && width == 2) {
      data[len++] = static_cast<char>('0' + v / 10);
      data[len++] = static_cast<char>('0' + v % 10);
      return;
    }
    // A negative value prints its sign and then the padded magnitude, so year -5 at width 4 prints
    // -0005.
    if (v < 0) {
      put('-');
      v = v == INT64_MIN ? INT64_MAX : -v;
    }
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    auto n = static_cast<int>(r.ptr - tmp);
    // Zeros pad up to width; a wider value keeps all its digits, so year 12345 prints in full.
    for (int k = n; k < width; k++) put('0');
    std::memcpy(data + len, tmp, static_cast<size_t>(n));
    len += static_cast<size_t>(n);
  }
};

// The default Date{} prints 0001-01-01.
void putDate(Buf& out, const Date& d) {
  out.num(d.year, 4);
  out.put('-');
  out.num(d.month, 2);
  out.put('-');
  out.num(d.day, 2);
}

void putTime(Buf& out, const Clock& c) {
  out.num(c.hour, 2);
  out.put(':');
  out.num(c.minute, 2);
  out.put(':');
  out.num(c.second, 2);
  int32_t ns = c.nanosecond;
  // The fraction appears only for 1..999999999 ns, as nine digits with trailing zeros cut:
  // 500000000 prints .5 and 1500 prints .0000015.
  if (ns > 0 && ns < 1000000000) {
    char digits[9];
    for (int k = 8; k >= 0; k--) {
      digits[k] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') n--;
    out.put('.');
    std::memcpy(out.data + out.len, digits, static_cast<size_t>(n));
    out.len += static_cast<size_t>(n);
  }
}

// An absent or zero offset prints Z; otherwise the sign is followed by hours:minutes of the
// magnitude, so -330 prints -05:30. The value is widened before negation.
void putZone(Buf& out, std::optional<int32_t> offset) {
  int32_t off = offset.value_or(0);
  if (off == 0) {
    out.put('Z');
    return;
  }
  out.put(off < 0 ? '-' : '+');
  int64_t a = off < 0 ? -static_cast<int64_t>(off) : off;
  out.num(a / 60, 2);
  out.put(':');
  out.num(a % 60, 2);
}

// The time kind prints the time alone, without date or zone even when an offset is present; only
// datetimeoffset adds the zone; the datetime kind and any other kind get the zone-less date-time.
void putLayout(Buf& out, Kind kind, const Clock& c) {
  switch (kind) {
    case Kind::kDate: putDate(out, c.date); break;
    case Kind::kTime: putTime(out, c); break;
    case Kind::kDateTimeOffset:
      putDate(out, c.date);
      out.put('T');
      putTime(out, c);
      putZone(out, c.offset);
      break;
    default:  // "datetime"
      putDate(out, c.date);
      out.put('T');
      putTime(out, c);
      break;
  }
}

// Builds the layout in a stack Buf and appends it to out once.
void putLayout(std::string& out, Kind kind, const Clock& c) {
  Buf b;
  putLayout(b, kind, c);
  out.append(b.data, b.len);
}

// Time layouts hold only ASCII digits and punctuation: no escaping needed.
void temporalString(JsonWriter& w, Kind kind, const Clock& c) {
  std::string s;
  s.reserve(40);
  s += '"';
  putLayout(s, kind, c);
  s += '"';
  w.raw(s);
}

// Always the offset layout, so zone-less values end in Z, and a time of day alone prints on
// 0001-01-01.
std::string rfc3339(const Clock& c) {
  std::string s;
  putLayout(s, Kind::kDateTimeOffset, c);
  return s;
}

// ---- GUID ----

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Needs 16 bytes, which encodeUUID checks. The first four bytes print reversed, the next two pairs
// swapped and the last eight in order, as upper-case hex with dashes inside quotes: 38 chars.
std::string guidText(std::string_view b) {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  char s[38];
  size_t n = 0;
  s[n++] = '"';
  for (int k = 0; k < 16; k++) {
    if (k == 4 || k == 6 || k == 8 || k == 10) s[n++] = '-';
    auto c = static_cast<unsigned char>(b[static_cast<size_t>(kOrder[k])]);
    s[n++] = kUpperHex[c >> 4];
    s[n++] = kUpperHex[c & 0xF];
  }
  s[n++] = '"';
  return std::string(s, n);
}

// The bytes in standard Base64 with padding, as a JSON string appended to
// out (one allocation: rows carry many binary cells).
void appendBase64String(std::string& out, std::string_view bytes) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t start = out.size();
  // Four chars per started group of three bytes plus two quotes, so 5 bytes need 8 + 2 = 10; the
  // closing quote fills the last slot.
  out.resize(start + (bytes.size() + 2) / 3 * 4 + 2);
  char* o = out.data() + start;
  *o++ = '"';
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t k = 0;
  for (; k + 3 <= n; k += 3) {
    uint32_t v = uint32_t{p[k]} << 16 | uint32_t{p[k + 1]} << 8 | p[k + 2];
    *o++ = kAlpha[v >> 18];
    *o++ = kAlpha[(v >> 12) & 63];
    *o++ = kAlpha[(v >> 6) & 63];
    *o++ = kAlpha[v & 63];
  }
  // One or two leftover bytes make a last group padded with '=' to four chars.
  if (n - k == 1) {
    uint32_t v = uint32_t{p[k]} << 16;
    *o++ = kAlpha[v >> 18];
    *o++ = kAlpha[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - k == 2) {
    uint32_t v = uint32_t{p[k]} << 16 | uint32_t{p[k + 1]} << 8;
    *o++ = kAlpha[v >> 18];
    *o++ = kAlpha[(v >> 12) & 63];
    *o++ = kAlpha[(v >> 6) & 63];
    *o++ = '=';
  }
  *o = '"';
}

void base64String(JsonWriter& w, std::string_view bytes) {
  std::string s;
  appendBase64String(s, bytes);
  w.raw(s);
}

Error unsupportedFloat(double v) { return Error::New("json: unsupported value: " + nonFiniteText(v)); }

// Engine names are compared case-insensitively.
bool isType(std::string_view engine, std::string_view want) { return EqualFoldASCII(engine, want); }

}  // namespace

// ---------------------------------------------------------------------------
// Kinds

std::string_view KindName(Kind k) {
  // A value outside the enum falls through to other.
  switch (k) {
    case Kind::kText: return "text";
    case Kind::kBinary: return "binary";
    case Kind::kInteger: return "integer";
    case Kind::kDecimal: return "decimal";
    case Kind::kFloat: return "float";
    case Kind::kBoolean: return "boolean";
    case Kind::kDate: return "date";
    case Kind::kTime: return "time";
    case Kind::kDateTime: return "datetime";
    case Kind::kDateTimeOffset: return "datetimeoffset";
    case Kind::kOther: return "other";
  }
  return "other";
}

// True when any part occurs as a substring.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

namespace {
// |scale| without overflow.
uint64_t absScale(int64_t s) {
  // For INT64_MIN this gives 2^63 as unsigned.
  return s < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
}
}  // namespace

// t is already trimmed and upper-cased. BOOLEAN-like names come first, and INT128 is tested before
// the general INT test. Any name containing INT with a scale of 1..38 is decimal, so INT64 with
// scale -2 is decimal and INT64 with scale 0 is integer.
std::optional<Kind> numericKind(std::string_view t, const ColumnDesc& col) {
  if (t == "BIT" || t == "BOOLEAN" || t == "BOOL") return Kind::kBoolean;
  if (HasPrefix(t, "INT128")) return Kind::kDecimal;
  if (containsAny(t, {"INT"})) {
    if (col.hasPrecisionScale()) {
      uint64_t s = absScale(*col.scale);
      if (s >= 1 && s <= 38) return Kind::kDecimal;
    }
    // INTERVAL and POINT contain INT but are not integers; they fall through to the later rules.
    if (!containsAny(t, {"INTERVAL", "POINT"})) return Kind::kInteger;
  }
  // NUMBER is integer only with scale 0 and precision 1..18: NUMBER(10,0) is integer, while
  // NUMBER(20,0) or a NUMBER without precision and scale is decimal.
  if (t == "NUMBER") {
    if (col.hasPrecisionScale() && *col.scale == 0 && *col.precision >= 1 && *col.precision <= 18) {
      return Kind::kInteger;
    }
    return Kind::kDecimal;
  }
  if (containsAny(t, {"DECIMAL", "NUMERIC", "MONEY"}) || t == "DECFLOAT") return Kind::kDecimal;
  if (containsAny(t, {"FLOAT", "DOUBLE"}) || t == "REAL" || t == "IBFLOAT" || t == "IBDOUBLE") return Kind::kFloat;
  return std::nullopt;
}

std::optional<Kind> temporalKind(std::string_view engine, std::string_view t) {
  // TIME WITH TIME ZONE maps to time; TIMESTAMP WITH TIME ZONE, DATETIMEOFFSET and any name
  // containing TZ map to datetimeoffset.
  if (containsAny(t, {"WITH TIME ZONE", "TZ"}) || t == "DATETIMEOFFSET") {
    if (HasPrefix(t, "TIME") && !HasPrefix(t, "TIMESTAMP")) return Kind::kTime;
    return Kind::kDateTimeOffset;
  }
  // An Oracle DATE holds a time of day as well, so it is datetime there; on other engines it is
  // date.
  if (t == "DATE") return isType(engine, "oracle") ? Kind::kDateTime : Kind::kDate;
  if (t == "TIME") return Kind::kTime;
  if (HasPrefix(t, "DATETIME") || HasPrefix(t, "TIMESTAMP") || t == "SMALLDATETIME") return Kind::kDateTime;
  return std::nullopt;
}

// Tries the numeric, temporal, binary and text rules in that order, and the first match wins; a
// blank or unmatched name is other. For example, " nvarchar" becomes NVARCHAR, which is text.
Kind columnKind(std::string_view engine, const ColumnDesc& col) {
  std::string t = ToUpperASCII(TrimSpaceASCII(col.typeName));
  if (t.empty()) return Kind::kOther;
  if (auto k = numericKind(t, col)) return *k;
  if (auto k = temporalKind(engine, t)) return *k;
  if (containsAny(t, {"BINARY"}) || t == "IMAGE" || t == "BLOB" || t == "RAW" || t == "LONG RAW" ||
      t == "OCIBLOBLOCATOR" || t == "BFILE") {
    return Kind::kBinary;
  }
  if (containsAny(t, {"CHAR", "TEXT", "CLOB"}) || t == "LONG" || t == "XML" || t == "VARYING" || t == "STRING" ||
      t == "OCICLOBLOCATOR" || t == "UNIQUEIDENTIFIER") {
    return Kind::kText;
  }
  return Kind::kOther;
}

// One ColPlan and one contract column per input column, in order; the contract column carries the
// kind name and the type name untouched.
PlannedColumns planColumns(std::string_view engine, const std::vector<ColumnDesc>& cols) {
  PlannedColumns out;
  out.columns.reserve(cols.size());
  out.plans.reserve(cols.size());
  for (const auto& c : cols) {
    ColPlan p;
    p.kind = columnKind(engine, c);
    if (p.kind == Kind::kDecimal && c.hasPrecisionScale()) {
      uint64_t s = absScale(*c.scale);
      // Decimal columns keep |scale| for padding, and a scale over 38 gives 0, which means no
      // padding.
      p.scale = s > 38 ? 0 : static_cast<int>(s);
    }
    // Only SQL Server UNIQUEIDENTIFIER columns are flagged; their kind stays text.
    p.uuid = isType(engine, "sqlserver") && EqualFoldASCII(TrimSpaceASCII(c.typeName), "UNIQUEIDENTIFIER");
    out.columns.push_back(contract::Column{c.name, std::string(KindName(p.kind)), c.typeName});
    out.plans.push_back(p);
  }
  return out;
}

// GUID columns keep their native bytes so that encodeUUID can format them.
bool ScansAsString(const ColPlan& plan) {
  return !plan.uuid && (plan.kind == Kind::kText || plan.kind == Kind::kDecimal);
}

// ---------------------------------------------------------------------------
// Value helpers

std::string FormatFloatG(double v, int bits) {
  if (!std::isfinite(v)) return nonFiniteText(v);
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t.remove_prefix(1);
  size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // The '+' of the exponent is skipped because from_chars does not take it.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  auto whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
  return out;
}

// Valid UTF-8 is copied as it is; anything else is re-read as Windows-1252.
std::string validUTF8(std::string_view bytes) {
  if (ValidUTF8(bytes)) return std::string(bytes);
  return fromCp1252(bytes);
}

// Time values use the zone-less date-time layout and drop any offset, so a Date prints with
// T00:00:00. Null gives "" and bool gives true or false; Text and Bytes are returned as UTF-8.
std::string text(const NativeValue& v) {
  if (auto c = clockOf(v)) {
    std::string s;
    putLayout(s, Kind::kDateTime, *c);
    return s;
  }
  return std::visit(
      Overloaded{
          [](const Null&) { return std::string(); }, [](int64_t i) { return intText(i); },
          [](const NarrowInt& i) { return intText(i.value); }, [](uint64_t u) { return uintText(u); },
          [](float f) { return FormatFloatG(f, 32); }, [](double d) { return FormatFloatG(d, 64); },
          [](bool b) { return std::string(b ? "true" : "false"); }, [](const Text& s) { return validUTF8(s.value); },
          [](const Bytes& b) { return validUTF8(b.value); }, [](const Numeric& n) { return n.value; },
          [](const Other& o) { return o.value; },
          [](const auto&) { return std::string(); },  // time values: handled above
      },
      v);
}

// Strings pass unchanged, without a UTF-8 check; floats print in fixed shortest form, so 1e-7
// gives 0.0000001; other values fall back to text().
std::string decimalString(const NativeValue& v) {
  return std::visit(Overloaded{
                        [](const Text& s) { return s.value; },
                        [](const Bytes& b) { return b.value; },
                        [](int64_t i) { return intText(i); },
                        [](const NarrowInt& i) { return intText(i.value); },
                        [](uint64_t u) { return uintText(u); },
                        [](double d) { return fixedShortest(d, 64); },
                        [](float f) { return fixedShortest(f, 32); },
                        [](const Numeric& n) { return n.value; },
                        [](const Other& o) { return o.value; },
                        [&v](const auto&) { return text(v); },
                    },
                    v);
}

// Pads a plain decimal to scale fraction digits: 12.5 at scale 2 gives 12.50, and 7 gives 7.00.
// The text is returned unchanged for a scale of 0 or less, an empty text, an exponent form, stray
// characters or more fraction digits than scale. Signs are accepted anywhere in the whole part.
std::string padScale(std::string_view t, int scale) {
  if (scale <= 0 || t.empty() || t.find_first_of("eE") != std::string_view::npos) return std::string(t);
  size_t dot = t.find('.');
  std::string_view whole = t.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  for (char c : whole) {
    if (c != '-' && c != '+' && (c < '0' || c > '9')) return std::string(t);
  }
  for (char c : frac) {
    if (c < '0' || c > '9') return std::string(t);
  }
  if (frac.size() > static_cast<size_t>(scale)) return std::string(t);
  std::string out;
  out.reserve(whole.size() + 1 + static_cast<size_t>(scale));
  out.append(whole);
  out += '.';
  out.append(frac);
  out.append(static_cast<size_t>(scale) - frac.size(), '0');
  return out;
}

// A trimmed text that ParseInt64 accepts is written through safeInteger; otherwise the untrimmed
// text is written as a string.
void integerString(JsonWriter& w, std::string_view t) {
  if (auto i = ParseInt64(TrimSpaceASCII(t))) {
    safeInteger(w, *i);
  } else {
    w.string(t);
  }
}

void integer(JsonWriter& w, const NativeValue& v) {
  std::visit(Overloaded{
                 [&](int64_t i) { safeInteger(w, i); },
                 [&](const NarrowInt& i) { safeInteger(w, i.value); },
                 [&](uint64_t u) { safeUnsigned(w, u); },
                 [&](double d) {
                   // A double becomes a number only when it is finite, whole and below 2^53 in
                   // magnitude: 3.0 gives 3, while 3.5 or 1e20 become fixed text in a string.
                   if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
                     w.integer(static_cast<int64_t>(d));
                   } else {
                     w.string(fixedShortest(d, 64));
                   }
                 },
                 [&](const Text& s) { integerString(w, s.value); },
                 [&](const Bytes& b) { integerString(w, b.value); },
                 [&](const Numeric& n) {
                   if (auto i = ParseInt64(n.value)) {
                     safeInteger(w, *i);
                   } else {
                     w.string(n.value);
                   }
                 },
                 [&](const Null&) { w.null(); },
                 [&](const auto&) { w.string(text(v)); },
             },
             v);
}

std::optional<double> toFloat(std::string_view str) { return parseGoFloat(str); }

// Only int64, float, double, Text and Bytes convert; uint64, NarrowInt, Numeric and the rest give
// nullopt, so floatValue writes their text as a string.
std::optional<double> toFloat(const NativeValue& v) {
  return std::visit(Overloaded{
                        [](int64_t i) -> std::optional<double> { return static_cast<double>(i); },
                        [](float f) -> std::optional<double> { return static_cast<double>(f); },
                        [](double d) -> std::optional<double> { return d; },
                        [](const Text& s) { return parseGoFloat(s.value); },
                        [](const Bytes& b) { return parseGoFloat(b.value); },
                        [](const auto&) -> std::optional<double> { return std::nullopt; },
                    },
                    v);
}

void floatValue(JsonWriter& w, std::string_view str) {
  // A text the parser rejects, an overflow like 1e400 included, is kept as a string instead.
  if (auto d = parseGoFloat(str)) {
    w.number(*d);  // NaN and infinities come out as null
  } else {
    textString(w, str);
  }
}

void floatValue(JsonWriter& w, const NativeValue& v) {
  if (std::holds_alternative<Null>(v)) {
    w.null();
  } else if (auto d = toFloat(v)) {
    w.number(*d);
  } else {
    w.string(text(v));
  }
}

void boolValue(JsonWriter& w, const NativeValue& v) {
  if (auto* b = std::get_if<bool>(&v)) {
    w.boolean(*b);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    w.boolean(*i != 0);
  } else if (auto* bytes = std::get_if<Bytes>(&v)) {
    const std::string& s = bytes->value;
    // Bytes are false when empty or when they start with NUL or '0', so "0" is false and "1" is
    // true.
    w.boolean(!(s.empty() || s[0] == '\0' || s[0] == '0'));
  } else if (std::holds_alternative<Null>(v)) {
    w.null();
  } else {
    // NarrowInt, uint64 and other values are written as their text in a string.
    w.string(text(v));
  }
}

// Time values print in the offset layout, with Z when they have no zone. Of the integer types only
// int64 becomes a JSON number. A non-finite double is an error rather than null. Bytes are written
// as a string when they are UTF-8 and as Base64 otherwise.
Error other(JsonWriter& w, const NativeValue& v) {
  if (auto c = clockOf(v)) {
    temporalString(w, Kind::kDateTimeOffset, *c);
    return {};
  }
  Error err;
  std::visit(Overloaded{
                 [&](const Null&) { w.null(); },
                 [&](int64_t i) { w.integer(i); },
                 [&](bool b) { w.boolean(b); },
                 [&](double d) {
                   if (std::isfinite(d)) {
                     w.number(d);
                   } else {
                     err = unsupportedFloat(d);
                   }
                 },
                 [&](const Text& s) { w.string(s.value); },
                 [&](const Bytes& b) {
                   if (ValidUTF8(b.value)) {
                     w.string(b.value);
                   } else {
                     base64String(w, b.value);
                   }
                 },
                 [&](const auto&) { w.string(text(v)); },
             },
             v);
  return err;
}

// nullopt for a kind that is not temporal, or for a value that is not a time value.
std::optional<std::string> FormatTemporal(Kind kind, const NativeValue& v) {
  if (!isTemporalKind(kind)) return std::nullopt;
  auto c = clockOf(v);
  if (!c) return std::nullopt;
  std::string s;
  putLayout(s, kind, *c);
  return s;
}

std::optional<std::string> FormatRFC3339(const NativeValue& v) {
  auto c = clockOf(v);
  if (!c) return std::nullopt;
  return rfc3339(*c);
}

// What text and decimal columns hold after the scan. Time values become RFC 3339 with their
// offset; Text and Bytes pass unchecked, and UTF-8 is dealt with at encoding.
ScannedString ScanText(const NativeValue& v) {
  if (std::holds_alternative<Null>(v)) return std::nullopt;
  if (auto c = clockOf(v)) return rfc3339(*c);
  return std::visit(Overloaded{
                        [](const Text& s) { return s.value; },
                        [](const Bytes& b) { return b.value; },
                        [&v](const auto&) { return text(v); },
                    },
                    v);
}

// ---------------------------------------------------------------------------
// Encoding

Error encodeAny(JsonWriter& w, Kind kind, std::string_view str) {
  // No time value or number can be read back from a string for the temporal and other kinds, and
  // boolean columns keep the text as it is. Decimals are not padded here; writeColumn pads them
  // before calling.
  switch (kind) {
    case Kind::kText: textString(w, str); break;
    case Kind::kBinary: base64String(w, str); break;
    case Kind::kInteger: integerString(w, str); break;
    case Kind::kDecimal: w.string(str); break;
    case Kind::kFloat: floatValue(w, str); break;
    case Kind::kBoolean: textString(w, str); break;
    default:  // temporal kinds (a string is no time value) and "other"
      w.string(str);
      break;
  }
  return {};
}

Error encodeAny(JsonWriter& w, Kind kind, const NativeValue& v) {
  if (std::holds_alternative<Null>(v)) {
    w.null();
    return {};
  }
  // Text takes the string path whatever the kind, so a Text in an integer column is parsed like
  // scanned text.
  if (auto* s = std::get_if<Text>(&v)) return encodeAny(w, kind, s->value);
  switch (kind) {
    case Kind::kText:
      if (auto* b = std::get_if<Bytes>(&v)) {
        textString(w, b->value);
      } else {
        w.string(text(v));
      }
      return {};
    case Kind::kBinary:
      if (auto* b = std::get_if<Bytes>(&v)) {
        base64String(w, b->value);
        return {};
      }
      // A non-Bytes value in a binary column goes to other().
      return other(w, v);
    case Kind::kInteger: integer(w, v); return {};
    case Kind::kDecimal: w.string(decimalString(v)); return {};
    case Kind::kFloat: floatValue(w, v); return {};
    case Kind::kBoolean: boolValue(w, v); return {};
    case Kind::kDate:
    case Kind::kTime:
    case Kind::kDateTime:
    case Kind::kDateTimeOffset:
      if (auto c = clockOf(v)) {
        temporalString(w, kind, *c);
        return {};
      }
      return other(w, v);
    case Kind::kOther: return other(w, v);
  }
  return other(w, v);
}

// Only a 16-byte Bytes value prints as a GUID; any other value is written as its text in a string,
// and Null as null.
contract::RawJSON encodeUUID(const NativeValue& v) {
  if (auto* b = std::get_if<Bytes>(&v); b && b->value.size() == 16) return guidText(b->value);
  JsonWriter w;
  if (std::holds_alternative<Null>(v)) {
    w.null();
  } else {
    w.string(text(v));
  }
  return w.take();
}

namespace {

// Both holders map their null to JSON null; errors get the column prefix.
Error writeValue(JsonWriter& w, Kind kind, const Scanned& value) {
  Error err;
  if (auto* n = std::get_if<NativeValue>(&value)) {
    if (std::holds_alternative<Null>(*n)) {
      w.null();
      return {};
    }
    err = encodeAny(w, kind, *n);
  } else {
    const auto& s = std::get<ScannedString>(value);
    if (!s) {
      w.null();
      return {};
    }
    err = encodeAny(w, kind, *s);
  }
  if (err) return Wrap("valor da coluna: %w", err);
  return {};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON string of a plain decimal text, padded to scale the way
// padScale pads it, written straight into out. False for any other text
// (exponents, letters, too many decimals): the general path decides then.
bool writeDecimal(std::string_view t, int scale, contract::RawJSON& out) {
  if (t.empty()) return false;
  size_t i = 0;
  while (i < t.size() && (isDigit(t[i]) || t[i] == '-' || t[i] == '+')) i++;
  size_t frac = 0;
  if (i < t.size()) {
    if (t[i] != '.') return false;
    for (size_t k = i + 1; k < t.size(); k++) {
      if (!isDigit(t[k])) return false;
    }
    frac = t.size() - i - 1;
  }
  // Pads only for a positive scale when the fraction fits: 5 at scale 2 gives "5.00", and 1.234 at
  // scale 2 stays "1.234".
  const bool pad = scale > 0 && frac <= static_cast<size_t>(scale);
  out.clear();
  out.reserve(t.size() + (pad ? static_cast<size_t>(scale) - frac + 1 : 0) + 2);
  out += '"';
  out.append(t);
  if (pad) {
    // A whole number gets its point before the zeros.
    if (i == t.size()) out += '.';
    out.append(static_cast<size_t>(scale) - frac, '0');
  }
  out += '"';
  return true;
}

// A float as JsonWriter::number writes it (null when not finite), into out.
void writeFloat(double v, contract::RawJSON& out) {
  out.clear();
  if (!std::isfinite(v)) {
    out = "null";
    return;
  }
  char buf[40];
  double a = std::fabs(v);
  // Fixed notation for zero and for magnitudes in [1e-6, 1e21), scientific otherwise, with the
  // shortest digits either way: 0.000001 stays as it is and 1e21 gives 1e+21.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  // "1e-07" -> "1e-7", as Go writes it.
  auto e = t.find('e');
  // Only a two-digit exponent that starts with 0 is shortened, so 1e-07 becomes 1e-7 while 1e-100
  // stays.
  if (e != std::string_view::npos && t.size() - e == 4 && t[e + 2] == '0') {
    out.append(t.substr(0, e + 2));
    out.append(t.substr(e + 3));
  } else {
    out.append(t);
  }
}

// The common cells whose JSON text is built in place, without going
// through a writer and a copy: text, exact decimals, integers, floats, time
// values, binary data.
bool writeDirect(Kind kind, int scale, const Scanned& value, contract::RawJSON& out) {
  // Returns false, which leaves the cell to the general path, for a null or non-UTF-8 string in a
  // text column, a non-float in a float column, an integer beyond 2^53, a non-time value in a time
  // column, non-Bytes in a binary column, and other native cases such as text, boolean or other
  // columns.
  const auto* n = std::get_if<NativeValue>(&value);
  if (!n) {
    const auto& s = std::get<ScannedString>(value);
    if (!s) return false;
    if (kind == Kind::kDecimal) return writeDecimal(*s, scale, out);
    // Text that is valid UTF-8 already, the common case of text columns.
    if (kind != Kind::kText || !ValidUTF8(*s)) return false;
    out.clear();
    JsonWriter::appendString(out, *s);
    return true;
  }
  if (kind == Kind::kFloat) {
    if (const auto* d = std::get_if<double>(n)) {
      writeFloat(*d, out);
      return true;
    }
    if (const auto* f = std::get_if<float>(n)) {
      writeFloat(static_cast<double>(*f), out);
      return true;
    }
    return false;
  }
  if (kind == Kind::kInteger) {
    const int64_t* i = std::get_if<int64_t>(n);
    // A NarrowInt is printed like an int64.
    if (const auto* ni = std::get_if<NarrowInt>(n)) i = &ni->value;
    if (!i || *i < -kMaxSafe || *i > kMaxSafe) return false;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, *i);
    out.assign(buf, r.ptr);
    return true;
  }
  if (isTemporalKind(kind)) {
    auto c = clockOf(*n);
    if (!c) return false;
    Buf b;
    b.put('"');
    putLayout(b, kind, *c);
    b.put('"');
    out.assign(b.data, b.len);
    return true;
  }
  if (kind == Kind::kBinary) {
    const auto* b = std::get_if<Bytes>(n);
    if (!b) return false;
    out.clear();
    appendBase64String(out, b->value);
    return true;
  }
  return false;
}

// The fast path comes first, except for GUID columns, whose native values go through encodeUUID. A
// scanned string with a positive scale is padded and encoded by kind; everything else goes through
// writeValue. The writer's text is copied into out.
Error writeColumn(JsonWriter& w, Kind kind, int scale, bool uuid, const Scanned& value, contract::RawJSON& out) {
  if (!uuid && writeDirect(kind, scale, value, out)) return {};
  if (uuid) {
    if (auto* n = std::get_if<NativeValue>(&value)) {
      out = encodeUUID(*n);
      return {};
    }
  }
  if (scale > 0) {
    if (auto* s = std::get_if<ScannedString>(&value); s && s->has_value()) {
      if (auto err = encodeAny(w, kind, padScale(**s, scale))) return Wrap("valor da coluna: %w", err);
      out.assign(w.str());
      return {};
    }
  }
  if (auto err = writeValue(w, kind, value)) return err;
  out.assign(w.str());
  return {};
}

}  // namespace

// The general path alone: no fast path, no padding and no GUID handling.
Result<contract::RawJSON> encodeValue(Kind kind, const Scanned& value) {
  JsonWriter w;
  if (auto err = writeValue(w, kind, value)) return err;
  return w.take();
}

Result<contract::RawJSON> encodeColumn(Kind kind, int scale, bool uuid, const Scanned& value) {
  JsonWriter w;
  contract::RawJSON out;
  if (auto err = writeColumn(w, kind, scale, uuid, value, out)) return err;
  return out;
}

// Stops at the first error and leaves out.values partly written. resize keeps the strings already
// in out.values, so a row reused from an earlier frame lends its buffers; every writeColumn path
// clears or replaces out.
Error encodeRow(const std::vector<ColPlan>& plans, const std::vector<Scanned>& values, EncodedRow& out) {
  if (plans.size() != values.size()) {
    return Error::New("linha com " + std::to_string(values.size()) + " valores para " + std::to_string(plans.size()) +
                      " colunas");
  }
  out.values.resize(values.size());
  // size counts 2 brackets plus each value and one separator per value: 1 and "a" give 2 + 2 + 4 =
  // 8.
  int64_t size = 2;
  JsonWriter w;  // one buffer for the row; each value is copied out of it
  for (size_t k = 0; k < values.size(); k++) {
    w.clear();
    const ColPlan& p = plans[k];
    if (auto err = writeColumn(w, p.kind, p.scale, p.uuid, values[k], out.values[k])) return err;
    size += static_cast<int64_t>(out.values[k].size()) + 1;
  }
  out.size = size;
  return {};
}

Result<EncodedRow> encodeRow(const std::vector<ColPlan>& plans, const std::vector<Scanned>& values) {
  EncodedRow row;
  if (auto err = encodeRow(plans, values, row)) return err;
  return row;
}

// ---------------------------------------------------------------------------
// Type names by code

std::string_view FirebirdTypeName(int sqltype) {
  // The low bit is cleared, so an odd code gets the name of the even one below it. An unknown code
  // gives an empty name, which columnKind classifies as other.
  switch (sqltype & ~1) {
    case 452: return "TEXT";
    case 448: return "VARYING";
    case 500: return "SHORT";
    case 496: return "LONG";
    case 482: return "FLOAT";
    case 480: return "DOUBLE";
    case 560: return "TIME";
    case 570: return "DATE";
    case 510: return "TIMESTAMP";
    case 520: return "BLOB";
    case 540: return "ARRAY";
    case 550: return "QUAD";
    case 580: return "INT64";
    case 32752: return "INT128";
    case 32754: return "TIMESTAMP WITH TIMEZONE";
    case 32756: return "TIME WITH TIMEZONE";
    case 32758: return "DECFIXED";
    case 32760: return "DECFLOAT(16)";
    case 32762: return "DECFLOAT(34)";
    case 32764: return "BOOLEAN";
    default: return {};
  }
}

std::string_view OracleTypeName(int code) {
  // An unknown code gives an empty name, hence other. columnKind upper-cases names, so IBFloat
  // matches IBFLOAT and OCIClobLocator matches OCICLOBLOCATOR.
  switch (code) {
    case 1: return "NCHAR";
    case 2: return "NUMBER";
    case 3: return "SB1";
    case 4: return "FLOAT";
    case 5: return "NullStr";
    case 6: return "VarNum";
    case 8: return "LONG";
    case 9: return "VARCHAR";
    case 11: return "ROWID";
    case 12: return "DATE";
    case 15: return "VarRaw";
    case 21: return "BFloat";
    case 22: return "BDouble";
    case 23: return "RAW";
    case 24: return "LongRaw";
    case 68: return "UINT";
    case 94: return "LongVarChar";
    case 95: return "LongVarRaw";
    case 96: return "CHAR";
    case 97: return "CHARZ";
    case 100: return "IBFloat";
    case 101: return "IBDouble";
    case 102: return "REFCURSOR";
    case 108: return "OCIXMLType";
    case 109: return "XMLType";
    case 110: return "OCIRef";
    case 112: return "OCIClobLocator";
    case 113: return "OCIBlobLocator";
    case 114: return "OCIFileLocator";
    case 116: return "ResultSet";
    case 155: return "OCIString";
    case 156: return "OCIDate";
    case 180: return "TimeStampDTY";
    case 181: return "TimeStampTZ_DTY";
    case 182: return "IntervalYM_DTY";
    case 183: return "IntervalDS_DTY";
    case 186: return "TimeTZ";
    case 187: return "TIMESTAMP";
    case 188: return "TimeStampTZ";
    case 189: return "IntervalYM";
    case 190: return "IntervalDS";
    case 208: return "UROWID";
    case 231: return "TimeStampLTZ_DTY";
    case 232: return "TimeStampeLTZ";
    default: return {};
  }
}

}  // namespace durev::sql
