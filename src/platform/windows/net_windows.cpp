/*
 * Winsock name lookup, address parsing and TCP connect with a deadline and cancellation. Each
 * entry point first makes sure Winsock has been started once for the process. ConnectTCP builds
 * the address, opens an overlapped socket and sets optional keep-alive. It then connects in
 * non-blocking mode and waits on two events: one the socket signals with the connect result, one
 * the context's done callback sets. The socket goes back to blocking mode before it is handed
 * over, and the Sock guard closes it on every failure path.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// After winsock2.h:
#include <ws2tcpip.h>
// After winsock2.h:
#include <mstcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/net.h"
#include "platform/sock_addr_internal.h"
#include "platform/windows/text_internal.h"

namespace durev::platform {
namespace {

// The system's text for a Winsock error, first letter in lower case like
// the other network messages.
std::string wsaText(int err) {
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w;
  if (n && buf) w.assign(buf, n);
  if (buf) ::LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
  // With no system text, the message falls back to the error number itself.
  std::string s = w.empty() ? "Winsock error " + std::to_string(err) : narrow(w);
  // Only a capital followed by a non-capital is lowered, so "An" becomes "an" while an initialism
  // such as "IP" keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Closes its socket on scope exit unless release hands it on; copying is deleted so no socket is
// closed twice.
class Sock {
 public:
  explicit Sock(SOCKET s) : s_(s) {}
  ~Sock() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  SOCKET get() const { return s_; }
  SOCKET release() {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }

 private:
  SOCKET s_;
};

// Creation failure leaves WSA_INVALID_EVENT, which the caller checks before any use.
class Event {
 public:
  Event() : h_(::WSACreateEvent()) {}
  ~Event() {
    if (h_ != WSA_INVALID_EVENT) ::WSACloseEvent(h_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  WSAEVENT get() const { return h_; }

 private:
  WSAEVENT h_;
};

}  // namespace

void startWinsock() {
  static std::once_flag once;
  // call_once runs the start a single time however many threads arrive first.
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);  // a failure shows at the first socket call
  });
}

Result<std::vector<HostAddress>> LookupHost(const std::string& name, int family) {
  startWinsock();
  ADDRINFOW hints{};
  // A family of 4 or 6 restricts the answer; any other value asks for both.
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  int rc = ::GetAddrInfoW(widen(name).c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::New("lookup " + name + ": " + narrow(::gai_strerrorW(rc)));
  std::vector<HostAddress> out;
  for (ADDRINFOW* a = res; a; a = a->ai_next) {
    HostAddress h;
    // Answers of other families are skipped, so success may still yield an empty vector.
    if (detail::readAddress(*a, h)) out.push_back(h);
  }
  ::FreeAddrInfoW(res);
  return out;
}

// Dotted IPv4 is tried first, then IPv6; a host name or text carrying a port gives nullopt.
std::optional<HostAddress> ParseAddressLiteral(const std::string& text) {
  startWinsock();
  HostAddress h;
  if (::inet_pton(AF_INET, text.c_str(), h.bytes.data()) == 1) {
    h.v4 = true;
    return h;
  }
  if (::inet_pton(AF_INET6, text.c_str(), h.bytes.data()) == 1) return h;
  return std::nullopt;
}

void CloseSocket(SocketHandle s) {
  if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

void ShutdownSocket(SocketHandle s) {
  if (s != kNoSocket) ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

Result<SocketHandle> ConnectTCP(const Context& ctx, const HostAddress& address, uint16_t port,
                                std::chrono::milliseconds timeout, std::chrono::milliseconds keepAlive) {
  startWinsock();
  sockaddr_storage ss{};
  const int len = detail::fillAddress(address, port, ss);
  // A context already done is reported before any socket is made.
  if (ctx.done()) return ctx.err();

  // NO_HANDLE_INHERIT keeps the socket out of child processes started with inheritable handles,
  // such as those RunCommand creates.
  Sock sock(::WSASocketW(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (sock.get() == INVALID_SOCKET) return Error::New("socket: " + wsaText(::WSAGetLastError()));
  if (keepAlive.count() > 0) {
    tcp_keepalive ka{};
    ka.onoff = 1;
    // Keep-alive is rounded down to whole seconds, at least one: 2500 ms becomes 2000 ms and 300
    // ms becomes 1000 ms; probes then repeat at that same interval.
    ka.keepalivetime = static_cast<ULONG>(std::max<int64_t>(1, keepAlive.count() / 1000) * 1000);
    ka.keepaliveinterval = ka.keepalivetime;
    DWORD got = 0;
    ::WSAIoctl(sock.get(), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
  }
  // Non-blocking while connecting, so that the wait can also watch ctx.
  Event connected;
  Event wake;
  if (connected.get() == WSA_INVALID_EVENT || wake.get() == WSA_INVALID_EVENT)
    return Error::New("socket: " + wsaText(::WSAGetLastError()));
  // WSAEventSelect also makes the socket non-blocking, so connect returns WSAEWOULDBLOCK instead
  // of waiting.
  if (::WSAEventSelect(sock.get(), connected.get(), FD_CONNECT) != 0)
    return Error::New("socket: " + wsaText(::WSAGetLastError()));
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = ::WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return Error::New("connect: " + wsaText(e));
    WSAEVENT w = wake.get();
    // The subscription lives until this function returns, so a cancel during the wait sets wake
    // and ends it.
    Subscription sub = ctx.onDone([w] { ::WSASetEvent(w); });
    auto until = Context::Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now()).count();
      // The deadline is checked before each wait, so a zero timeout fails without waiting.
      if (left <= 0) return Error::New("i/o timeout");
      WSAEVENT events[2] = {connected.get(), wake.get()};
      DWORD r =
          ::WSAWaitForMultipleEvents(2, events, FALSE, static_cast<DWORD>(std::min<int64_t>(left, 1 << 30)), FALSE);
      // A wait that runs out loops back so the deadline check decides.
      if (r == WSA_WAIT_TIMEOUT) continue;
      // Cancellation wins even when the connect finished at the same moment; ErrCanceled stands in
      // when the context carries no error.
      if (r == WSA_WAIT_EVENT_0 + 1 || ctx.done()) return ctx.err() ? ctx.err() : ErrCanceled;
      if (r != WSA_WAIT_EVENT_0) return Error::New("connect: " + wsaText(::WSAGetLastError()));
      WSANETWORKEVENTS ne{};
      if (::WSAEnumNetworkEvents(sock.get(), connected.get(), &ne) != 0)
        return Error::New("connect: " + wsaText(::WSAGetLastError()));
      // Other network events leave the loop waiting for FD_CONNECT.
      if ((ne.lNetworkEvents & FD_CONNECT) == 0) continue;
      // The connect result comes in iErrorCode, not through WSAGetLastError.
      if (ne.iErrorCode[FD_CONNECT_BIT] != 0) return Error::New("connect: " + wsaText(ne.iErrorCode[FD_CONNECT_BIT]));
      break;
    }
  }
  // Hand back an ordinary blocking socket; callers that want otherwise set it.
  ::WSAEventSelect(sock.get(), nullptr, 0);
  // FIONBIO is refused while an event selection is active, so the selection is cleared just
  // before.
  u_long blocking = 0;
  ::ioctlsocket(sock.get(), FIONBIO, &blocking);
  return static_cast<SocketHandle>(sock.release());
}

}  // namespace durev::platform
