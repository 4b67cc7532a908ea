#pragma once
// The WebSocket transport of the tunnel, kept behind a plain interface so that
// only transport.cpp pays for Boost.Beast.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace durev::tunnel {

inline constexpr size_t kMaxFrameBytes = 8u << 20;  // 8 MiB, both ways

// Close status of a WebSocket close received from the peer. Found in any
// error chain with As<CloseStatusError>().
class CloseStatusError : public ErrorNode {
 public:
  CloseStatusError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::string text() const override;
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// The upgrade was answered with an HTTP status other than 101.
class UpgradeStatusError : public ErrorNode {
 public:
  explicit UpgradeStatusError(int status) : status_(status) {}
  std::string text() const override;
  int status() const { return status_; }

 private:
  int status_;
};

// The close status carried by err, or -1 when it carries none.
int CloseStatusOf(const Error& err);
// The HTTP status of a refused upgrade carried by err, or 0.
int UpgradeStatusOf(const Error& err);

// An HTTP CONNECT proxy: "http://[user:password@]host[:port]".
struct ProxyChoice {
  std::string url;  // empty: go direct
};

// How Dial opens a connection (the client fills it from its Options).
struct DialOptions {
  std::string URL;  // "wss://host[:port]/path" ("ws://" only with AllowPlain)
  std::string UserAgent;
  std::vector<std::string> Subprotocols;
  Duration Timeout = std::chrono::seconds(30);  // TCP, proxy, TLS and upgrade together
  size_t MaxMessage = kMaxFrameBytes;
  // Plain "ws://" is for development builds only.
  bool AllowPlain = false;
  // PEM roots that replace the system's trusted roots (tests, private CAs).
  std::string RootCAsPEM;
  // An explicit proxy; when empty, the environment's settings decide
  // (HTTPS_PROXY / HTTP_PROXY / NO_PROXY, loopback never proxied).
  std::string Proxy;
  bool EnvProxy = true;
};

// Picks the proxy for a target the way the usual environment variables say.
// getenv is injectable for tests.
ProxyChoice ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                 const std::function<std::string(const char*)>& getenv);

struct Message {
  bool binary = false;
  std::string data;
};

// One open WebSocket connection. read() is called by one task at a time;
// writeText() may be called from any task (calls are serialised inside);
// close()/drop() from any task.
class Conn {
 public:
  virtual ~Conn() = default;
  // The subprotocol the peer selected ("" when none).
  virtual std::string subprotocol() const = 0;
  // Reads one whole message. The wait ends with the context or the timeout
  // (a zero timeout means none); a timeout gives ErrDeadlineExceeded wrapped.
  virtual Result<Message> read(const Context& ctx, Duration timeout) = 0;
  // Writes one text message. The time limit starts when this call's turn to
  // write comes (calls queued before it do not use it up; zero means none).
  // A write that runs out of time or whose context ends drops the
  // connection, since a message half written leaves it of no further use;
  // running out of time gives ErrDeadlineExceeded.
  virtual Error writeText(const Context& ctx, std::string_view text, Duration timeout) = 0;
  // Sends a close message and waits briefly for the peer's; then drops.
  virtual void close(int code, std::string_view reason) = 0;
  // Drops the connection without a close message. Safe to call many times.
  virtual void drop() = 0;
};

// Opens the connection. A refused upgrade carries UpgradeStatusError.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const DialOptions& opts);

}  // namespace durev::tunnel
