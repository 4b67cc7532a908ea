/*
 * Writes a Config as block-style YAML that decode reads back to the same values. render lays out
 * the keys in a fixed order through MapWriter, which tracks indentation and writes the "- " that
 * opens each list item. Every string goes through scalar, which picks the plain, single-quoted,
 * double-quoted or !!binary form. Most fields at their zero value are left out, because reading
 * back a missing key yields the same default.
 */
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/yaml_internal.h"

namespace durev::config::yamlio {
namespace {

namespace key = allowlist::yaml_key;

// The characters that may appear unescaped. Tab and carriage return are not among them, so they
// force double quotes.
bool isPrintable(char32_t c) {
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}
bool isBreak(char32_t c) { return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isSpace(char32_t c) { return c == ' '; }
// Also true past the end of s, so checks on the next character treat the end of the string as
// whitespace.
bool isBlankZ(const std::u32string& s, size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || isBreak(s[i]) || s[i] == 0;
}

// Both styles start allowed; analyze only takes them away.
struct Analysis {
  bool blockPlain = true;
  bool singleQuoted = true;
};

// Which styles can carry s unchanged in block context (the rules of the
// libyaml emitter, with Unicode output on).
Analysis analyze(std::string_view text) {
  Analysis a;
  if (text.empty()) return a;
  std::u32string s = ToUTF32(text);
  bool blockIndicators = false, specialCharacters = false, lineBreaks = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, previousSpace = false, previousBreak = false;
  // A value starting with --- or ... could read as a document marker.
  if (text.rfind("---", 0) == 0 || text.rfind("...", 0) == 0) blockIndicators = true;
  bool precededByWhitespace = true;
  // Tells whether the character after the current one is blank. It is moved on to i + 2 at the end
  // of each pass, ready for the next index.
  bool followedByWhitespace = isBlankZ(s, 1);
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (i == 0) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`': blockIndicators = true; break;
        // These start an indicator only when a blank follows: "-x" stays plain, but "- x" would
        // read as a list item.
        case '?':
        case ':':
          if (followedByWhitespace) blockIndicators = true;
          break;
        case '-':
          if (followedByWhitespace) blockIndicators = true;
          break;
        default: break;
      }
    } else {
      // Inside the text, ": " would start a mapping and " #" a comment. So "a: b" is refused as
      // plain and comes out as 'a: b'.
      if (c == ':' && followedByWhitespace) blockIndicators = true;
      if (c == '#' && precededByWhitespace) blockIndicators = true;
    }
    if (!isPrintable(c)) specialCharacters = true;
    if (isBreak(c)) lineBreaks = true;
    if (isSpace(c)) {
      if (i == 0) leadingSpace = true;
      if (i + 1 == s.size()) trailingSpace = true;
      if (previousBreak) breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (isBreak(c)) {
      if (i == 0) leadingBreak = true;
      if (i + 1 == s.size()) trailingBreak = true;
      if (previousSpace) spaceBreak = true;
      previousSpace = false;
      previousBreak = true;
    } else {
      previousSpace = false;
      previousBreak = false;
    }
    precededByWhitespace = isBlankZ(s, i);
    followedByWhitespace = isBlankZ(s, i + 2);
  }
  // Leading or trailing blanks would be trimmed from a plain scalar, so they need quotes.
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) a.blockPlain = false;
  if (breakSpace) a.blockPlain = a.singleQuoted = false;
  if (spaceBreak || specialCharacters) a.blockPlain = a.singleQuoted = false;
  // Breaks inside single quotes would fold on reading: those go in double quotes.
  if (lineBreaks) a.blockPlain = a.singleQuoted = false;
  if (blockIndicators) a.blockPlain = false;
  return a;
}

std::string doubleQuoted(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char32_t c : ToUTF32(text)) {
    if (isPrintable(c) && c != 0xFEFF && !isBreak(c) && c != '"' && c != '\\') {
      AppendUTF8(out, c);
      continue;
    }
    switch (c) {
      case 0: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x85: out += "\\N"; break;
      case 0xA0: out += "\\_"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default: {
        int width = c <= 0xFF ? 2 : c <= 0xFFFF ? 4 : 8;
        out += width == 2 ? "\\x" : width == 4 ? "\\u" : "\\U";
        for (int k = width - 1; k >= 0; k--) out += kHex[(c >> (4 * k)) & 0xF];
      }
    }
  }
  out += '"';
  return out;
}

// Only the apostrophe needs escaping, by doubling it: it's becomes 'it''s'. Working byte by byte
// is enough because the apostrophe is ASCII.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// A mapping being written: keys at `indent`; the first key may follow "- ".
class MapWriter {
 public:
  // With inSequence, the first key is written after "- ", two columns left of indent, so the
  // item's later keys line up under it.
  MapWriter(std::string& out, size_t indent, bool inSequence) : out_(out), indent_(indent), dash_(inSequence) {}

  void scalarField(std::string_view k, std::string_view rendered) {
    keyLine(k);
    out_ += ' ';
    out_ += rendered;
    out_ += '\n';
  }
  // Most strings are dropped when empty; omitEmpty false keeps keys that are always written.
  void str(std::string_view k, std::string_view v, bool omitEmpty = true) {
    if (omitEmpty && v.empty()) return;
    scalarField(k, scalar(v));
  }
  void boolean(std::string_view k, bool v) {
    // Only true is written; a missing key reads back as false.
    if (v) scalarField(k, "true");
  }
  void integer(std::string_view k, int64_t v, bool omitZero = true) {
    if (omitZero && v == 0) return;
    scalarField(k, std::to_string(v));
  }
  template <class T, class F>
  void seq(std::string_view k, const std::vector<T>& items, F renderItem, bool omitEmpty = true) {
    // An empty list is either left out or written inline as [] when omitEmpty is false.
    if (items.empty()) {
      if (!omitEmpty) scalarField(k, "[]");
      return;
    }
    keyLine(k);
    out_ += '\n';
    for (const auto& item : items) {
      // List items go two columns deeper than their key.
      out_.append(indent_ + 2, ' ');
      out_ += "- ";
      out_ += renderItem(item);
      out_ += '\n';
    }
  }
  // "k:" alone on its line; the nested block follows at indent + 2.
  void open(std::string_view k) {
    keyLine(k);
    out_ += '\n';
  }
  size_t indent() const { return indent_; }

 private:
  void keyLine(std::string_view k) {
    if (dash_) {
      out_.append(indent_ - 2, ' ');
      out_ += "- ";
      dash_ = false;
    } else {
      out_.append(indent_, ' ');
    }
    out_ += k;
    out_ += ':';
  }

  std::string& out_;
  size_t indent_;
  bool dash_;
};

// Adapters with the shape seq expects for each item.
std::string scalarItem(const std::string& s) { return scalar(s); }
std::string intItem(int64_t v) { return std::to_string(v); }

void renderHTTP(std::string& out, size_t indent, const allowlist::HTTPRule& r) {
  MapWriter m(out, indent, true);
  // host is written even when empty, so each rule item always starts with the same key.
  m.str(key::kHost, r.Host, false);
  m.seq(key::kPorts, r.Ports, intItem);
  m.seq(key::kSchemes, r.Schemes, scalarItem);
  m.str(key::kPathPrefix, r.PathPrefix);
  m.seq(key::kMethods, r.Methods, scalarItem);
  m.str(key::kCAFile, r.CAFile);
  m.boolean(key::kInsecureSkipVerify, r.InsecureSkipVerify);
}

void renderDB(std::string& out, size_t indent, const allowlist::DBRule& r) {
  MapWriter m(out, indent, true);
  // engine and host are always written, and databases is written as [] when empty; port is written
  // only when it is non-zero.
  m.str(key::kEngine, r.Engine, false);
  m.str(key::kHost, r.Host, false);
  m.integer(key::kPort, r.Port);
  m.seq(key::kDatabases, r.Databases, scalarItem, false);
  m.str(key::kEncrypt, r.Encrypt);
  m.boolean(key::kTrustServerCertificate, r.TrustServerCertificate);
  m.str(key::kCAFile, r.CAFile);
  m.boolean(key::kLegacyAuth, r.LegacyAuth);
}

}  // namespace

std::string scalar(std::string_view s) {
  // Bytes that are not UTF-8 cannot be written as text.
  if (!ValidUTF8(s)) return "!!binary " + Base64Std(s);
  Plain p = resolvePlain(s);
  // Values that would read back as null, bool, number or timestamp are double-quoted, and so are
  // YAML 1.1 booleans, sexagesimals and the merge key <<. For example, true, 8080 and yes come out
  // as "true", "8080" and "yes".
  bool canUsePlain = p.kind == Plain::kStr && !isBase60Float(s) && !isOldBool(s) && s != "<<";
  // Line breaks and values that would read back as something else than a
  // string go in double quotes.
  if (!canUsePlain || s.find('\n') != std::string_view::npos) return doubleQuoted(s);
  Analysis a = analyze(s);
  if (a.blockPlain) return std::string(s);
  if (a.singleQuoted) return singleQuoted(s);
  return doubleQuoted(s);
}

std::string render(const Config& cfg) {
  std::string out;
  MapWriter top(out, 0, false);
  top.str("gateway", cfg.Gateway);
  top.str("proxy", cfg.Proxy);
  top.str("log_level", cfg.LogLevel);
  // The updates block is written only when one of its settings differs from its default.
  if (cfg.Updates.Disabled || !cfg.Updates.ManifestURL.empty()) {
    top.open("updates");
    MapWriter u(out, 2, false);
    u.boolean("disabled", cfg.Updates.Disabled);
    u.str("manifest_url", cfg.Updates.ManifestURL);
  }
  const auto& l = cfg.Allow;
  // allow is always written. An empty list shows as {} and ends the output.
  if (l.Empty()) {
    top.scalarField("allow", "{}");
    return out;
  }
  top.open("allow");
  MapWriter a(out, 2, false);
  if (!l.HTTP.empty()) {
    a.open(key::kHTTP);
    // Rule keys sit at indent 6, with their "- " at column 4, under the list key at column 2.
    for (const auto& r : l.HTTP) renderHTTP(out, 6, r);
  }
  if (!l.SQL.empty()) {
    a.open(key::kSQL);
    for (const auto& r : l.SQL) renderDB(out, 6, r);
  }
  return out;
}

}  // namespace durev::config::yamlio
