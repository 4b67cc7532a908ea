// CheckHTTP over arbitrary URL text against a fixed list. Whatever it admits
// must be admitted by the rule it names, checked here independently of the
// decision code; CheckDB, CheckDial and the address parsers must not crash.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "allowlist/decision.h"

using namespace durev;
using namespace durev::allowlist;

namespace {

// Prints the broken invariant and the input, then aborts so the fuzzer records a crash. The %.*s
// form prints a string_view that has no terminator.
[[noreturn]] void fail(const char* what, std::string_view url) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(url.size()), url.data());
  std::abort();
}

// Deterministic answers: names ending in ".mix" get addresses inside and
// outside 10.0.0.0/24 and 2001:db8::/64; other names are unknown.
class FakeResolver : public Resolver {
 public:
  Result<std::vector<IP>> LookupNetIP(const Context&, std::string_view, std::string_view host) override {
    if (host.size() < 4 || host.substr(host.size() - 4) != ".mix") return Error::New("no such host");
    uint8_t h = static_cast<uint8_t>(host.size());
    std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
    v6[15] = h;
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 10;
    mapped[15] = static_cast<uint8_t>(h + 1);
    return std::vector<IP>{IP::V4(192, 168, 0, h), IP::V4(10, 0, 0, h), IP::V6(v6), IP::V6(mapped)};
  }
};

// Built and validated once. It holds five HTTP rules and two database rules: an exact name with a
// path prefix, a wildcard name with scheme, port and method limits, an IPv4 prefix, an IPv6
// prefix, and a v4-mapped address. A validation error aborts, because every later check depends on
// this list.
const List& fixedList() {
  static const List l = [] {
    List x;
    HTTPRule a;
    a.Host = "api.local";
    a.PathPrefix = "/rest/";
    x.HTTP.push_back(a);
    HTTPRule b;
    b.Host = "*.erp.local";
    b.Schemes = {"https"};
    b.Ports = {8443, 443};
    b.Methods = {"GET", "POST", "PUT"};
    x.HTTP.push_back(b);
    HTTPRule c;
    c.Host = "10.0.0.9/24";
    c.Schemes = {"http"};
    c.Methods = {"DELETE"};
    c.PathPrefix = "/v1";
    x.HTTP.push_back(c);
    HTTPRule d;
    d.Host = "2001:db8::/64";
    d.Ports = {80, 8080};
    x.HTTP.push_back(d);
    HTTPRule e;
    e.Host = "::ffff:172.16.0.1";
    e.Methods = {"PATCH"};
    x.HTTP.push_back(e);
    DBRule s;
    s.Engine = "sqlserver";
    s.Host = "10.0.0.0/24";
    s.Databases = {"ERP"};
    x.SQL.push_back(s);
    DBRule f;
    f.Engine = "firebird";
    f.Host = "*.erp.local";
    f.Databases = {"/dados/ERP.FDB"};
    x.SQL.push_back(f);
    if (x.Validate()) std::abort();
    return x;
  }();
  return l;
}

// Only A-Z are folded, so other bytes must match exactly. Strings of different lengths never
// match.
bool asciiIEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Works out from the parsed URL alone each condition that rule r imposes, and calls fail on the
// first one the admitted request breaks.
void checkAdmitted(const HTTPRule& r, const Decision& d, std::string_view method, const boost::urls::url_view& u,
                   std::string_view url) {
  std::string scheme(u.scheme());
  for (auto& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (scheme != "http" && scheme != "https") fail("scheme", url);
  if (!r.Schemes.empty() && std::find(r.Schemes.begin(), r.Schemes.end(), scheme) == r.Schemes.end()) {
    fail("scheme not in rule", url);
  }
  if (u.has_userinfo()) fail("user info admitted", url);

  // The default port follows the scheme. Leading zeros are stripped from an explicit port, so
  // "00443" becomes "443" and "000" becomes "0", which then fails the range check. More than five
  // digits fails outright.
  long port = scheme == "http" ? 80 : 443;
  if (u.has_port() && !u.port().empty()) {
    std::string t(u.port());
    size_t nz = t.find_first_not_of('0');
    t = nz == std::string::npos ? "0" : t.substr(nz);
    if (t.size() > 5) fail("long port admitted", url);
    port = std::strtol(t.c_str(), nullptr, 10);
  }
  if (port < 1 || port > 65535) fail("port range", url);
  // A rule with no ports admits only the scheme's default port.
  if (r.Ports.empty()) {
    if (port != (scheme == "http" ? 80 : 443)) fail("default port", url);
  } else if (std::find(r.Ports.begin(), r.Ports.end(), port) == r.Ports.end()) {
    fail("port not in rule", url);
  }

  bool methodOK = false;
  if (r.Methods.empty()) {
    // A rule with no methods admits only GET and HEAD, in any ASCII case.
    methodOK = asciiIEq(method, "GET") || asciiIEq(method, "HEAD");
  } else {
    for (const auto& m : r.Methods) methodOK = methodOK || asciiIEq(method, m);
  }
  if (!methodOK) fail("method", url);

  std::string_view esc = u.encoded_path();
  if (esc.find(';') != std::string_view::npos) fail("semicolon", url);
  if (!esc.empty() && esc[0] != '/') fail("path not starting with /", url);
  // Percent escapes of '%', '.', '/', '\' and NUL, in either hex case, must not reach an admitted
  // path. Only escapes with both hex digits present are examined.
  for (size_t i = 0; i + 2 < esc.size(); i++) {
    if (esc[i] != '%') continue;
    std::string tok{esc[i + 1], esc[i + 2]};
    if (asciiIEq(tok, "25") || asciiIEq(tok, "2e") || asciiIEq(tok, "2f") || asciiIEq(tok, "5c") || tok == "00") {
      fail("encoded token", url);
    }
  }
  std::string path = u.path();
  // An empty path counts as "/".
  if (path.empty()) path = "/";
  if (path.find('\\') != std::string::npos) fail("backslash", url);
  std::string seg;
  // Runs one past the end so the last segment is tested too. A "." or ".." segment anywhere fails.
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (seg == "." || seg == "..") fail("dot segment", url);
      seg.clear();
    } else {
      seg += path[i];
    }
  }
  // The prefix matches whole segments. /rest/ is trimmed to /rest, so /rest and /rest/x pass but
  // /restx fails.
  if (!r.PathPrefix.empty()) {
    std::string p = r.PathPrefix;
    if (p.back() == '/') p.pop_back();
    if (!p.empty() && path != p && path.rfind(p + "/", 0) != 0) fail("path prefix", url);
  }

  // The host: name rules are matched by name and never pin; address rules
  // pin only addresses they contain.
  std::string host(u.host_address());
  for (auto& ch : host) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  // A trailing dot is dropped before names are compared.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) fail("empty host admitted", url);
  std::string_view rawHost = u.encoded_host_address();
  // An escape whose first hex digit is 0-7 encodes an ASCII byte, and that must never appear in an
  // admitted host.
  for (size_t i = 0; i + 1 < rawHost.size(); i++) {
    if (rawHost[i] == '%' && rawHost[i + 1] >= '0' && rawHost[i + 1] <= '7') {
      fail("escaped ASCII in admitted host", url);
    }
  }
  for (unsigned char ch : host) {
    if (ch < 0x20 || ch == 0x7f) fail("control character in admitted host", url);
  }
  auto prefix = parseCIDR(r.Host);
  auto addr = parseIP(r.Host);
  // Whether this is an address rule is decided by parsing r.Host with the same address parsers.
  if (prefix || addr) {
    if (d.Pinned.empty()) fail("address rule without pinned addresses", url);
    for (const auto& a : d.Pinned) {
      // With a prefix, each pinned address must lie inside it. With a single address, each one
      // must equal it.
      if (prefix ? !prefix->Contains(a) : !(a == *addr)) fail("pinned address outside rule", url);
    }
  } else {
    if (!d.Pinned.empty()) fail("name rule pinned addresses", url);
    if (parseIP(host)) fail("name rule admitted an address literal", url);
    if (r.Host.rfind("*.", 0) == 0) {
      // substr(1) keeps the leading dot, so *.erp.local gives .erp.local: a.erp.local matches but
      // erp.local does not.
      std::string suffix = r.Host.substr(1);
      // Byte comparison: ".erp.local" (an empty first label) ends with the suffix too.
      if (host.size() < suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
        fail("wildcard", url);
      }
    } else if (host != r.Host) {
      fail("exact name", url);
    }
  }
}

}  // namespace

// The first byte picks one of eight methods (data[0] % 8), and the rest is the target text. Empty
// input is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kMethods[] = {"GET", "get", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  static FakeResolver resolver;
  if (size == 0) return 0;
  std::string_view method = kMethods[data[0] % 8];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const List& l = fixedList();
  Context ctx = Context::Background();

  auto parsed = boost::urls::parse_uri(text);
  if (parsed) {
    auto d = CheckHTTP(l, ctx, &resolver, method, *parsed);
    if (d.ok()) {
      // An admitted HTTP decision must name an HTTP rule and no database rule.
      if (!d->HTTP || d->DB) fail("decision without its rule", text);
      checkAdmitted(*d->HTTP, *d, method, *parsed, text);
    } else if (!Is(d.error(), ErrNotAllowed)) {
      // Every refusal must carry ErrNotAllowed.
      fail("refusal without the sentinel", text);
    }
  }

  // The same bytes as a database target and a dial address.
  auto db = CheckDB(l, ctx, &resolver, "sqlserver", text, 1433, "erp");
  if (!db.ok() && !Is(db.error(), ErrNotAllowed)) fail("db refusal without the sentinel", text);
  // There is only one sqlserver rule, so an admitted target must point at l.SQL[0] and pin at
  // least one address.
  if (db.ok() && (db->DB != &l.SQL[0] || db->Pinned.empty())) fail("db decision", text);
  auto dial = CheckDial(l, ctx, &resolver, "firebird", text);
  // Dial results are checked only for how they refuse.
  if (!dial.ok() && !Is(dial.error(), ErrNotAllowed)) fail("dial refusal without the sentinel", text);

  // Address parsers: what parses prints back to the same address.
  if (auto ip = parseIP(text)) {
    // Printing an address and parsing it again must give an equal address.
    auto again = parseIP(ip->String());
    if (!again || !(*again == *ip)) fail("address round trip", text);
  }
  if (auto p = parseCIDR(text)) {
    // A prefix must contain its own base address.
    if (!p->Contains(p->Addr)) fail("prefix does not contain its own address", text);
  }
  return 0;
}
