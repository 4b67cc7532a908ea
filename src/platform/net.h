#pragma once

// Name resolution and the sockets behind the agent's own dials. Winsock is
// started by these functions where the system needs it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace durev::platform {

// One address of a lookup: 4 bytes (IPv4) or 16 (IPv6) in network order.
struct HostAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

// All addresses the system's resolver gives for name (family 4, 6 or 0 for
// both), in its order, duplicates included. Blocking. A failure's text is
// "lookup <name>: <reason>".
Result<std::vector<HostAddress>> LookupHost(const std::string& name, int family);

// A numeric IPv4 or IPv6 address text ("10.0.0.1", "::1"); none otherwise.
std::optional<HostAddress> ParseAddressLiteral(const std::string& text);

// A socket of the system: a file descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = -1;
void CloseSocket(SocketHandle s);
// Ends both directions of a connected socket (the handle stays open): a
// thread blocked on it, in this program or in a library, returns.
void ShutdownSocket(SocketHandle s);

// Connects a new TCP socket to address:port and hands it back in blocking
// mode, not inherited by child processes. The attempt ends after timeout
// ("i/o timeout") and at once when ctx ends (ctx's error). keepAlive > 0
// turns on TCP keep-alive with that idle time and probe interval (whole
// seconds, at least one). Other failures read "socket: <reason>" or
// "connect: <reason>" with the system's reason in lower case.
Result<SocketHandle> ConnectTCP(const Context& ctx, const HostAddress& address, uint16_t port,
                                std::chrono::milliseconds timeout, std::chrono::milliseconds keepAlive);

}  // namespace durev::platform
