/*
 * Opens TCP connections either to a pinned list of addresses or to those the system resolver
 * returns, trying them in order until one connects. pinnedDial checks the network, splits
 * "host:port" with splitHostPort, then calls dialOne per address; dialOne turns an allowlist::IP
 * into a platform::HostAddress and connects under ctx and the connect time-out. Every failure is a
 * NetOpError or DNSError, and the failures of several attempts are joined with joinErrors. Socket
 * owns the descriptor a successful dial returns.
 */
#include "executor/dialer.h"

#include <charconv>

#include "allowlist/decision.h"
#include "base/strings.h"
#include "executor/errors.h"
#include "platform/net.h"

namespace durev::executor {
namespace {

// Always operation "dial" on network "tcp", naming addr when known.
durev::Error dialErr(const std::string& addr, durev::Error cause) {
  return MakeError<NetOpError>("dial", "tcp", addr, std::move(cause));
}

// The platform parser decides; for IPv4 only the first four bytes are used.
std::optional<allowlist::IP> parseLiteral(std::string_view host) {
  auto a = platform::ParseAddressLiteral(std::string(host));
  if (!a) return std::nullopt;
  if (a->v4) return allowlist::IP::V4(a->bytes[0], a->bytes[1], a->bytes[2], a->bytes[3]);
  return allowlist::IP::V6(a->bytes);
}

// One connection attempt, bounded by the connect time-out and by ctx.
Result<Socket> dialOne(const Context& ctx, const DialerSettings& dialer, const allowlist::IP& ip, int64_t port) {
  const std::string addr = hostPort(ip.String(), port);
  platform::HostAddress target;
  if (ip.Is4()) {
    target.v4 = true;
    std::copy_n(ip.bytes.begin(), 4, target.bytes.begin());
  } else if (ip.Is6()) {
    target.bytes = ip.bytes;
  } else {
    // An IP that is neither IPv4 nor IPv6 is refused before any socket is made.
    return dialErr(addr, durev::Error::New("endereço inválido"));
  }
  // Checked before each attempt so an ended ctx starts no further connect after an earlier
  // failure.
  if (ctx.done()) return dialErr(addr, ctx.err());
  auto sock = platform::ConnectTCP(ctx, target, static_cast<uint16_t>(port), dialer.connectTimeout, dialer.keepAlive);
  if (!sock) return dialErr(addr, sock.error());
  return Socket(*sock);
}

struct SplitAddr {
  std::string host;
  int64_t port = 0;
};

// Bracketed form: "[::1]:443" gives host "::1" and port 443. Unbracketed, the last colon splits
// and any other colon is refused, so "::1:443" fails and a bare IPv6 address must be bracketed.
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
  // from_chars must consume the whole port: "", "+1", "80x" and "70000" are refused; "0" is
  // accepted.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("porta inválida");
  }
  return SplitAddr{std::string(host), p};
}

}  // namespace

// The held descriptor is closed before the other's is taken.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    platform::CloseSocket(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() { platform::CloseSocket(fd_); }

// "::1", 443 gives "[::1]:443"; "db", 5432 gives "db:5432".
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

  // Unpinned: a literal host is dialled as it is, anything else goes to the system resolver; an
  // empty answer becomes a DNSError with "no such host".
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
      // Once ctx has ended the remaining addresses are not tried; the failures so far are joined.
      if (ctx.done()) break;
    }
    // Only the unpinned path adds the "conexão:" prefix; the pinned loop below returns the joined
    // failures as they are.
    return Wrap("conexão: %w", joinErrors(std::move(errs)));
  }

  std::vector<durev::Error> errs;
  for (const auto& ip : pinned) {
    auto s = dialOne(ctx, dialer, ip, split->port);
    if (s) return s;
    errs.push_back(s.error());
    if (ctx.done()) break;
  }
  // The pinned list is non-empty here, so there is at least one failure, and a single one comes
  // back unjoined.
  return joinErrors(std::move(errs));
}

}  // namespace durev::executor
