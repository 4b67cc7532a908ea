#pragma once
// A loopback TCP listener that accepts nothing by itself: connects to it
// succeed through the backlog, and knocked() tells whether anyone came.

#include <gtest/gtest.h>

#include "support/sockets.h"

namespace durev::support {

class Listener {
 public:
  // On 127.0.0.1, a port the system picks.
  Listener() {
    fd_ = OpenSocket(AF_INET, SOCK_STREAM);
    EXPECT_TRUE(SetNonBlocking(fd_));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { CloseSocketFd(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Takes one waiting connection, if any, and closes it: true when there was
  // one. A connect that returned success is already waiting.
  bool knocked() const {
    SocketFd c = ::accept(fd_, nullptr, nullptr);
    if (c != kNoSocketFd) CloseSocketFd(c);
    return c != kNoSocketFd;
  }

 private:
  SocketFd fd_ = kNoSocketFd;
  int port_ = 0;
};

}  // namespace durev::support
