#pragma once
// Socket addresses as both systems spell them (sockaddr_in, sockaddr_in6),
// read from a lookup answer and filled for a connect: shared by the POSIX
// and Windows network code, which include their socket headers first.

#include <cstdint>
#include <cstring>

#include "platform/net.h"

namespace durev::platform::detail {

// The address of one lookup answer (addrinfo, ADDRINFOW); false for a family
// other than IPv4 and IPv6.
template <class AddrInfo>
bool readAddress(const AddrInfo& a, HostAddress& out) {
  if (a.ai_family == AF_INET && a.ai_addrlen >= sizeof(sockaddr_in)) {
    out.v4 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a.ai_addr)->sin_addr, 4);
    return true;
  }
  if (a.ai_family == AF_INET6 && a.ai_addrlen >= sizeof(sockaddr_in6)) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a.ai_addr)->sin6_addr, 16);
    return true;
  }
  return false;
}

// address:port in ss; its length.
inline int fillAddress(const HostAddress& address, uint16_t port, sockaddr_storage& ss) {
  ss = {};
  if (address.v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, address.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  std::memcpy(&a->sin6_addr, address.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace durev::platform::detail
