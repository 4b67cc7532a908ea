/*
 * Decides HTTP requests, database queries and database dials against a List, and reads loosely
 * written URLs so that the URL decided is the one fetched. CheckHTTP first refuses bad schemes,
 * user info, ports and paths, then tries each HTTP rule in order: admits() checks scheme, port,
 * method and path, and matchHost() checks the host and yields the addresses to pin. CheckDB and
 * CheckDial filter SQL rules by engine and port, then reuse matchHost. Every refusal goes through
 * denied(), so it wraps ErrNotAllowed, and a Decision points into the list that was asked.
 */
#include <cstring>

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "allowlist/decision_internal.h"
#include "allowlist/text.h"
#include "base/strings.h"
#include "base/url_userinfo.h"

namespace durev::allowlist {

const Error ErrNotAllowed = Error::New("fora da lista local do agente");

namespace {

// Uses the same default-port rule as List::Reach, so a rule with port 0 for "oracle" admits 1521
// only.
int64_t rulePort(const DBRule& r) { return r.Port != 0 ? r.Port : defaultPort(r.Engine); }

// A name with a control character (a decoded %00 among them) would be cut or
// read differently by whatever connects to it later, so it never matches.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A percent-escaped ASCII byte in a host ("%20", "%2e") hides the name that
// will really be used; such a host never matches.
bool hasEscapedASCII(std::string_view encodedHost) {
  for (size_t i = 0; i + 1 < encodedHost.size(); i++) {
    if (encodedHost[i] == '%' && encodedHost[i + 1] >= '0' && encodedHost[i + 1] <= '7') return true;
  }
  return false;
}

// A host with a character outside ASCII (written raw or escaped) never
// matches either: Unicode lower-casing can turn it into a rule's name
// ("İntranet" -> "intranet") while the HTTP client, converting it to an
// international name, would look up and reach a different host.
bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// How a host that can never match is shown in a refusal: as written, only
// its ASCII letters lower-cased.
std::string shownHost(std::string_view host) {
  std::string h = ToLowerASCII(text::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

}  // namespace

// The "@" escaping runs first, so the authority found here already ends at the last "@". A URL
// without "://" or with nothing after the authority is returned unchanged.
std::string EscapeLooseURL(std::string_view urlIn) {
  const std::string atEscaped = EscapeUserinfoAt(urlIn);
  std::string_view url = atEscaped;
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t rest = url.find_first_of("/?#", scheme + 3);
  if (rest == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, rest));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : url.substr(rest)) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c != 0 && std::strchr(" \"<>\\^`{|}", c) != nullptr)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

boost::system::result<boost::urls::url> ParseLooseURL(std::string_view textIn, bool reference) {
  const std::string text = EscapeLooseURL(textIn);
  auto parsed = reference ? boost::urls::parse_uri_reference(text) : boost::urls::parse_uri(text);
  if (!parsed) return parsed.error();
  boost::urls::url u = *parsed;
  const std::string path(u.encoded_path());
  if (!u.has_authority() || path.empty() || path.front() == '/' || u.has_port() ||
      u.host_type() != boost::urls::host_type::ipv4) {
    return u;
  }
  // The parser took an IPv4 address off the front of a longer host and read
  // the rest of the authority as the path: read the host whole, as a name.
  const boost::system::error_code invalid = boost::urls::grammar::error::invalid;
  const size_t hostEnd = path.find_first_of(":/");
  const std::string tail = path.substr(0, hostEnd);
  std::string rest = hostEnd == std::string::npos ? std::string() : path.substr(hostEnd);
  std::string port;
  bool hasPort = false;
  // A ":" right after the tail starts the port, which must be all digits. An empty port is kept,
  // and a "@" in the tail is refused, since the host could then hide user information.
  if (!rest.empty() && rest.front() == ':') {
    hasPort = true;
    const size_t slash = rest.find('/');
    port = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (port.find_first_not_of("0123456789") != std::string::npos) return invalid;
  }
  if (tail.find('@') != std::string::npos) return invalid;
  // Built anew from the parts, with the host set last: the parsed object's
  // own bookkeeping of where the path begins is as wrong as its reading.
  std::string text2 = std::string(u.scheme()) + "://";
  if (u.has_userinfo()) text2 += std::string(u.encoded_userinfo()) + "@";
  // "h" only holds the host's place. The real name, the parsed address plus the tail, is set
  // afterwards, and an invalid name throws and becomes a parse error.
  text2 += "h";
  if (hasPort) text2 += ":" + port;
  text2 += rest;
  if (u.has_query()) text2 += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) text2 += "#" + std::string(u.encoded_fragment());
  auto rebuilt = boost::urls::parse_uri_reference(text2);
  if (!rebuilt) return invalid;
  boost::urls::url whole = *rebuilt;
  try {
    whole.set_encoded_host_name(std::string(u.encoded_host()) + tail);
  } catch (const std::exception&) {
    return invalid;
  }
  return whole;
}

std::string hostPortText(std::string_view host, int64_t port) {
  // Any colon is taken to mean an IPv6 host, which is shown in brackets: ("::1", 8080) gives
  // "[::1]:8080".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The formatted overload in decision_internal.h formats first and then calls this one, so each
// refusal has the same prefix and the same wrapped error.
Error denied(std::string_view detail) {
  // Not a format: a "%w" inside the detail stays text.
  return WrapAs(ErrNotAllowed.text() + ": " + std::string(detail), ErrNotAllowed);
}

// The checks run in order: scheme, port, method, path. Only a method refusal gives a reason, so a
// rule that does not fit scheme or port stays silent.
Admit admits(const HTTPRule& rule, std::string_view scheme, int64_t port, std::string_view method,
             std::string_view path, std::string* reason) {
  if (!rule.Schemes.empty()) {
    bool found = false;
    for (const auto& s : rule.Schemes) found = found || s == scheme;
    if (!found) return Admit::kNo;
  }
  if (rule.Ports.empty()) {
    // Without listed ports the port must be the scheme's default, so a rule with no ports and no
    // schemes admits http on 80 and https on 443 only.
    if (port != (scheme == "http" ? 80 : 443)) return Admit::kNo;
  } else {
    bool found = false;
    for (int64_t p : rule.Ports) found = found || p == port;
    if (!found) return Admit::kNo;
  }
  bool methodOK = false;
  if (rule.Methods.empty()) {
    methodOK = method == "GET" || method == "HEAD";
  } else {
    for (const auto& m : rule.Methods) methodOK = methodOK || m == method;
  }
  if (!methodOK) {
    if (reason) *reason = fmt::format("método {} não liberado para {}", method, rule.Host);
    return Admit::kNoWithReason;
  }
  if (!rule.PathPrefix.empty()) {
    std::string_view p = rule.PathPrefix;
    // The prefix matches whole segments. "/api/" or "/api" admits "/api" and "/api/x" but not
    // "/apix", and a prefix of "/" becomes empty and admits every path.
    if (p.back() == '/') p.remove_suffix(1);
    if (!p.empty() && path != p && !(HasPrefix(path, p) && path.size() > p.size() && path[p.size()] == '/')) {
      return Admit::kNo;
    }
  }
  return Admit::kYes;
}

std::optional<std::vector<IP>> resolveInto(const Context& ctx, Resolver* resolver, std::string_view name,
                                           const std::function<bool(const IP&)>& keep) {
  // When there is no resolver, the lookup fails, or no address passes keep, the result is nullopt,
  // meaning no match. It is never an empty pin list, which would mean "connect by name".
  if (!resolver) return std::nullopt;
  auto addrs = resolver->LookupNetIP(ctx, "ip", name);
  if (!addrs.ok()) return std::nullopt;
  std::vector<IP> kept;
  for (const IP& a : *addrs) {
    IP ip = a.Unmap();
    if (keep(ip)) kept.push_back(ip);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::vector<IP>> matchHost(const Context& ctx, Resolver* resolver, std::string_view pattern,
                                         std::string_view target) {
  if (target.empty() || hasControl(target)) return std::nullopt;
  auto literal = parseIP(target);
  // A pattern with "/" that does not parse as CIDR falls through to the later checks. A literal
  // target is decided on its own address, while a name target is pinned to just those resolved
  // addresses inside the prefix.
  if (pattern.find('/') != std::string_view::npos) {
    if (auto prefix = parseCIDR(pattern)) {
      if (literal) {
        if (prefix->Contains(*literal)) return std::vector<IP>{*literal};
        return std::nullopt;
      }
      return resolveInto(ctx, resolver, target, [&](const IP& ip) { return prefix->Contains(ip); });
    }
  }
  if (auto want = parseIP(pattern)) {
    if (literal) {
      if (*literal == *want) return std::vector<IP>{*literal};
      return std::nullopt;
    }
    return resolveInto(ctx, resolver, target, [&](const IP& ip) { return ip == *want; });
  }
  if (literal) return std::nullopt;
  if (HasPrefix(pattern, "*.")) {
    // The suffix keeps its leading dot: "*.example.com" matches "a.example.com" and
    // "a.b.example.com" but not "example.com". Name matches pin nothing and connect by name.
    std::string_view suffix = pattern.substr(1);  // ".domain"
    if (HasSuffix(target, suffix)) return std::vector<IP>{};
    return std::nullopt;
  }
  if (target == pattern) return std::vector<IP>{};
  return std::nullopt;
}

Result<int64_t> portOf(const boost::urls::url_view& u) {
  std::string_view text = u.has_port() ? std::string_view(u.port()) : std::string_view();
  // The URL parser lets a second colon after the host start the path
  // ("http://h::1/x" reads as port "" and path ":1/x"); the port text then
  // runs up to the first "/".
  std::string_view path = u.encoded_path();
  if (u.has_authority() && !path.empty() && path[0] != '/') {
    std::string full(text);
    full += path.substr(0, path.find('/'));
    return denied("porta inválida {}", Quote(full));
  }
  // Defaults depend only on the scheme's lower-cased text: "http" gives 80, anything else 443.
  // CheckHTTP has already limited the scheme to http and https.
  if (text.empty()) return int64_t{ToLowerASCII(u.scheme()) == "http" ? 80 : 443};
  // Leading zeros are still the same number; anything else must be 1-65535.
  bool ok = text.find_first_not_of("0123456789") == std::string_view::npos;
  size_t nz = text.find_first_not_of('0');
  std::string_view digits = nz == std::string_view::npos ? std::string_view() : text.substr(nz);
  int64_t v = 0;
  // Leading zeros are dropped before counting, so "0080" gives 80. "0" and "000" leave no digits
  // and are refused, and the five-digit cap keeps the sum far from overflow before the 65535
  // check.
  ok = ok && !digits.empty() && digits.size() <= 5;
  if (ok) {
    for (char c : digits) v = v * 10 + (c - '0');
    ok = v <= 65535;
  }
  if (!ok) return denied("porta inválida {}", Quote(text));
  return v;
}

Result<std::string> canonicalPath(std::string_view escapedPath, std::string_view decodedPath) {
  // These checks look at the escaped text, where encoded separators, dots, "%" and NUL are still
  // visible. The dot-segment check looks at the decoded path, so "%2e%2e" is caught here as %2E
  // before decoding could hide it.
  if (escapedPath.find(';') != std::string_view::npos) return denied("caminho com ; não é aceito");
  std::string lower = ToLowerASCII(escapedPath);
  for (std::string_view token : {"%25", "%2e", "%2f", "%5c", "%00"}) {
    if (lower.find(token) != std::string::npos) {
      return denied("caminho com {} não é aceito", ToUpperASCII(token));
    }
  }
  if (hasDotSegment(decodedPath)) return denied("caminho com ../ não é aceito");
  if (decodedPath.empty()) return std::string("/");
  return std::string(decodedPath);
}

bool hasDotSegment(std::string_view path) {
  size_t start = 0;
  // The loop runs while start <= size, so a trailing empty segment is also looked at. "/a/.." and
  // "./x" are caught, "/a..b" is not, and any backslash counts as a dot segment.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path.find('\\') != std::string_view::npos;
}

bool dbAllowed(const DBRule& rule, std::string_view database) {
  for (const auto& d : rule.Databases) {
    // A "*" anywhere in the list admits every name, empty names included, before any name is
    // compared.
    if (d == "*") return true;
  }
  for (const auto& d : rule.Databases) {
    // Firebird names are compared exactly, while names for other engines are compared without
    // regard to case.
    if (rule.Engine == "firebird") {
      if (d == database) return true;
    } else if (text::EqualFold(d, database)) {
      return true;
    }
  }
  return false;
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // The last colon splits host from port. "[::1]:5432" gives host "::1" and port "5432", while
  // "::1:5432" and "[::1]" are refused, and any stray bracket refuses the address.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;  // missing port
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hp.size()) return false;  // missing port
    if (end + 1 != i) return false;          // too many colons / missing port
    host.assign(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host.assign(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return false;  // too many colons
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  port.assign(hp.substr(i + 1));
  return true;
}

Result<Decision> CheckHTTP(const List& l, const Context& ctx, Resolver* resolver, std::string_view method,
                           const boost::urls::url_view& u) {
  if (u.empty()) return denied("URL vazia");
  std::string scheme = text::ToLower(u.scheme());
  if (scheme != "http" && scheme != "https") return denied("esquema {} não permitido", Quote(u.scheme()));
  if (u.has_userinfo()) return denied("URL com usuário embutido não é aceita");
  const std::string rawHost = u.host_address();
  // A host with escaped ASCII or non-ASCII bytes is still parsed and shown, but it skips every
  // host match, so the request is refused. If a rule rejects the method, that reason is still
  // collected.
  const bool hostUsable = !hasEscapedASCII(u.encoded_host_address()) && isASCII(rawHost);
  std::string host = isASCII(rawHost) ? normHost(rawHost) : shownHost(rawHost);
  auto port = portOf(u);
  if (!port.ok()) return port.error();
  std::string m = text::ToUpper(method);
  auto path = canonicalPath(u.encoded_path(), u.path());
  if (!path.ok()) return path.error();

  std::string reason;
  for (const auto& rule : l.HTTP) {
    std::string why;
    Admit a = admits(rule, scheme, *port, m, *path, &why);
    // Only the first rule that names the method refusal keeps its reason. That reason replaces the
    // generic refusal only when no rule admits the request.
    if (a == Admit::kNoWithReason && reason.empty()) reason = std::move(why);
    if (a != Admit::kYes || !hostUsable) continue;
    if (auto pinned = matchHost(ctx, resolver, rule.Host, host)) {
      Decision d;
      d.Pinned = std::move(*pinned);
      d.HTTP = &rule;
      return d;
    }
  }
  if (!reason.empty()) return denied(std::string_view(reason));
  return denied("{}://{} não está liberado", scheme, hostPortText(host, *port));
}

Result<Decision> CheckDB(const List& l, const Context& ctx, Resolver* resolver, std::string_view engine,
                         std::string_view host, int64_t port, std::string_view database) {
  std::string eng = text::ToLower(engine);
  const bool usable = isASCII(host);
  std::string h = usable ? normHost(host) : shownHost(host);
  // The default port is set before filtering, so a rule with port 0 matches a query given either
  // port 0 or the default port written out.
  if (port == 0) port = defaultPort(eng);
  // An empty host, or one with a slash or backslash, is refused before any rule is tried, so a
  // rule can never match it.
  if (h.empty() || h.find_first_of("\\/") != std::string::npos) {
    return denied("host de banco inválido {}", Quote(h));
  }
  for (const auto& rule : l.SQL) {
    // A non-ASCII host skips every rule and goes straight to the refusal, which shows the host by
    // shownHost.
    if (!usable) break;
    if (rule.Engine != eng || rulePort(rule) != port || !dbAllowed(rule, database)) continue;
    if (auto pinned = matchHost(ctx, resolver, rule.Host, h)) {
      Decision d;
      d.Pinned = std::move(*pinned);
      d.DB = &rule;
      return d;
    }
  }
  return denied("banco {} {}/{} não está liberado", eng, hostPortText(h, port), database);
}

Result<Decision> CheckDial(const List& l, const Context& ctx, Resolver* resolver, std::string_view engine,
                           std::string_view address) {
  std::string hostText, portText;
  if (!splitHostPort(address, hostText, portText)) return denied("endereço inválido {}", Quote(address));
  auto port = ParseInt64(portText);
  if (!port) return denied("porta inválida {}", Quote(portText));
  std::string h = normHost(hostText);
  for (const auto& rule : l.SQL) {
    // Unlike CheckDB, the engine is not lower-cased and the port is not defaulted. The port must
    // equal the rule's effective port, and the Decision carries only the pinned addresses, with no
    // rule.
    if (!isASCII(hostText)) break;
    if (rule.Engine != engine || rulePort(rule) != *port) continue;
    if (auto pinned = matchHost(ctx, resolver, rule.Host, h)) {
      Decision d;
      d.Pinned = std::move(*pinned);
      return d;
    }
  }
  return denied("conexão a {} não está liberada", address);
}

}  // namespace durev::allowlist
