/*
 * Scans JSON text that the parser has already accepted to recover the exact bytes of values
 * without re-encoding them. skipValue finds where a value ends by counting bracket depth and
 * skipping strings, without fully validating the text. members and elements walk one level of an
 * object or array. findMember applies the parser's field-lookup rules to those members. Every
 * returned string_view points into the input, so the input must outlive it.
 */
#include "contract/raw_json.h"

#include "base/json.h"
#include "base/strings.h"

namespace durev::contract::rawjson {
namespace {

// npos serves as the failure position, since no real end position can equal it.
constexpr size_t kBad = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) i++;
  return i;
}

// Position just past the string that starts at s[i] == '"'.
size_t skipString(std::string_view s, size_t i) {
  // A backslash skips the following character, so an escaped quote does not end the string. A
  // string with no closing quote yields kBad.
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kBad;
}

// Position just past the value that starts at s[i].
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return kBad;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  // Braces and brackets share one depth counter without checking that they match, which relies on
  // the parser having already accepted the text. Strings are skipped whole, so brackets inside
  // them do not count.
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = skipString(s, i);
        if (i == kBad) return kBad;
        continue;
      }
      if (d == '{' || d == '[') depth++;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return kBad;
  }
  // Scalars such as numbers, true, false and null run until whitespace, a comma or a closer. A
  // zero-length scalar is a failure.
  size_t start = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') i++;
  return i == start ? kBad : i;
}

bool decodeKey(std::string_view quoted, std::string& out) {
  // quoted includes its quotes. A key without escapes is copied directly; otherwise ParseJSON
  // decodes the escapes.
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    out.assign(inner);
    return true;
  }
  auto v = ParseJSON(quoted);
  if (!v || !v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

}  // namespace

bool members(std::string_view s, std::vector<std::pair<std::string, std::string_view>>& out) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = skipSpace(s, i + 1);
  // An empty object succeeds and adds nothing to out.
  if (i < s.size() && s[i] == '}') return true;
  while (i < s.size()) {
    if (s[i] != '"') return false;
    size_t ke = skipString(s, i);
    if (ke == kBad) return false;
    std::string key;
    if (!decodeKey(s.substr(i, ke - i), key)) return false;
    i = skipSpace(s, ke);
    if (i >= s.size() || s[i] != ':') return false;
    i = skipSpace(s, i + 1);
    size_t ve = skipValue(s, i);
    if (ve == kBad) return false;
    out.emplace_back(std::move(key), s.substr(i, ve - i));
    i = skipSpace(s, ve);
    // On any failure, the entries appended so far stay in out.
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;
    if (s[i] != ',') return false;
    i = skipSpace(s, i + 1);
  }
  return false;
}

bool elements(std::string_view s, std::vector<std::string_view>& out) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return false;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == ']') return true;
  while (i < s.size()) {
    size_t ve = skipValue(s, i);
    if (ve == kBad) return false;
    out.push_back(s.substr(i, ve - i));
    i = skipSpace(s, ve);
    if (i >= s.size()) return false;
    if (s[i] == ']') return true;
    if (s[i] != ',') return false;
    i = skipSpace(s, i + 1);
  }
  return false;
}

std::optional<std::string_view> findMember(std::string_view objText, std::string_view key) {
  std::vector<std::pair<std::string, std::string_view>> ms;
  if (!members(objText, ms)) return std::nullopt;
  // Duplicate keys: the parser keeps the last value under the first
  // position, so pick the same one.
  const std::string* chosen = nullptr;
  // Example: for {"a":1,"A":2,"a":3}, key "A" matches "A" exactly and gives 2, while key "a"
  // matches "a" and the final loop gives 3.
  for (const auto& m : ms) {
    if (m.first == key) {
      chosen = &m.first;
      break;
    }
  }
  // The ASCII case-insensitive match is only a fallback, and the first such key wins.
  if (!chosen) {
    for (const auto& m : ms) {
      if (EqualFoldASCII(m.first, key)) {
        chosen = &m.first;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  std::string_view hit;
  // Values are already trimmed of surrounding spaces, so only a value that is exactly the literal
  // null is treated as missing below.
  for (const auto& m : ms) {
    if (m.first == *chosen) hit = m.second;
  }
  if (hit == "null") return std::nullopt;
  return hit;
}

}  // namespace durev::contract::rawjson
