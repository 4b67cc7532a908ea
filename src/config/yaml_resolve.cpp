/*
 * Classifies the text of an unquoted YAML scalar into a Plain record. resolvePlain tries the cases
 * in a fixed order (null words, true/false spellings, .inf/.nan spellings, a first-character gate,
 * a timestamp regex, then integer and float parsing on the text with underscores removed), and the
 * first match wins. Anything unmatched comes back with the default kind. isOldBool and
 * isBase60Float recognise further YAML 1.1 forms; resolvePlain does not call them.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>

#include "config/yaml_internal.h"

namespace durev::config::yamlio {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters count from 10, so 'f' is 15 and 'z' is 35. Any other character gets 99, which is at
// least every base used, so it is always rejected as a digit.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Integer text the way YAML 1.2 (plus 1.1's leading-zero octal) reads it:
// optional sign, then 0x / 0o / 0b / 0 prefixes or plain decimal.
bool parseInt(std::string_view s, int64_t& out, bool& overflow) {
  overflow = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  // A prefix needs a second character, so a lone "0" stays decimal zero. A 0 with no letter after
  // it means octal: "010" is 8, while "09" fails here and later reads as the float 9.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O')
      base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
    // A bare "0x", "0o" or "0b" is not an integer.
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  const uint64_t b = static_cast<uint64_t>(base);
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return false;
    const uint64_t ud = static_cast<uint64_t>(d);
    // The test runs before the multiply, so a wrap is caught. The loop keeps going, so a later
    // invalid digit still returns false rather than reporting overflow.
    if (v > (std::numeric_limits<uint64_t>::max() - ud) / b) overflow = true;
    v = v * b + ud;
  }
  const uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative value may reach one past the int64 maximum: "-9223372036854775808" gives v = 2^63
  // and fits. On overflow, out is left untouched but true is returned, so the text still counts as
  // an integer.
  if (overflow || (neg ? v > maxPos + 1 : v > maxPos)) {
    overflow = true;
    return true;
  }
  // 0 - v wraps in unsigned arithmetic, so the cast yields -v, including the int64 minimum when v
  // is 2^63.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) i++, intDigits++;
  // With no integer digits, a dot and at least one digit are required: ".5" passes and "." fails.
  // "1." passes through the else branch.
  if (intDigits == 0) {
    if (i >= s.size() || s[i] != '.') return false;
    i++;
    size_t frac = 0;
    while (i < s.size() && isDigit(s[i])) i++, frac++;
    if (frac == 0) return false;
  } else if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) i++, exp++;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// 2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 ...
bool looksLikeTimestamp(std::string_view s) {
  static const std::regex kTimestamp(
      R"(^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ]|[ \t]+)?([0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\.[0-9]*)?)?)"
      R"(([ \t]*(Z|[-+][0-9]{1,2}(:?[0-9]{2})?))?$)");
  // The shortest text the regex accepts, "2001-1-1", has 8 characters. Shorter text, or text not
  // starting with a digit, skips the regex.
  if (s.size() < 8 || !isDigit(s[0])) return false;
  return std::regex_match(s.begin(), s.end(), kTimestamp);
}

}  // namespace

// Matching is exact and case-sensitive, so "yEs" is not a bool. value may be null when only the
// test is wanted.
bool isOldBool(std::string_view s, bool* value) {
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (s == t) {
      if (value) *value = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      if (value) *value = false;
      return true;
    }
  }
  return false;
}

bool isBase60Float(std::string_view s) {
  // Each group after a colon is 0 to 59, as in "190:20:30.15". Text without any colon is rejected
  // before the regex runs.
  static const std::regex kBase60(R"(^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$)");
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  return std::regex_match(s.begin(), s.end(), kBase60);
}

Plain resolvePlain(std::string_view s) {
  Plain r;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.kind = Plain::kNull;
    return r;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    r.kind = Plain::kBool;
    // Only the six listed spellings reach here, so the first letter alone tells true from false.
    r.b = s[0] == 't' || s[0] == 'T';
    return r;
  }
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  for (auto t : kInf) {
    if (s == t) return {Plain::kFloat, false, 0, std::numeric_limits<double>::infinity()};
  }
  for (auto t : kNegInf) {
    if (s == t) return {Plain::kFloat, false, 0, -std::numeric_limits<double>::infinity()};
  }
  for (auto t : kNaN) {
    if (s == t) return {Plain::kFloat, false, 0, std::numeric_limits<double>::quiet_NaN()};
  }
  char c = s[0];
  // Text not starting with a digit, sign or dot is returned with the default kind.
  if (!isDigit(c) && c != '+' && c != '-' && c != '.') return r;
  if (looksLikeTimestamp(s)) {
    r.kind = Plain::kTimestamp;
    return r;
  }
  // Underscores are dropped anywhere, so "1_000" reads as 1000 and "0x_ff" as 255.
  std::string plain;
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  bool overflow = false;
  int64_t iv = 0;
  if (parseInt(plain, iv, overflow)) {
    r.kind = Plain::kInt;
    r.overflow = overflow;
    r.i = iv;
    return r;
  }
  if (isFloatText(plain)) {
    r.kind = Plain::kFloat;
    // strtod turns values past the double range into infinity, so "1e999" gives inf.
    r.f = std::strtod(plain.c_str(), nullptr);
    return r;
  }
  // Numeric-looking text that fits neither form, such as "1.2.3" or "12:30", keeps the default
  // kind.
  return r;
}

}  // namespace durev::config::yamlio
