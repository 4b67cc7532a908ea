/*
 * Turns each raw JSON parameter of a request into a value to bind. decodeParams checks the count
 * and walks the elements in order, and decodeParam picks a decoder by the first character of the
 * trimmed text; typed objects go on to decodeTyped. Dates and date-times are parsed by hand with
 * small cursor helpers (digits, lit) that move a shared position only when their piece matches,
 * and each layout must consume the whole text. The engine name only changes how date and datetime
 * values are typed for SQL Server.
 */
#include "sql/params.h"

#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "sql/values.h"

namespace durev::sql {
namespace {

// Integers whose magnitude exceeds this take decodeNumber's float path; up to it, every integer is
// exactly representable in a double.
constexpr int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at s[pos]; advances pos.
bool digits(std::string_view s, size_t& pos, size_t n, int32_t& out) {
  // When pos is past the end, the unsigned subtraction wraps to a huge value, so the second test
  // is the one that refuses it. On any failure, pos and out are left as they were.
  if (s.size() - pos < n || pos > s.size()) return false;
  int32_t v = 0;
  for (size_t k = 0; k < n; k++) {
    char c = s[pos + k];
    if (!isDigit(c)) return false;
    // Callers ask for 2 or 4 digits only, so v stays far inside int32's range.
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool lit(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  pos++;
  return true;
}

// Gregorian rule: 2000 is a leap year (divisible by 400), 1900 is not (divisible by 100 only), and
// 2024 is.
bool leapYear(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int32_t daysIn(int32_t y, int32_t m) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes month−1, so the month must be 1..12; parseDate's short-circuit checks that before
  // calling.
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

bool parseDate(std::string_view s, size_t& pos, Date& d) {
  if (!digits(s, pos, 4, d.year) || !lit(s, pos, '-') || !digits(s, pos, 2, d.month) || !lit(s, pos, '-') ||
      !digits(s, pos, 2, d.day)) {
    return false;
  }
  // Ranges are checked after reading: 2023-02-29 fails (28 days) and 2024-02-29 passes. Any
  // four-digit year is accepted, 0000 included.
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= daysIn(d.year, d.month);
}

// hh:mm, or hh:mm:ss with an optional fraction of 1 to 9 digits.
bool parseClock(std::string_view s, size_t& pos, bool withSeconds, DateTimeOffset& t) {
  if (!digits(s, pos, 2, t.hour) || !lit(s, pos, ':') || !digits(s, pos, 2, t.minute)) return false;
  // Hours 0–23 and minutes 0–59; "24:00" is refused.
  if (t.hour > 23 || t.minute > 59) return false;
  if (!withSeconds) return true;
  // Seconds stop at 59, so a leap second of 60 is refused.
  if (!lit(s, pos, ':') || !digits(s, pos, 2, t.second) || t.second > 59) return false;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int32_t ns = 0;
    while (pos < s.size() && isDigit(s[pos]) && pos - start < 9) ns = ns * 10 + (s[pos++] - '0');
    size_t n = pos - start;
    // A point with no digit after it fails.
    if (n == 0) return false;
    // Scales to nanoseconds: ".5" reads 5 with n = 1, and eight multiplications by 10 give
    // 500000000.
    for (size_t k = n; k < 9; k++) ns *= 10;
    t.nanosecond = ns;
  }
  return true;
}

// "Z", or "+hh:mm" / "-hh:mm".
bool parseZone(std::string_view s, size_t& pos, int32_t& offset) {
  if (lit(s, pos, 'Z')) {
    offset = 0;
    return true;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  bool neg = s[pos++] == '-';
  int32_t h = 0;
  int32_t m = 0;
  if (!digits(s, pos, 2, h) || !lit(s, pos, ':') || !digits(s, pos, 2, m) || h > 23 || m > 59) return false;
  // Signed minutes as written: "-03:00" gives -180 and "+05:30" gives 330.
  offset = (neg ? -1 : 1) * (h * 60 + m);
  return true;
}

bool tryLayout(std::string_view s, DatetimeLayout layout, ParsedDatetime& out) {
  size_t pos = 0;
  DateTimeOffset t;
  if (!parseDate(s, pos, t.date)) return false;
  // Only kSpaceSeconds separates date and time with a space; every other layout wants 'T'.
  char sep = layout == DatetimeLayout::kSpaceSeconds ? ' ' : 'T';
  if (!lit(s, pos, sep)) return false;
  bool seconds = layout == DatetimeLayout::kRFC3339 || layout == DatetimeLayout::kSeconds ||
                 layout == DatetimeLayout::kSpaceSeconds;
  if (!parseClock(s, pos, seconds, t)) return false;
  bool zone = layout == DatetimeLayout::kRFC3339 || layout == DatetimeLayout::kMinutesZone;
  if (zone && !parseZone(s, pos, t.offsetMinutes)) return false;
  // Trailing text fails this layout, and ParseDatetimeParam then tries the next one.
  if (pos != s.size()) return false;
  out = ParsedDatetime{layout, t, zone};
  return true;
}

// The comparison ignores ASCII case, so "SQLServer" matches as well.
bool isSQLServer(std::string_view engine) { return EqualFoldASCII(engine, "sqlserver"); }

// Sign, digits, point, exponent: what an arbitrary-precision parser reads.
bool decimalSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t whole = 0;
  while (i < s.size() && isDigit(s[i])) i++, whole++;
  size_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++, frac++;
  }
  if (whole + frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t ex = 0;
    while (i < s.size() && isDigit(s[i])) i++, ex++;
    if (ex == 0) return false;
  }
  return i == s.size();
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumberSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') i++;
  // A lone "-" fails here.
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    i++;
  } else if (isDigit(s[i])) {
    while (i < s.size() && isDigit(s[i])) i++;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t n = 0;
    while (i < s.size() && isDigit(s[i])) i++, n++;
    if (n == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t n = 0;
    while (i < s.size() && isDigit(s[i])) i++, n++;
    if (n == 0) return false;
  }
  return i == s.size();
}

Result<ParamValue> decodeNumber(std::string_view t) {
  if (!jsonNumberSyntax(t)) {
    return Wrap("número inválido: %w", Error::New("json inválido: " + Quote(t) + " não é um número"));
  }
  // Only text that ParseInt64 accepts and that lies within ±kMaxSafe becomes an integer. Anything
  // else, such as 9007199254740992, falls through to the 64-bit float path.
  if (auto i = ParseInt64(t); i && *i >= -kMaxSafe && *i <= kMaxSafe) return ParamValue{*i};
  auto d = toFloat(t);
  // An empty result from toFloat is reported as out of a double's range.
  if (!d) {
    return Wrap("número inválido: %w", Error::New(Quote(t) + " está fora do alcance de um float de 64 bits"));
  }
  return ParamValue{*d};
}

}  // namespace

std::optional<Date> ParseDateParam(std::string_view text) {
  size_t pos = 0;
  Date d;
  // The date must be the whole text, so "2024-01-01T00:00" is refused here.
  if (!parseDate(text, pos, d) || pos != text.size()) return std::nullopt;
  return d;
}

std::optional<ParsedDatetime> ParseDatetimeParam(std::string_view text) {
  ParsedDatetime out{};
  // Layouts are tried in the header's order, and the first whole-text match fixes layout and
  // hasZone. For example, "2024-05-01T10:30" fails the first three and matches kMinutes.
  for (auto layout : {DatetimeLayout::kRFC3339, DatetimeLayout::kSeconds, DatetimeLayout::kMinutesZone,
                      DatetimeLayout::kMinutes, DatetimeLayout::kSpaceSeconds}) {
    if (tryLayout(text, layout, out)) return out;
  }
  return std::nullopt;
}

Result<ParamValue> decodeTyped(std::string_view engine, std::string_view type, std::string_view value) {
  if (type == "date") {
    auto d = ParseDateParam(value);
    if (!d) return Error::New("date inválido " + Quote(value));
    // SQL Server gets a bare Date. Other engines get a DateTimeOffset in which only the date has
    // been set.
    if (isSQLServer(engine)) return ParamValue{*d};
    DateTimeOffset t;
    t.date = *d;
    return ParamValue{t};
  }
  if (type == "datetime") {
    auto p = ParseDatetimeParam(value);
    if (!p) return Error::New("datetime inválido " + Quote(value));
    // Only a zoneless datetime becomes a DateTime for SQL Server. A zoned one, and every datetime
    // for other engines, stays a DateTimeOffset that carries its offset.
    if (!p->hasZone && isSQLServer(engine)) {
      const auto& v = p->value;
      return ParamValue{DateTime{v.date, v.hour, v.minute, v.second, v.nanosecond}};
    }
    return ParamValue{p->value};
  }
  if (type == "decimal") {
    if (!decimalSyntax(value)) return Error::New("decimal inválido " + Quote(value));
    // Only the syntax is checked, and the digits pass on unchanged as text, so no precision is
    // lost to a double.
    return ParamValue{Text{std::string(value)}};
  }
  if (type == "binary") {
    auto b = Base64StdDecode(value);
    // The failure message does not echo the value.
    if (!b) return Error::New("binary inválido");
    return ParamValue{Bytes{std::move(*b)}};
  }
  // Type names match exactly and with case, so "Date" is unknown.
  return Error::New("tipo " + Quote(type) + " desconhecido");
}

Result<ParamValue> decodeParam(std::string_view engine, std::string_view raw) {
  std::string_view t = TrimSpaceASCII(raw);
  // Empty or whitespace-only text counts as null, just like the literal null.
  if (t.empty() || t == "null") return ParamValue{Null{}};
  // The first character selects the decoder. Anything not starting with ", [, t, f or { goes to
  // the number parser, whose grammar check refuses words such as "nul".
  switch (t[0]) {
    case '"': {
      auto v = ParseJSON(t);
      if (!v) return Wrap("texto inválido: %w", v.error());
      if (!v->is_string()) return Wrap("texto inválido: %w", Error::New("json inválido: não é um texto"));
      const auto& s = v->get_string();
      // Built from data and size, so embedded NUL characters survive.
      return ParamValue{Text{std::string(s.data(), s.size())}};
    }
    case '[': return Error::New("lista não é aceita como parâmetro");
    case 't':
    case 'f': {
      // Both 't' and 'f' go through a full JSON parse, so "tru" fails there and only a boolean
      // value is accepted.
      auto v = ParseJSON(t);
      if (!v) return Wrap("booleano inválido: %w", v.error());
      if (!v->is_bool()) return Wrap("booleano inválido: %w", Error::New("json inválido: não é um booleano"));
      return ParamValue{v->get_bool()};
    }
    case '{': {
      auto v = ParseJSON(t);
      if (!v) return Wrap("parâmetro tipado inválido: %w", v.error());
      auto fields = JsonFields::Of(*v);
      if (!fields) return Wrap("parâmetro tipado inválido: %w", fields.error());
      std::string type;
      std::string value;
      // Both fields are read into strings and handed to decodeTyped; the first field that fails
      // stops decoding.
      if (auto err = fields->get("type", type)) return Wrap("parâmetro tipado inválido: %w", err);
      if (auto err = fields->get("value", value)) return Wrap("parâmetro tipado inválido: %w", err);
      return decodeTyped(engine, type, value);
    }
    default: return decodeNumber(t);
  }
}

Result<std::vector<ParamValue>> decodeParams(std::string_view engine, const std::vector<contract::RawJSON>& params) {
  // The count is checked before any element is decoded; exactly kMaxParams elements still pass.
  if (params.size() > kMaxParams) return Error::New("mais de " + std::to_string(kMaxParams) + " parâmetros");
  std::vector<ParamValue> out;
  out.reserve(params.size());
  for (size_t k = 0; k < params.size(); k++) {
    auto v = decodeParam(engine, params[k]);
    // Positions are 1-based, so the first element's failure reads "parâmetro 1: …". Decoding stops
    // at the first failure.
    if (!v) return Wrap("parâmetro " + std::to_string(k + 1) + ": %w", v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace durev::sql
