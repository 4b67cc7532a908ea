#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "allowlist/allowlist.h"
#include "base/context.h"
#include "base/error.h"

namespace durev::executor {

struct DialerSettings {
  std::chrono::milliseconds connectTimeout{15000};  // each attempt
  std::chrono::milliseconds keepAlive{30000};       // TCP keep-alive idle and interval; 0 disables
};

// A connected TCP socket (platform::SocketHandle); closed when destroyed
// unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  intptr_t fd() const { return fd_; }
  intptr_t release() {
    intptr_t f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  intptr_t fd_ = -1;
};

// "host:port", or "[host]:port" when the host contains ':'.
std::string hostPort(std::string_view host, int64_t port);

// Dials address ("host:port") for network "tcp". With a pinned list, only
// those addresses are dialled, in order, with the address's port; the next
// one is tried only when a connection attempt fails. Without one, the name
// is resolved by the system. Each attempt is bounded by the connect time-out
// and by ctx. Failures are NetOpError / DNSError values (joined when several
// addresses failed), so classify reports them as connect_failed.
Result<Socket> pinnedDial(const Context& ctx, const DialerSettings& dialer, std::string_view network,
                          std::string_view address, const std::vector<allowlist::IP>& pinned);

}  // namespace durev::executor
