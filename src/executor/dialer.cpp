#include "executor/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "allowlist/decision.h"
#include "base/strings.h"
#include "executor/errors.h"

namespace durev::executor {
namespace {

// strerror text in the lower-case style of the other network messages.
std::string sysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

durev::Error dialErr(const std::string& addr, durev::Error cause) {
  return MakeError<NetOpError>("dial", "tcp", addr, std::move(cause));
}

class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

bool toSockaddr(const allowlist::IP& ip, int64_t port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  if (ip.Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin_addr, ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (ip.Is6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::optional<allowlist::IP> parseLiteral(std::string_view host) {
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    allowlist::IP ip;
    ip.family = 4;
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &a6, 16);
    return allowlist::IP::V6(b);
  }
  return std::nullopt;
}

// One connection attempt, bounded by the connect time-out and by ctx.
Result<Socket> dialOne(const Context& ctx, const DialerSettings& dialer, const allowlist::IP& ip, int64_t port) {
  const std::string addr = hostPort(ip.String(), port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!toSockaddr(ip, port, ss, len)) return dialErr(addr, durev::Error::New("endereço inválido"));
  if (ctx.done()) return dialErr(addr, ctx.err());

  Socket sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return dialErr(addr, durev::Error::New("socket: " + sysText(errno)));
  if (dialer.keepAlive.count() > 0) {
    int one = 1;
    int secs = static_cast<int>(std::max<int64_t>(1, dialer.keepAlive.count() / 1000));
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  int rc;
  do {
    rc = ::connect(sock.fd(), reinterpret_cast<sockaddr*>(&ss), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return dialErr(addr, durev::Error::New("connect: " + sysText(errno)));

  if (rc != 0) {
    EventFd wake;
    Subscription sub = ctx.onDone([&wake] { wake.signal(); });
    auto until = Context::Clock::now() + dialer.connectTimeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now()).count();
      if (left <= 0) return dialErr(addr, durev::Error::New("i/o timeout"));
      pollfd p[2] = {{sock.fd(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
      int pr = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return dialErr(addr, durev::Error::New("poll: " + sysText(errno)));
      if (p[1].revents || ctx.done()) return dialErr(addr, ctx.err() ? ctx.err() : ErrCanceled);
      if (p[0].revents) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return dialErr(addr, durev::Error::New("connect: " + sysText(soerr)));
  }
  // Hand back an ordinary blocking socket; callers that want otherwise set it.
  int fl = ::fcntl(sock.fd(), F_GETFL);
  if (fl >= 0) ::fcntl(sock.fd(), F_SETFL, fl & ~O_NONBLOCK);
  return sock;
}

struct SplitAddr {
  std::string host;
  int64_t port = 0;
};

Result<SplitAddr> splitHostPort(std::string_view address) {
  auto bad = [&](const char* why) { return durev::Error::New(std::string(why)); };
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad("falta ']' no endereço");
    host = address.substr(1, close - 1);
    auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return bad("falta a porta no endereço");
    port = rest.substr(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("falta a porta no endereço");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("dois-pontos demais no endereço");
    port = address.substr(colon + 1);
  }
  int64_t p = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("porta inválida");
  }
  return SplitAddr{std::string(host), p};
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string hostPort(std::string_view host, int64_t port) {
  std::string s;
  if (host.find(':') != std::string_view::npos) {
    s = "[" + std::string(host) + "]";
  } else {
    s = std::string(host);
  }
  return s + ":" + std::to_string(port);
}

Result<Socket> pinnedDial(const Context& ctx, const DialerSettings& dialer, std::string_view network,
                          std::string_view address, const std::vector<allowlist::IP>& pinned) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Wrap("conexão: %w",
                dialErr(std::string(address), durev::Error::New("rede não suportada " + Quote(network))));
  }
  auto split = splitHostPort(address);
  if (!split) {
    auto bad = Wrap("endereço " + Quote(address) + ": %w", split.error());
    // Unpinned, the address goes to the dial as it came, and fails there.
    if (pinned.empty()) return Wrap("conexão: %w", dialErr("", bad));
    return bad;
  }

  if (pinned.empty()) {
    std::vector<allowlist::IP> addrs;
    if (auto lit = parseLiteral(split->host)) {
      addrs.push_back(*lit);
    } else {
      auto r = allowlist::SystemResolver()->LookupNetIP(ctx, "ip", split->host);
      if (!r || r->empty()) {
        std::string why = r ? "no such host" : r.error().text();
        return Wrap("conexão: %w", dialErr("", MakeError<DNSError>(split->host, why)));
      }
      addrs = std::move(*r);
    }
    std::vector<durev::Error> errs;
    for (const auto& ip : addrs) {
      auto s = dialOne(ctx, dialer, ip.Unmap(), split->port);
      if (s) return s;
      errs.push_back(s.error());
      if (ctx.done()) break;
    }
    return Wrap("conexão: %w", joinErrors(std::move(errs)));
  }

  std::vector<durev::Error> errs;
  for (const auto& ip : pinned) {
    auto s = dialOne(ctx, dialer, ip, split->port);
    if (s) return s;
    errs.push_back(s.error());
    if (ctx.done()) break;
  }
  return joinErrors(std::move(errs));
}

}  // namespace durev::executor
