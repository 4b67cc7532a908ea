/*
 * Confines what an ODBC driver running on the current thread may resolve and connect to, and
 * records how its dials and TLS checks went. A DialGuardScope builds a shared State and publishes
 * it through the thread-local tGuard; the exported getaddrinfo, connect, getenv and GnuTLS
 * replacements act on that State and behave as the C library's own when it is unset. Lookups of
 * the request's host are answered with the decision's pinned addresses, and every looked-up
 * address is remembered against the name asked for. connect maps the address back to that name,
 * asks GuardDialer::DialContext again and records the outcome. A cancel of the scope's context
 * shuts down the sockets being connected.
 */
#include "sql/odbc/dial_guard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "executor/dialer.h"

extern char** environ;

namespace durev::sql::odbc {

// Shared by the scope, the interposed functions and the context's done callback; the fields from
// mu down are read and written only under mu.
struct DialGuardScope::State {
  Context ctx = Context::Background();
  // Not owned: the GuardDialer given to the constructor must outlive the scope.
  const GuardDialer* dialer = nullptr;
  std::string confPath;
  // Answered by getenv before the process environment is scanned.
  std::vector<std::pair<std::string, std::string>> env;

  mutable std::mutex mu;
  std::vector<std::pair<allowlist::IP, std::string>> names;  // looked-up address -> name asked for
  // Only the first refusal is kept; later ones leave it untouched.
  Error refusal;
  std::optional<TLSCertError::Reason> tls;
  std::vector<std::string> dialed;
  std::string lastTarget;
  std::vector<int> socks;  // duplicates of the sockets being connected
  bool cancelled = false;
};

namespace {

// Set by the constructor and cleared by the destructor, so only the thread that built the scope is
// guarded and lookups on other threads pass straight through.
constinit thread_local DialGuardScope::State* tGuard = nullptr;

// ASCII-only case folding: "DB.Local" equals "db.local", but bytes outside A–Z must match exactly.
bool sameHost(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "[::1]" becomes "::1"; a lone "[" or an unbalanced bracket is left as it is.
std::string stripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return std::string(h.substr(1, h.size() - 2));
  return std::string(h);
}

std::optional<allowlist::IP> fromSockaddr(const sockaddr* sa, int* port) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    if (port) *port = ntohs(in->sin_port);
    return allowlist::IP::V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    if (port) *port = ntohs(in6->sin6_port);
    return allowlist::IP::V6(b).Unmap();
  }
  return std::nullopt;
}

// The sockaddr for ip:port on a socket of the given family (an IPv4 address
// on an IPv6 socket is written IPv4-mapped).
bool toSockaddr(const allowlist::IP& ip, int port, int family, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    // An IPv6 address cannot go on an IPv4 socket.
    if (!ip.Is4()) return false;
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<uint16_t>(port));
  if (ip.Is4()) {
    uint8_t m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(m + 12, ip.bytes.data(), 4);
    std::memcpy(&in6->sin6_addr, m, 16);
  } else {
    std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
  }
  len = sizeof(sockaddr_in6);
  return true;
}

// Numeric hosts never take the pinned-name path in guardedGetaddrinfo.
std::optional<allowlist::IP> parseLiteral(const std::string& host) {
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a4);
    return allowlist::IP::V4(b[0], b[1], b[2], b[3]);
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &a6, 16);
    return allowlist::IP::V6(b).Unmap();
  }
  return std::nullopt;
}

using GetaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
using VerifyPeersFn = int (*)(void*, unsigned*);
using CheckHostnameFn = unsigned (*)(void*, const char*);

// RTLD_NEXT skips this executable's own definition, so the hooks reach the library's real function
// instead of calling themselves.
void* nextSymbol(const char* name, const char* library) {
  void* p = ::dlsym(RTLD_NEXT, name);
  if (!p && library) {
    // The driver's own dependencies are not in the global scope when it was
    // loaded privately; it is loaded by the time it calls us.
    if (void* h = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD)) {
      // RTLD_NOLOAD only finds a library already loaded, and dlclose just drops the extra
      // reference taken here.
      p = ::dlsym(h, name);
      ::dlclose(h);
    }
  }
  return p;
}

GetaddrinfoFn realGetaddrinfo() {
  // Looked up once; the function-local static makes the first call's initialisation thread-safe.
  static auto fn = reinterpret_cast<GetaddrinfoFn>(nextSymbol("getaddrinfo", nullptr));
  return fn;
}
ConnectFn realConnect() {
  static auto fn = reinterpret_cast<ConnectFn>(nextSymbol("connect", nullptr));
  return fn;
}

// Every address in the list is appended; connect searches from the back, so the latest lookup wins
// when two names share an address.
void remember(DialGuardScope::State* g, const addrinfo* list, const std::string& name) {
  std::lock_guard lk(g->mu);
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    if (auto ip = fromSockaddr(ai->ai_addr, nullptr)) g->names.emplace_back(*ip, name);
  }
}

int guardedGetaddrinfo(DialGuardScope::State* g, const char* node, const char* service, const addrinfo* hints,
                       addrinfo** res) {
  auto real = realGetaddrinfo();
  std::string host = stripBrackets(node);
  const GuardDialer& d = *g->dialer;
  // Only a non-numeric host matching the pinned host (letter case and brackets ignored), with a
  // non-empty pinned list, is answered from the pins.
  if (!parseLiteral(host) && sameHost(host, stripBrackets(d.pinned)) && !d.decision.Pinned.empty()) {
    // The request's own name: only the addresses its decision pinned.
    addrinfo h{};
    if (hints) h = *hints;
    // AI_NUMERICHOST makes each pinned address a plain conversion with no DNS query; dropping
    // AI_ADDRCONFIG and AI_CANONNAME keeps the conversion from filtering or naming the address.
    h.ai_flags = (h.ai_flags | AI_NUMERICHOST) & ~(AI_ADDRCONFIG | AI_CANONNAME);
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const auto& ip : d.decision.Pinned) {
      // The caller's family hint is honoured: an AF_INET lookup gets only IPv4 pins.
      if (h.ai_family == AF_INET && !ip.Is4()) continue;
      if (h.ai_family == AF_INET6 && ip.Is4()) continue;
      addrinfo* one = nullptr;
      // Each pin is converted on its own and the results are chained in pin order, so the driver
      // tries the addresses in the decision's order.
      if (real(ip.String().c_str(), service, &h, &one) != 0 || !one) continue;
      *tail = one;
      while (*tail) tail = &(*tail)->ai_next;
    }
    // No pin fits the requested family.
    if (!head) return EAI_NONAME;
    remember(g, head, host);
    *res = head;
    return 0;
  }
  // Other names, numeric hosts and redirects resolve normally but are still remembered, so connect
  // can recover the name.
  int rc = real(node, service, hints, res);
  if (rc == 0) remember(g, *res, host);
  return rc;
}

// Fails a refused dial without touching the network. A non-blocking
// socket is told the attempt is under way and is left unconnected, so the
// driver's wait for it ends at once with a failure (FreeTDS would otherwise
// sit out its whole connect time-out after an immediate error).
int refuse(int fd, int err) {
  int flags = ::fcntl(fd, F_GETFL);
  errno = flags >= 0 && (flags & O_NONBLOCK) ? EINPROGRESS : err;
  return -1;
}

int guardedConnect(DialGuardScope::State* g, int fd, const sockaddr* addr) {
  int port = 0;
  auto ip = fromSockaddr(addr, &port);
  std::string name;
  {
    std::lock_guard lk(g->mu);
    // Newest entries are searched first.
    for (auto it = g->names.rbegin(); it != g->names.rend(); ++it) {
      if (it->first == *ip) {
        name = it->second;
        break;
      }
    }
    // An address never seen in a lookup is judged under its own text.
    if (name.empty()) name = ip->String();
    // Set before any refusal, so refusal messages and lastTarget() name this attempt.
    g->lastTarget = allowlist::hostPortText(name, port);
    if (g->cancelled || g->ctx.done()) return refuse(fd, ECANCELED);
  }
  // Called outside the lock because the allowlist check may resolve names.
  auto decision = g->dialer->DialContext(g->ctx, name, port);
  if (!decision) {
    std::lock_guard lk(g->mu);
    if (!g->refusal) g->refusal = decision.error();
    return refuse(fd, EACCES);
  }
  // Only admitted addresses: the one asked for when the decision pins it (or
  // pins nothing, so the name's own resolution stands), else the first
  // pinned address the socket can reach.
  allowlist::IP target = *ip;
  const auto& pinned = decision->Pinned;
  if (!pinned.empty() && std::find(pinned.begin(), pinned.end(), *ip) == pinned.end()) {
    bool found = false;
    for (const auto& p : pinned) {
      if (addr->sa_family == AF_INET6 || p.Is4()) {
        target = p;
        found = true;
        break;
      }
    }
    // An IPv4 socket with only IPv6 pins.
    if (!found) {
      std::lock_guard lk(g->mu);
      if (!g->refusal) {
        g->refusal = Wrap("%w: " + std::string("endereço não fixado para ") + g->lastTarget, allowlist::ErrNotAllowed);
      }
      return refuse(fd, EACCES);
    }
  }
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(target, port, addr->sa_family, ss, len)) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // Keepalive probes start after 30 s idle and repeat every 30 s, so a silent peer on a long query
  // is noticed.
  int one = 1, idle = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  {
    std::lock_guard lk(g->mu);
    g->dialed.push_back(allowlist::hostPortText(target.String(), port));
    // A duplicate of our own, so a cancel can shut the socket down even
    // after the driver closed its number and the number was reused.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) g->socks.push_back(dup);
  }
  // Connects to the admitted target, not necessarily the address the driver passed.
  return realConnect()(fd, reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace

Result<allowlist::Decision> GuardDialer::DialContext(const Context& ctx, std::string_view host, int64_t port) const {
  // The request's own host and port return the stored decision, e.g. "[::1]" pinned at 1433 and
  // "::1", 1433 asked; any other destination with no allowlist is refused.
  if (sameHost(stripBrackets(host), stripBrackets(pinned)) && port == pinnedPort) return decision;
  if (!list) return allowlist::ErrNotAllowed;
  return allowlist::CheckDial(*list, ctx, resolver.get(), engine, executor::hostPort(stripBrackets(host), port));
}

DialGuardScope::DialGuardScope(const Context& ctx, const GuardDialer& dialer, std::string confPath,
                               std::vector<std::pair<std::string, std::string>> env)
    : state_(std::make_shared<State>()) {
  state_->ctx = ctx;
  state_->dialer = &dialer;
  state_->confPath = std::move(confPath);
  state_->env = std::move(env);
  std::weak_ptr<State> weak = state_;
  // The callback holds only a weak reference, so a cancel after the scope is gone does nothing;
  // shutting down the duplicates wakes a driver blocked on those sockets.
  sub_ = ctx.onDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->cancelled = true;
      for (int fd : s->socks) ::shutdown(fd, SHUT_RDWR);
    }
  });
  // Published last, once the State is complete.
  tGuard = state_.get();
}

DialGuardScope::~DialGuardScope() {
  // Cleared first, so calls made during teardown bypass the guard.
  tGuard = nullptr;
  sub_.reset();
  std::lock_guard lk(state_->mu);
  // Duplicates not handed out by takeSocket are closed here.
  for (int fd : state_->socks) ::close(fd);
  state_->socks.clear();
}

Error DialGuardScope::refusal() const {
  std::lock_guard lk(state_->mu);
  return state_->refusal;
}
std::optional<TLSCertError::Reason> DialGuardScope::tlsFailure() const {
  std::lock_guard lk(state_->mu);
  return state_->tls;
}
std::vector<std::string> DialGuardScope::dialed() const {
  std::lock_guard lk(state_->mu);
  return state_->dialed;
}
std::string DialGuardScope::lastTarget() const {
  std::lock_guard lk(state_->mu);
  return state_->lastTarget;
}

// Hands the most recent duplicate to the caller, who then owns it; the destructor will not close
// it. -1 when none is left.
int DialGuardScope::takeSocket() {
  std::lock_guard lk(state_->mu);
  if (state_->socks.empty()) return -1;
  int fd = state_->socks.back();
  state_->socks.pop_back();
  return fd;
}

// True only when the default lookup of all three names binds to this executable's definitions.
bool InterpositionActive() {
  return ::dlsym(RTLD_DEFAULT, "connect") == reinterpret_cast<void*>(&::connect) &&
         ::dlsym(RTLD_DEFAULT, "getaddrinfo") == reinterpret_cast<void*>(&::getaddrinfo) &&
         ::dlsym(RTLD_DEFAULT, "getenv") == reinterpret_cast<void*>(&::getenv);
}

}  // namespace durev::sql::odbc

using durev::sql::odbc::tGuard;

// ---------------------------------------------------------------------------
// The interposed C library and TLS entry points. Exported from the
// executable (see CMakeLists.txt), so every library of the process binds to
// them; without a guard on the thread they are the C library's own.

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  // Lookups with no node (service only) pass through unguarded.
  if (auto* g = tGuard; g && node) return durev::sql::odbc::guardedGetaddrinfo(g, node, service, hints, res);
  return durev::sql::odbc::realGetaddrinfo()(node, service, hints, res);
}

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  // Other families, such as AF_UNIX, pass through.
  if (auto* g = tGuard; g && addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
    return durev::sql::odbc::guardedConnect(g, fd, addr);
  }
  return durev::sql::odbc::realConnect()(fd, addr, len);
}

// A plain scan of the environment, as the C library does; no symbol lookup,
// so it is safe however early it is called.
extern "C" char* getenv(const char* name) noexcept {
  // The scope's entries come first; FREETDSCONF becomes the scope's file (null when it has none),
  // and every other TDS* or FREETDS* name reads as unset, so the process environment cannot change
  // the driver's settings.
  if (auto* g = tGuard) {
    for (auto& [key, value] : g->env) {
      if (key == name) return value.data();
    }
    if (std::strcmp(name, "FREETDSCONF") == 0) return g->confPath.empty() ? nullptr : g->confPath.data();
    if (std::strncmp(name, "TDS", 3) == 0 || std::strncmp(name, "FREETDS", 7) == 0) return nullptr;
  }
  size_t n = std::strlen(name);
  // An empty name or one holding '=' never matches an entry.
  if (n == 0 || std::strchr(name, '=')) return nullptr;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  }
  return nullptr;
}

namespace {
// GnuTLS's GNUTLS_CERT_SIGNER_NOT_FOUND status bit.
constexpr unsigned kCertSignerNotFound = 1u << 6;
}

// NOLINTNEXTLINE(readability-identifier-naming): GnuTLS's own symbol, interposed
extern "C" int gnutls_certificate_verify_peers2(void* session, unsigned* status) {
  static auto real = reinterpret_cast<durev::sql::odbc::VerifyPeersFn>(
      durev::sql::odbc::nextSymbol("gnutls_certificate_verify_peers2", "libgnutls.so.30"));
  // With GnuTLS not loaded, the call fails with a negative result, as GnuTLS errors do.
  if (!real) return -1;
  int rc = real(session, status);
  // A failed call or any status bit counts; only the first reason is kept.
  if (auto* g = tGuard; g && (rc < 0 || (status && *status != 0))) {
    std::lock_guard lk(g->mu);
    if (!g->tls) {
      g->tls = status && (*status & kCertSignerNotFound) ? durev::sql::TLSCertError::Reason::UnknownAuthority
                                                         : durev::sql::TLSCertError::Reason::Verification;
    }
  }
  return rc;
}

// NOLINTNEXTLINE(readability-identifier-naming): GnuTLS's own symbol, interposed
extern "C" unsigned gnutls_x509_crt_check_hostname(void* cert, const char* hostname) {
  static auto real = reinterpret_cast<durev::sql::odbc::CheckHostnameFn>(
      durev::sql::odbc::nextSymbol("gnutls_x509_crt_check_hostname", "libgnutls.so.30"));
  // 0 reports a mismatch to the caller.
  if (!real) return 0;
  unsigned ok = real(cert, hostname);
  if (auto* g = tGuard; g && !ok) {
    std::lock_guard lk(g->mu);
    if (!g->tls) g->tls = durev::sql::TLSCertError::Reason::HostnameMismatch;
  }
  return ok;
}
