#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http/test_ca.h"

namespace durev::support {
class PollWaker;
}  // namespace durev::support

namespace durev::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A socket: a file descriptor on POSIX, a SOCKET on Windows (-1: none).
using SocketHandle = std::intptr_t;

// One request as the server read it off the wire.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  HeaderList headers;  // names as sent, in order
  std::string body;
  std::string peerIP;   // the client's address
  std::string localIP;  // the address the client reached

  // The first value of a header (name compared ignoring case), if present.
  std::optional<std::string> header(std::string_view name) const;
  int headerCount(std::string_view name) const;
};

// A canned response. Without contentLength, the body goes with a
// Content-Length of its size; with chunked, in chunked encoding instead.
struct HttpReply {
  int status = 200;
  std::string reason;  // empty: a standard phrase
  HeaderList headers;
  std::string body;
  bool chunked = false;
  bool gzip = false;               // compress the body and send Content-Encoding: gzip
  bool omitContentLength = false;  // close-delimited body (HTTP/1.0 style)
};

// What a handler uses to answer. Everything it writes goes out at once.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void reply(const HttpReply& r) = 0;
  // Raw bytes (a hand-written status line, headers, partial bodies).
  virtual bool write(std::string_view bytes) = 0;
  // Waits, returning early (false) when the server is stopping or the
  // client went away.
  virtual bool sleep(std::chrono::milliseconds d) = 0;
  // Closes the connection after this response.
  virtual void close() = 0;
};

using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;

// A real HTTP/1.1 server (optionally TLS) on one loopback address, port 0 by
// default. Every connection gets its own thread and may carry several
// requests. Stops and joins everything in the destructor.
class HttpServer {
 public:
  HttpServer(std::string ip, Handler handler, std::optional<TlsIdentity> tls = std::nullopt, uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  // scheme://host:port with host defaulting to the bound address.
  std::string url(std::string_view path = "/", std::string_view host = {}) const;

  std::vector<HttpRequest> requests() const;
  int connectionsAccepted() const { return accepted_.load(); }
  int connectionsOpen() const { return open_.load(); }
  // Waits up to `within` for the open connection count to reach n.
  bool waitOpen(int n, std::chrono::milliseconds within) const;

 private:
  struct Conn;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);

  std::string ip_;
  uint16_t port_ = 0;
  Handler handler_;
  void* sslCtx_ = nullptr;  // SSL_CTX*
  SocketHandle listenFd_ = -1;
  std::unique_ptr<support::PollWaker> waker_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  struct Worker {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// An address and port that refuses every connection: the port is bound but
// never listened on, so a connect gets a reset at once.
class ClosedPort {
 public:
  ClosedPort(const std::string& ip, uint16_t port);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  SocketHandle fd_ = -1;
  uint16_t port_ = 0;
};

// An address and port where a connect hangs: a listener with a full accept
// queue that never accepts, so new SYNs are dropped and the client waits.
class StalledPort {
 public:
  explicit StalledPort(const std::string& ip, uint16_t port = 0);
  ~StalledPort();
  StalledPort(const StalledPort&) = delete;
  StalledPort& operator=(const StalledPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  SocketHandle fd_ = -1;
  std::vector<SocketHandle> fillers_;
  uint16_t port_ = 0;
};

// gzip of bytes (RFC 1952).
std::string Gzip(std::string_view bytes);

}  // namespace durev::testsupport
