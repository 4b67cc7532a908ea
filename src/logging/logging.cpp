/*
 * Renders log records into single lines, either a JSON object or Go slog-style key=value text, and
 * hands each line to a shared Writer. Every attribute passes appendChecked, which swaps the value
 * of any key IsSensitive flags for "[omitido]" before appendValue formats it by kind. Logger::With
 * renders its attributes once into a shared prefix string. emit then lays out time, level, msg,
 * that prefix and the record's own attributes in that order. Lines are built outside the lock and
 * only the sink's Write runs under Core::mu, so concurrent records never interleave.
 */
#include "logging/logging.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "platform/log_file.h"

namespace durev::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as one made by a cast.
  return "INFO";
}

// Matching is exact after lower-casing, so "WARNING" or "info " both fall through to Info.
Level ParseLevel(std::string_view text) {
  std::string l = ToLowerASCII(text);
  if (l == "debug") return Level::Debug;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  return Level::Info;
}

bool IsSensitive(std::string_view key) {
  // Lower-case as Unicode would: the only non-ASCII letters whose lower case
  // is ASCII are KELVIN SIGN (k) and CAPITAL I WITH DOT ABOVE (i). Other
  // non-ASCII bytes can never be part of an ASCII fragment.
  char small[128];
  std::string big;
  char* out = small;
  // Each input byte writes at most one output byte, so n never exceeds key.size() and a buffer of
  // that size suffices; keys up to 128 bytes need no allocation.
  if (key.size() > sizeof small) {
    big.resize(key.size());
    out = big.data();
  }
  size_t n = 0;
  for (size_t i = 0; i < key.size(); i++) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') {
      out[n++] = static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xE2 && key.substr(i, 3) == "\xE2\x84\xAA") {
      out[n++] = 'k';
      i += 2;
    } else if (c == 0xC4 && key.substr(i, 2) == "\xC4\xB0") {
      out[n++] = 'i';
      i += 1;
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  // lower views either small or big, both alive until the function returns.
  std::string_view lower(out, n);
  // A fragment may sit anywhere in the key: "X-Auth-Token" lowers to "x-auth-token", which
  // contains "token", so it counts as sensitive.
  for (std::string_view part : sensitiveKeyParts) {
    if (lower.find(part) != std::string_view::npos) return true;
  }
  return false;
}

Attr replace(std::span<const std::string_view> /*groups*/, const Attr& a) {
  // The groups argument is not read. The replacement is a String attribute viewing a literal and
  // still viewing a's key, so it lives no longer than that key.
  if (IsSensitive(a.key())) return Attr(a.key(), std::string_view("[omitido]"));
  return a;
}

// Takes the first 6 bytes of the digest, which hex-encode to 12 characters.
std::string Fingerprint(std::string_view text) { return HexEncode(Sha256(text).substr(0, 6)); }

namespace {

const char kHex[] = "0123456789abcdef";

// JSON string escaping as Go's slog writes it: only what JSON requires plus
// U+2028/U+2029; invalid UTF-8 becomes U+FFFD. Unlike the wire encoder, <, >
// and & stay readable.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  // Runs of bytes that need no escape are copied in one piece: start marks the first uncopied
  // byte, and each escape first flushes s[start, i). Example: "a\nb" gives "a", then \n escaped,
  // then "b" from the final append.
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\') {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    size_t at = i;
    // DecodeUTF8 advances i past the whole sequence.
    char32_t r = DecodeUTF8(s, i);
    // A U+FFFD that consumed a single byte marks an invalid byte; a U+FFFD really present in the
    // text spans three bytes and is copied as is.
    if (r == 0xFFFD && i - at == 1) {
      out.append(s.substr(start, at - start));
      out += "\\ufffd";
      start = i;
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, at - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i;
    }
  }
  out.append(s.substr(start));
  out += '"';
}

// Go's slog text rule: quote empty texts and texts with blanks, '=', '"',
// control characters, invalid UTF-8, U+FFFD or anything not printable.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The first test covers the space and every ASCII control byte below it.
      if (b <= ' ' || b == '=' || b == '"') return true;
      i++;
      continue;
    }
    size_t at = i;
    char32_t r = DecodeUTF8(s, i);
    if (r == 0xFFFD) return true;
    // Every non-ASCII blank is also unprintable, and Quote() escapes exactly
    // the unprintable characters.
    std::string_view one = s.substr(at, i - at);
    std::string q = Quote(one);
    // A printable character comes back with only the two quote marks added, so any other length
    // means it needed escaping.
    if (q.size() != one.size() + 2) return true;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

void appendInt(std::string& out, int64_t v) {
  // 24 bytes hold the longest 64-bit value, 20 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// strconv.FormatFloat(v, 'g', -1, 64): shortest digits, exponent form when
// the decimal exponent is below -4 or at least 6.
void appendFloatText(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as v.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  int exp = 0;
  auto e = sci.find('e');
  // from_chars does not accept a leading '+', so it is skipped while a '-' is kept. Example:
  // 1234567.0 gives "1.234567e+06", exp 6, printed in that form; 123456.0 gives exp 5 and prints
  // "123456"; 0.5 gives "5e-01", exp -1, printed "0.5".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The text form's time: local, always three fraction digits.
std::string rfc3339Millis(Time t) {
  // The nanoseconds are truncated, never rounded, to whole milliseconds, so the formatted fraction
  // has at most three digits.
  Time ms = Time::FromUnix(t.UnixSec(), t.Nanos() / 1000000 * 1000000);
  std::string s = FormatRFC3339NanoLocal(ms);
  size_t frac = s.find('T');
  // A string with nothing after the seconds is returned unchanged.
  if (frac == std::string::npos || s.size() <= frac + 9) return s;
  frac += 9;  // past "Thh:mm:ss"
  // No fraction at all means the time fell on a whole second.
  if (s[frac] != '.') {
    s.insert(frac, ".000");
    return s;
  }
  size_t end = frac + 1;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
  // Pads the fraction to three digits. The count cannot go negative because of the truncation
  // above: ".5" gets two zeros and becomes ".500".
  s.insert(end, 3 - (end - frac - 1), '0');
  return s;
}

// Any duration whose key ends in "_ms" is written as a bare integer count of milliseconds in both
// formats, truncated: 1.9 ms under "elapsed_ms" gives 1.
bool isMillisKey(std::string_view key) { return HasSuffix(key, "_ms"); }

// Strings and error texts are escaped or quoted per format, while text-form durations and times go
// out unquoted.
void appendValue(std::string& out, const Attr& a, bool json) {
  switch (a.kind()) {
    case Attr::Kind::String: json ? appendJSONString(out, a.str()) : appendTextString(out, a.str()); return;
    case Attr::Kind::Int: appendInt(out, a.intValue()); return;
    case Attr::Kind::Uint: appendUint(out, a.uintValue()); return;
    case Attr::Kind::Bool: out += a.boolValue() ? "true" : "false"; return;
    case Attr::Kind::Float:
      if (json) {
        JsonWriter w;
        // JSON numbers go through JsonWriter rather than appendFloatText.
        w.number(a.floatValue());
        out += w.str();
      } else {
        appendFloatText(out, a.floatValue());
      }
      return;
    case Attr::Kind::Duration:
      if (isMillisKey(a.key())) {
        appendInt(out, std::chrono::duration_cast<std::chrono::milliseconds>(a.duration()).count());
      } else if (json) {
        appendJSONString(out, FormatDuration(a.duration()));
      } else {
        out += FormatDuration(a.duration());
      }
      return;
    case Attr::Kind::Time:
      if (json) {
        // JSON keeps full nanosecond precision, and the text form uses the three-digit fraction.
        appendJSONString(out, FormatRFC3339NanoLocal(a.time()));
      } else {
        out += rfc3339Millis(a.time());
      }
      return;
    case Attr::Kind::Error:
      // An Error attribute holding no error is written as JSON null or the text <nil>.
      if (!a.error()) {
        out += json ? "null" : "<nil>";
      } else {
        json ? appendJSONString(out, a.error().text()) : appendTextString(out, a.error().text());
      }
      return;
  }
}

// Declared ahead because appendChecked calls it.
void appendAttr(std::string& out, const Attr& a, bool json);

void appendChecked(std::string& out, const Attr& a, bool json) {
  // Only a sensitive attribute pays for the copy that replace makes.
  if (IsSensitive(a.key())) {
    // The value is replaced while the key is kept.
    appendAttr(out, replace({}, a), json);
  } else {
    appendAttr(out, a, json);
  }
}

void appendAttr(std::string& out, const Attr& a, bool json) {
  // Each attribute brings its own leading separator, which is valid because the record head always
  // comes first; a With prefix is built the same way, so it can be spliced in as is.
  if (json) {
    out += ',';
    appendJSONString(out, a.key());
    out += ':';
  } else {
    out += ' ';
    appendTextString(out, a.key());
    out += '=';
  }
  appendValue(out, a, json);
}

class StderrWriter final : public Writer {
 public:
  WriteResult Write(std::string_view data) override {
    Error err;
    // Passes on the byte count and error the platform call reported.
    size_t done = platform::WriteStandardError(data, err);
    return {done, err};
  }
};

class OstreamWriter final : public Writer {
 public:
  explicit OstreamWriter(std::ostream& os) : os_(os) {}
  WriteResult Write(std::string_view data) override {
    os_.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushed per record so each line reaches the stream before Write returns.
    os_.flush();
    // A failed stream reports no bytes written, even if part of the record went out.
    if (!os_) return {0, Error::New("falha ao gravar no fluxo")};
    return {data.size(), {}};
  }

 private:
  std::ostream& os_;
};

}  // namespace

std::shared_ptr<Writer> Stderr() { return std::make_shared<StderrWriter>(); }

std::shared_ptr<Writer> WrapOstream(std::ostream& os) { return std::make_shared<OstreamWriter>(os); }

Logger New(std::shared_ptr<Writer> w, std::string_view level, bool json) {
  Logger l;
  // A null writer leaves core_ null, and Enabled then refuses every level.
  if (!w) return l;
  l.core_ = std::make_shared<Logger::Core>();
  l.core_->w = std::move(w);
  l.core_->level = ParseLevel(level);
  l.core_->json = json;
  return l;
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // With nothing to add, or on a discarding logger, the same handle comes back.
  if (!core_ || attrs.size() == 0) return *this;
  // The parent's prefix is copied and extended, so the parent keeps its own prefix while the Core
  // stays shared.
  std::string p = prefix_ ? *prefix_ : std::string();
  // Attributes are redacted and rendered now, in the Core's format, and not again per record.
  for (const Attr& a : attrs) appendChecked(p, a, core_->json);
  Logger l = *this;
  l.prefix_ = std::make_shared<const std::string>(std::move(p));
  return l;
}

void Logger::emit(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // The time is read before formatting, so it reflects the call rather than the moment the lock
  // was won.
  Time now = Time::Now();
  std::string line;
  line.reserve(96 + msg.size() + (prefix_ ? prefix_->size() : 0) + attrs.size() * 24);
  // core_ is non-null here, because Log and LogAttrs call emit only after Enabled.
  if (core_->json) {
    line += "{\"time\":";
    appendJSONString(line, FormatRFC3339NanoLocal(now));
    line += ",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    appendJSONString(line, msg);
  } else {
    line += "time=";
    line += rfc3339Millis(now);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    appendTextString(line, msg);
  }
  if (prefix_) line += *prefix_;
  for (const Attr& a : attrs) appendChecked(line, a, core_->json);
  line += core_->json ? "}\n" : "\n";

  // Only the write is serialised; the formatting above runs in parallel across threads.
  std::lock_guard lock(core_->mu);
  // A sink that fails has nowhere to report to; logging never stops the agent.
  (void)core_->w->Write(line);
}

}  // namespace durev::logging
