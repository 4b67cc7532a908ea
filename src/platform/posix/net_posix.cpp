/*
 * Resolves host names, parses address literals and opens outbound TCP connections. ConnectTCP
 * starts a non-blocking connect and waits in poll on both the socket and an eventfd that the
 * context's done callback signals, so cancellation, the timeout or completion ends the wait,
 * whichever comes first. The Fd guard closes the socket on every early return; only a finished
 * connection is released to the caller, switched back to blocking.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net.h"
#include "platform/sock_addr_internal.h"

namespace durev::platform {
namespace {

// strerror text in the lower-case style of the other network messages.
std::string sysText(int err) {
  // "Connection refused" becomes "connection refused"; a text whose second letter is also capital
  // keeps its case.
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// A non-blocking eventfd whose only use is to make poll return; signal writes never block.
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

// Closes the descriptor on scope exit unless release handed it on.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::vector<HostAddress>> LookupHost(const std::string& name, int family) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo from repeating each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::New("lookup " + name + ": " + gai_strerror(rc));
  std::vector<HostAddress> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    HostAddress h;
    // Entries that readAddress rejects are skipped, so the list may come back empty without an
    // error.
    if (detail::readAddress(*a, h)) out.push_back(h);
  }
  freeaddrinfo(res);
  return out;
}

std::optional<HostAddress> ParseAddressLiteral(const std::string& text) {
  HostAddress h;
  // IPv4 is tried first; "::1" fails there and is parsed as IPv6 with v4 left as constructed.
  if (inet_pton(AF_INET, text.c_str(), h.bytes.data()) == 1) {
    h.v4 = true;
    return h;
  }
  if (inet_pton(AF_INET6, text.c_str(), h.bytes.data()) == 1) return h;
  return std::nullopt;
}

void CloseSocket(SocketHandle s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

void ShutdownSocket(SocketHandle s) {
  if (s >= 0) ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

Result<SocketHandle> ConnectTCP(const Context& ctx, const HostAddress& address, uint16_t port,
                                std::chrono::milliseconds timeout, std::chrono::milliseconds keepAlive) {
  sockaddr_storage ss{};
  const socklen_t len = detail::fillAddress(address, port, ss);
  // A context already done fails before any socket is created.
  if (ctx.done()) return ctx.err();

  Fd sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Error::New("socket: " + sysText(errno));
  if (keepAlive.count() > 0) {
    int one = 1;
    // Keep-alive is in whole seconds with a floor of one: 1500 ms gives 1 s and 300 ms gives 1 s;
    // idle time and probe interval both take it. Failures of these options are ignored.
    int secs = static_cast<int>(std::max<int64_t>(1, keepAlive.count() / 1000));
    ::setsockopt(sock.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return Error::New("connect: " + sysText(errno));

  if (rc != 0) {
    EventFd wake;
    // Declared after wake, so sub is destroyed first, before the descriptor its callback writes to
    // is closed.
    Subscription sub = ctx.onDone([&wake] { wake.signal(); });
    auto until = Context::Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now()).count();
      if (left <= 0) return Error::New("i/o timeout");
      pollfd p[2] = {{sock.get(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
      // Clamped so the remaining milliseconds fit poll's int timeout.
      int pr = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return Error::New("poll: " + sysText(errno));
      if (p[1].revents || ctx.done()) return ctx.err() ? ctx.err() : ErrCanceled;
      // Writability or an error event both end the wait; SO_ERROR below tells which.
      if (p[0].revents) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return Error::New("connect: " + sysText(soerr));
  }
  // Hand back an ordinary blocking socket; callers that want otherwise set it.
  int fl = ::fcntl(sock.get(), F_GETFL);
  if (fl >= 0) ::fcntl(sock.get(), F_SETFL, fl & ~O_NONBLOCK);
  return static_cast<SocketHandle>(sock.release());
}

}  // namespace durev::platform
