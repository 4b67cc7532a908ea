#pragma once
// The few socket calls the loopback test servers make, on POSIX sockets and
// on Winsock: one handle type, close, poll, the last error, non-blocking mode
// and a receive time-out. Everything else (bind, listen, accept, send, recv,
// getsockname) has the same name and meaning on both.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace durev::support {

#ifdef _WIN32
using SocketFd = SOCKET;
inline constexpr SocketFd kNoSocketFd = INVALID_SOCKET;
// Winsock answers nothing before WSAStartup; the servers may start before
// anything else in the test did it.
inline const bool kWinsockStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
// No SIGPIPE on Windows: a send to a closed peer just fails.
inline constexpr int kSendNoSignal = 0;
// Windows has no separate read-hang-up event.
inline constexpr short kPollReadHangUp = 0;

// A new socket not inherited by child processes.
inline SocketFd OpenSocket(int family, int type) {
  return ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
inline void CloseSocketFd(SocketFd s) { ::closesocket(s); }
inline int PollSockets(pollfd* fds, size_t n, int timeoutMs) {
  return ::WSAPoll(fds, static_cast<ULONG>(n), timeoutMs);
}
inline int LastSocketError() { return ::WSAGetLastError(); }
inline SocketFd AcceptSocket(SocketFd listener) { return ::accept(listener, nullptr, nullptr); }
inline bool SocketWouldBlock(int err) { return err == WSAEWOULDBLOCK; }
// A non-blocking connect that goes on in the background.
inline bool ConnectInProgress(int err) { return err == WSAEWOULDBLOCK; }
inline bool SocketInterrupted(int err) { return err == WSAEINTR; }
inline bool SetNonBlocking(SocketFd s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
inline void SetReceiveTimeout(SocketFd s, std::chrono::milliseconds d) {
  DWORD ms = static_cast<DWORD>(d.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
inline std::string SocketErrorText(int err) {
  char buf[256] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) --n;
  return n > 0 ? std::string(buf, n) : "error " + std::to_string(err);
}
#else
using SocketFd = int;
inline constexpr SocketFd kNoSocketFd = -1;
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
inline constexpr short kPollReadHangUp = POLLRDHUP;

inline SocketFd OpenSocket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
inline void CloseSocketFd(SocketFd s) { ::close(s); }
inline int PollSockets(pollfd* fds, size_t n, int timeoutMs) { return ::poll(fds, static_cast<nfds_t>(n), timeoutMs); }
inline int LastSocketError() { return errno; }
inline SocketFd AcceptSocket(SocketFd listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
inline bool SocketWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
inline bool ConnectInProgress(int err) { return err == EINPROGRESS; }
inline bool SocketInterrupted(int err) { return err == EINTR; }
inline bool SetNonBlocking(SocketFd s) {
  int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
inline void SetReceiveTimeout(SocketFd s, std::chrono::milliseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
inline std::string SocketErrorText(int err) { return std::strerror(err); }
#endif

// Something a poll can wait on beside sockets, made readable by wake(): a
// pipe on POSIX; on Windows, whose poll takes only sockets, a UDP socket on
// loopback that sends itself a datagram.
class PollWaker {
 public:
#ifdef _WIN32
  PollWaker() {
    fd_ = OpenSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (fd_ == kNoSocketFd || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      throw std::runtime_error("poll waker: " + SocketErrorText(LastSocketError()));
    }
  }
  ~PollWaker() { CloseSocketFd(fd_); }
  SocketFd fd() const { return fd_; }
  void wake() { ::send(fd_, "x", 1, 0); }

 private:
  SocketFd fd_ = kNoSocketFd;
#else
  PollWaker() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~PollWaker() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SocketFd fd() const { return fds_[0]; }
  void wake() { (void)!::write(fds_[1], "x", 1); }

 private:
  int fds_[2] = {-1, -1};
#endif
 public:
  PollWaker(const PollWaker&) = delete;
  PollWaker& operator=(const PollWaker&) = delete;
};

}  // namespace durev::support
