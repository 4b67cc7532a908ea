/*
 * Parses IPv4 and IPv6 text and CIDR prefixes into IP and Prefix, which the allowlist uses to
 * match addresses. normalize and validateTransport clean up HTTP and database rules in place, and
 * List::Validate runs them over every rule. The WriteJSON and ToJSON overloads turn rules and
 * lists back into JSON. An IPv4-mapped IPv6 address is turned into plain IPv4 when it is parsed as
 * an address and when it is matched, so a mapped address and its IPv4 form compare equal.
 */
#include "allowlist/allowlist.h"

#include <fmt/format.h>

#include "allowlist/text.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace durev::allowlist {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad: exactly four decimal fields of 0-255 without leading zeros.
std::optional<IP> parseIPv4(std::string_view s) {
  IP ip;
  ip.family = 4;
  int fields = 0;
  int val = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (isDigit(c)) {
      // A second digit after a lone '0' means a leading zero, so "01" is refused but "0" is
      // accepted.
      if (digits == 1 && val == 0) return std::nullopt;  // leading zero
      val = val * 10 + (c - '0');
      digits++;
      if (val > 255) return std::nullopt;
    } else if (c == '.') {
      // A dot needs digits before it, and a fourth dot is refused, so "1..2.3" and "1.2.3.4.5"
      // fail.
      if (digits == 0 || fields == 3) return std::nullopt;
      ip.bytes[static_cast<size_t>(fields++)] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  // The last field has no dot after it and is stored here, so "1.2.3" and "1.2.3.4." are refused.
  if (fields != 3 || digits == 0) return std::nullopt;
  ip.bytes[3] = static_cast<uint8_t>(val);
  return ip;
}

// Standard IPv6 text: hex fields of at most four digits, one "::", an
// optional IPv4 tail in the last 32 bits. Zones are refused.
std::optional<IP> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> b{};
  if (s.find('%') != std::string_view::npos) return std::nullopt;
  // ellipsis holds the byte offset where "::" stands, or -1 if there is none; the bytes written
  // after it are moved to the end at the close.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IP::V6(b);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      int h = hexVal(s[off]);
      if (h < 0) break;
      // A fifth hex digit in one field is refused, so fields never exceed 16 bits.
      if (off > 3) return std::nullopt;
      acc = (acc << 4) + static_cast<uint32_t>(h);
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      // An IPv4 tail must fill the last four bytes. Without "::" it may only start at byte 12;
      // with "::" the shift below moves it to the end.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      // Parses from the start of the field, so the decimal digits already read as hex are parsed
      // again as decimal.
      auto v4 = parseIPv4(s);
      if (!v4) return std::nullopt;
      for (size_t k = 0; k < 4; k++) b[static_cast<size_t>(i) + k] = v4->bytes[k];
      s = {};
      i += 4;
      break;
    }
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    b[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // After a field only ':' may follow, and a trailing single ':' such as "1:2:" is refused.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over once 16 bytes are filled, such as a ninth field, makes the whole address
  // invalid.
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    // Moves the fields written after "::" to the end and zeroes the gap. For "fe80::1": i=4 and
    // ellipsis=2, so n=12, b[14..15] get 00 01, and b[2..13] are zeroed.
    for (int j = i - 1; j >= ellipsis; j--)
      b[static_cast<size_t>(j) + static_cast<size_t>(n)] = b[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; j++) b[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one field
  }
  return IP::V6(b);
}

// The address as written (an IPv4-mapped address stays IPv6).
std::optional<IP> parseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') return parseIPv4(s);
    if (c == ':') return parseIPv6(s);
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.family = 4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& b) {
  IP ip;
  ip.family = 6;
  ip.bytes = b;
  return ip;
}

// Only ::ffff:a.b.c.d, meaning ten zero bytes followed by ff ff, becomes a.b.c.d. Every other
// address is returned unchanged.
IP IP::Unmap() const {
  if (family != 6) return *this;
  for (int i = 0; i < 10; i++) {
    if (bytes[static_cast<size_t>(i)] != 0) return *this;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return *this;
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IP::String() const {
  if (family == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (family != 6) return "invalid IP";
  auto field = [&](int i) {
    const auto at = static_cast<size_t>(i) * 2;
    return static_cast<unsigned>(bytes[at] << 8 | bytes[at + 1]);
  };
  // The longest run of two or more zero fields (the first on a tie) becomes "::".
  int zs = -1, ze = -1;
  for (int i = 0; i < 8; i++) {
    int j = i;
    while (j < 8 && field(j) == 0) j++;
    // The comparison is strict, so on a tie the first run wins. 2001:db8:0:0:1:0:0:1 prints as
    // "2001:db8::1:0:0:1".
    if (j - i >= 2 && j - i > ze - zs) {
      zs = i;
      ze = j;
    }
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == zs) {
      out += "::";
      // Jumps to the first field after the run. For "::1", zs=0 and ze=7, so only field 7 is
      // printed after "::".
      i = ze;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    out += fmt::format("{:x}", field(i));
  }
  return out;
}

// Compares whole bytes and then the masked part of the next byte. This relies on Addr having its
// host bits zeroed, which parseCIDR does. For /20, full=2, rest=4 and mask=0xf0.
bool Prefix::Contains(const IP& ip) const {
  IP a = ip.Unmap();
  if (!a.IsValid() || a.family != Addr.family) return false;
  int full = Bits / 8;
  for (int i = 0; i < full; i++) {
    if (a.bytes[static_cast<size_t>(i)] != Addr.bytes[static_cast<size_t>(i)]) return false;
  }
  int rest = Bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[static_cast<size_t>(full)] & mask) == Addr.bytes[static_cast<size_t>(full)];
}

std::string Prefix::String() const { return fmt::format("{}/{}", Addr.String(), Bits); }

std::optional<IP> parseIP(std::string_view s) {
  auto ip = parseAddr(s);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

std::optional<Prefix> parseCIDR(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The address is kept as written, without unmapping, so a mapped address allows up to 128 bits
  // here.
  auto ip = parseAddr(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  // Plain decimal only: no sign, no leading zero.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int max = ip->Is4() ? 32 : 128;
  if (n > max) return std::nullopt;
  Prefix p{*ip, n};
  // A mapped IPv4 prefix is matched as the IPv4 prefix it covers, since
  // addresses are always compared unmapped.
  IP un = ip->Unmap();
  if (un.Is4() && n >= 96) p = Prefix{un, n - 96};
  int full = p.Bits / 8;
  size_t len = p.Addr.Is4() ? 4 : 16;
  if (static_cast<size_t>(full) < len) {
    int rest = p.Bits % 8;
    p.Addr.bytes[static_cast<size_t>(full)] &= static_cast<uint8_t>(rest == 0 ? 0 : 0xff << (8 - rest));
    for (size_t i = static_cast<size_t>(full) + 1; i < len; i++) p.Addr.bytes[i] = 0;
  }
  return p;
}

// Trims and lowercases, then drops a trailing dot, then '[' and ']'. "[::1]" becomes "::1" and
// "Example.COM." becomes "example.com".
std::string normHost(std::string_view host) {
  std::string h = text::ToLower(text::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  return h;
}

// Accepts an IP, a CIDR or a hostname. Labels take only lowercase letters, digits, '-' and '_', so
// the pattern must already be lowercased, as normHost does.
Error validateHostPattern(std::string_view pattern) {
  if (pattern.empty()) return Error::New("host vazio");
  if (parseCIDR(pattern) || parseIP(pattern)) return {};
  bool wildcard = HasPrefix(pattern, "*.") && pattern.size() > 1;
  std::string_view rest = wildcard ? pattern.substr(2) : pattern;
  if (rest.empty() || rest.find('*') != std::string_view::npos) {
    return Error::New(fmt::format("host inválido {} (curinga só no começo, como *.empresa.local)", Quote(pattern)));
  }
  // A wildcard must cover at least two labels. "*.empresa.local" passes, and "*.local" is refused.
  if (wildcard && rest.find('.') == std::string_view::npos) {
    return Error::New(fmt::format("curinga amplo demais {}", Quote(pattern)));
  }
  size_t start = 0;
  while (true) {
    size_t dot = rest.find('.', start);
    std::string_view label = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ok = !label.empty() && label.size() <= 63;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_')) ok = false;
    }
    if (!ok) return Error::New(fmt::format("host inválido {}", Quote(pattern)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

// Returns 0 for any engine not listed.
int defaultPort(std::string_view engine) {
  if (engine == "sqlserver") return 1433;
  if (engine == "oracle") return 1521;
  if (engine == "firebird") return 3050;
  return 0;
}

// Rewrites the rule in place, so a caller keeps the normalized host, lowercased schemes and
// uppercased methods. Empty port, scheme and method lists pass.
Error normalize(HTTPRule& r) {
  r.Host = normHost(r.Host);
  if (Error err = validateHostPattern(r.Host)) return err;
  for (int64_t p : r.Ports) {
    if (p < 1 || p > 65535) return Error::New(fmt::format("porta inválida {}", p));
  }
  for (auto& s : r.Schemes) {
    s = text::ToLower(s);
    if (s != "http" && s != "https") {
      return Error::New(fmt::format("esquema inválido {} (use http ou https)", Quote(s)));
    }
  }
  for (auto& m : r.Methods) {
    m = text::ToUpper(text::TrimSpace(m));
    if (m.empty() || hasAny(m, " \t/")) return Error::New(fmt::format("método inválido {}", Quote(m)));
  }
  if (!r.PathPrefix.empty() && r.PathPrefix[0] != '/') return Error::New("path_prefix precisa começar com /");
  return {};
}

Error normalize(DBRule& r) {
  r.Engine = text::ToLower(r.Engine);
  if (r.Engine != "sqlserver" && r.Engine != "oracle" && r.Engine != "firebird") {
    return Error::New(fmt::format("engine inválida {} (use sqlserver, oracle ou firebird)", Quote(r.Engine)));
  }
  r.Host = normHost(r.Host);
  if (Error err = validateHostPattern(r.Host)) return err;
  // Unlike HTTP ports, 0 passes here.
  if (r.Port < 0 || r.Port > 65535) return Error::New(fmt::format("porta inválida {}", r.Port));
  if (r.Databases.empty()) return Error::New("liste ao menos um banco (ou \"*\" para todos)");
  for (const auto& d : r.Databases) {
    if (text::TrimSpace(d).empty()) return Error::New("nome de banco vazio");
  }
  return validateTransport(r);
}

// Encrypt may only be empty or "disable", after trimming and lowercasing. Each transport option is
// accepted only for the engine it names.
Error validateTransport(DBRule& r) {
  r.Encrypt = text::ToLower(text::TrimSpace(r.Encrypt));
  if (!r.Encrypt.empty() && r.Encrypt != "disable") {
    return Error::New(fmt::format("encrypt inválido {} (use disable ou deixe em branco)", Quote(r.Encrypt)));
  }
  if (r.Encrypt == "disable" && r.Engine == "oracle") return Error::New("encrypt não se aplica a oracle");
  if ((r.TrustServerCertificate || !r.CAFile.empty()) && r.Engine != "sqlserver") {
    return Error::New("trust_server_certificate e ca_file são só para sqlserver");
  }
  if (r.TrustServerCertificate && !r.CAFile.empty()) {
    return Error::New("use ca_file ou trust_server_certificate, não os dois");
  }
  if (r.LegacyAuth && r.Engine != "firebird") return Error::New("legacy_auth é só para firebird");
  return {};
}

// Returns a readable phrase for each option that turns off a transport protection, and an empty
// list when none is set.
std::vector<std::string> DBRule::OptOuts() const {
  std::vector<std::string> out;
  if (Encrypt == "disable") out.emplace_back("conexão sem criptografia");
  if (TrustServerCertificate) out.emplace_back("aceita qualquer certificado do servidor");
  if (LegacyAuth) out.emplace_back("aceita Legacy_Auth");
  return out;
}

// Stops at the first bad rule and names it by list and index, as in "http[2]: porta inválida 0".
// Rules before it are already normalized in place.
Error List::Validate() {
  for (size_t i = 0; i < HTTP.size(); i++) {
    if (Error err = normalize(HTTP[i])) return Wrap(fmt::format("http[{}]: %w", i), err);
  }
  for (size_t i = 0; i < SQL.size(); i++) {
    if (Error err = normalize(SQL[i])) return Wrap(fmt::format("sql[{}]: %w", i), err);
  }
  return {};
}

namespace {

// always writes the key even for an empty list. Databases use it, so "databases" is always
// present.
void stringList(JsonWriter& w, std::string_view key, const std::vector<std::string>& v, bool always) {
  if (v.empty() && !always) return;
  w.key(key);
  w.beginArray();
  for (const auto& s : v) w.string(s);
  w.endArray();
}

}  // namespace

void WriteJSON(JsonWriter& w, const HTTPRule& r) {
  w.beginObject();
  w.field("host", r.Host);
  if (!r.Ports.empty()) {
    w.key("ports");
    w.beginArray();
    for (int64_t p : r.Ports) w.integer(p);
    w.endArray();
  }
  stringList(w, "schemes", r.Schemes, false);
  w.fieldOmitEmpty("path_prefix", r.PathPrefix);
  stringList(w, "methods", r.Methods, false);
  w.fieldOmitEmpty("ca_file", r.CAFile);
  w.fieldOmitEmpty("insecure_skip_verify", r.InsecureSkipVerify);
  w.endObject();
}

void WriteJSON(JsonWriter& w, const DBRule& r) {
  w.beginObject();
  w.field("engine", r.Engine);
  w.field("host", r.Host);
  w.fieldOmitEmpty("port", r.Port);
  stringList(w, "databases", r.Databases, true);
  w.fieldOmitEmpty("encrypt", r.Encrypt);
  w.fieldOmitEmpty(json_key::kTrustServerCertificate, r.TrustServerCertificate);
  w.fieldOmitEmpty(json_key::kCAFile, r.CAFile);
  w.fieldOmitEmpty(json_key::kLegacyAuth, r.LegacyAuth);
  w.endObject();
}

void WriteJSON(JsonWriter& w, const List& l) {
  w.beginObject();
  if (!l.HTTP.empty()) {
    w.key("http");
    w.beginArray();
    for (const auto& r : l.HTTP) WriteJSON(w, r);
    w.endArray();
  }
  if (!l.SQL.empty()) {
    w.key("sql");
    w.beginArray();
    for (const auto& r : l.SQL) WriteJSON(w, r);
    w.endArray();
  }
  w.endObject();
}

std::string ToJSON(const HTTPRule& r) {
  JsonWriter w;
  WriteJSON(w, r);
  return w.take();
}

std::string ToJSON(const DBRule& r) {
  JsonWriter w;
  WriteJSON(w, r);
  return w.take();
}

std::string ToJSON(const List& l) {
  JsonWriter w;
  WriteJSON(w, l);
  return w.take();
}

}  // namespace durev::allowlist
