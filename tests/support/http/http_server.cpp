/*
 * Serves HTTP/1.1 for tests, optionally over TLS, from one accept thread plus one worker thread
 * per connection, and also offers ports that refuse or stall connects. The constructor loads the
 * TLS identity into an SSL context, binds and listens, records the port actually bound, and starts
 * acceptLoop. acceptLoop runs until the waker fires and starts a worker running serve for each
 * connection. serve parses request heads and Content-Length or chunked bodies out of the Conn's
 * buffer, records each request under mu_, then calls the handler with the Conn as its
 * ResponseWriter. The shared stopping_ flag lets fill, write and sleep give up within one short
 * poll, so the destructor can set it, wake the acceptor and join every thread.
 */
#include "support/http/http_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <csignal>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include "base/strings.h"
#include "support/sockets.h"

namespace durev::testsupport {
namespace {

using support::LastSocketError;
using support::PollSockets;
using support::SocketErrorText;
using support::SocketFd;

// Turns the stored handle back into the socket type the platform calls take.
SocketFd sock(SocketHandle h) { return static_cast<SocketFd>(h); }

// HTTP's optional white space around a header value (and a stray CR).
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Phrase for the status line when a reply gives none; unlisted codes get the word "Status", so 418
// goes out as "HTTP/1.1 418 Status".
const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Any colon marks an IPv6 literal ("::1"), otherwise IPv4; len receives the size of the filled
// structure for bind or connect. Text that inet_pton rejects, host names included, throws.
sockaddr_storage makeAddr(const std::string& ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad ip " + ip);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad ip " + ip);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// Reads back the port the socket holds, which is how a requested port 0 becomes the number the
// system picked.
uint16_t boundPort(SocketFd fd) {
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// Address only, without the port, as recorded in HttpRequest.
std::string addrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

// Linear scan where the first match wins, so with two Content-Length headers only the first is
// used; headerCount lets a test see the duplicates.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  auto want = ToLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (ToLowerASCII(k) == want) return v;
  }
  return std::nullopt;
}

int HttpRequest::headerCount(std::string_view name) const {
  auto want = ToLowerASCII(name);
  int n = 0;
  for (const auto& [k, v] : headers) n += ToLowerASCII(k) == want;
  return n;
}

// windowBits 15 + 16 asks zlib for a gzip wrapper instead of a zlib one. The output is sized to
// deflateBound plus 32 bytes of margin so that one deflate(Z_FINISH) call is meant to finish. Any
// result but Z_STREAM_END throws, and the buffer is cut to total_out.
std::string Gzip(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

// One accepted connection: the socket, its TLS state, and a stop flag shared
// with the server.
struct HttpServer::Conn : ResponseWriter {
  SocketFd fd = support::kNoSocketFd;
  SSL* ssl = nullptr;
  // Points at the server's stopping_; the server joins every worker before it is destroyed.
  std::atomic<bool>* stopping = nullptr;
  // Set by close() or by a close-delimited reply; serve stops reading requests once the handler
  // returns.
  bool closeAfter = false;
  // Once a write fails or sleep sees the peer gone, every later write returns false at once.
  bool broken = false;
  std::string in;  // bytes read and not yet consumed
  std::mutex mu;
  std::condition_variable cv;

  ~Conn() override {
    if (ssl) SSL_free(ssl);
    if (fd != support::kNoSocketFd) support::CloseSocketFd(fd);
  }

  // Reads more bytes; false on EOF, error or stop.
  bool fill() {
    char buf[16384];
    for (;;) {
      if (stopping->load()) return false;
      // TLS may already hold decrypted bytes that SSL_pending reports but a poll cannot see, so
      // the poll is skipped then. The 50 ms timeout makes the stop flag get rechecked at least
      // that often.
      if (!ssl || SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        int pr = PollSockets(&p, 1, 50);
        if (pr == 0) continue;
        if (pr < 0 && support::SocketInterrupted(LastSocketError())) continue;
        if (pr < 0) return false;
      }
      int n;
      if (ssl) {
        n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          int e = SSL_get_error(ssl, n);
          // A partial TLS record or handshake traffic is not an error: the loop polls and tries
          // again.
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
          return false;
        }
      } else {
        n = static_cast<int>(::recv(fd, buf, sizeof buf, 0));
        if (n < 0) {
          int e = LastSocketError();
          if (support::SocketInterrupted(e) || support::SocketWouldBlock(e)) continue;
        }
        if (n <= 0) return false;
      }
      // Only appends; callers search `in` for the delimiter or byte count they need and loop on
      // fill until it is there.
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  // The socket is non-blocking: a send waits in short polls, so a client
  // that stops reading cannot hold the server's stop, and a reset peer is
  // seen at the next try (Wine can leave a blocking send waiting forever on
  // a connection the peer reset).
  bool write(std::string_view bytes) override {
    if (broken) return false;
    while (!bytes.empty()) {
      if (stopping->load()) return broken = true, false;
      int n;
      short waitFor = POLLOUT;
      if (ssl) {
        n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) {
          int e = SSL_get_error(ssl, n);
          if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return broken = true, false;
          // A TLS write can need to read first, so the wait is for readability in that case.
          if (e == SSL_ERROR_WANT_READ) waitFor = POLLIN;
          n = 0;
        }
      } else {
        n = static_cast<int>(::send(fd, bytes.data(), static_cast<int>(bytes.size()), support::kSendNoSignal));
        if (n < 0) {
          int e = LastSocketError();
          if (support::SocketInterrupted(e)) continue;
          if (!support::SocketWouldBlock(e)) return broken = true, false;
          n = 0;
        } else if (n == 0) {
          return broken = true, false;
        }
      }
      // Nothing went out: wait up to 50 ms for the socket to be ready, then go round again, which
      // also rechecks the stop flag.
      if (n == 0) {
        pollfd p{fd, waitFor, 0};
        (void)PollSockets(&p, 1, 50);  // whatever it says, the next try tells
        continue;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void reply(const HttpReply& r) override {
    // Compression comes before framing, so Content-Length and chunk sizes count compressed bytes.
    std::string body = r.gzip ? Gzip(r.body) : r.body;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? std::string(reasonFor(r.status)) : r.reason) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    if (r.gzip) head += "Content-Encoding: gzip\r\n";
    // Chunked wins over omitContentLength. Without a length the body ends when the connection
    // closes, so closeAfter makes serve drop it after this reply.
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (r.omitContentLength) {
      head += "Connection: close\r\n";
      closeAfter = true;
    } else {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "\r\n";
    if (!write(head)) return;
    if (r.chunked) {
      // Bodies go in 64 KiB chunks with hex sizes. A 100000-byte body is sent as "10000\r\n" with
      // 65536 bytes, then "86a0\r\n" with 34464 bytes, then the empty last chunk. A failed write
      // stops the reply early, and broken then ends serve.
      constexpr size_t kChunk = 64 * 1024;
      for (size_t off = 0; off < body.size(); off += kChunk) {
        size_t n = std::min(kChunk, body.size() - off);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        if (!write(len) || !write(std::string_view(body).substr(off, n)) || !write("\r\n")) return;
      }
      write("0\r\n\r\n");
    } else {
      write(body);
    }
  }

  bool sleep(std::chrono::milliseconds d) override {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping->load() || broken) return false;
      // A peer that went away shows as readable with EOF (or an error).
      pollfd p{fd, static_cast<short>(POLLIN | support::kPollReadHangUp), 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Polls at most 20 ms per round, so a stop or a broken connection is noticed within that
      // time.
      int pr = PollSockets(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20)));
      if (pr > 0 && (p.revents & (support::kPollReadHangUp | POLLHUP | POLLERR))) {
        broken = true;
        return false;
      }
      // When the platform has no read-hang-up flag (its value is 0), a readable socket may be data
      // or EOF, so peerClosed reads it to tell them apart.
      if (pr > 0 && support::kPollReadHangUp == 0 && peerClosed()) {
        broken = true;
        return false;
      }
    }
    return true;
  }

  // Takes effect only after the handler returns.
  void close() override { closeAfter = true; }

  // Without a read-hang-up event (Windows), a readable socket is read: the
  // end of the stream, of TLS (a client's close_notify arrives before the
  // end and would hide it from a peek) or an error means the client left.
  // Bytes that came are kept for the next request.
  bool peerClosed() {
    char buf[4096];
    int n;
    if (ssl) {
      n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
        // Clears OpenSSL's per-thread error queue so a later TLS call on this thread does not see
        // this failure.
        ERR_clear_error();
        return true;
      }
    } else {
      n = static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      if (n < 0) {
        int e = LastSocketError();
        // Would-block or an interrupt decides nothing, so the client counts as still there.
        return !support::SocketWouldBlock(e) && !support::SocketInterrupted(e);
      }
      if (n == 0) return true;
    }
    in.append(buf, static_cast<size_t>(n));
    return false;
  }
};

HttpServer::HttpServer(std::string ip, Handler handler, std::optional<TlsIdentity> tls, uint16_t port)
    : ip_(std::move(ip)), handler_(std::move(handler)) {
#ifndef _WIN32
  // SSL_write to a client that already left must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  // Certificate and key are parsed from in-memory PEM; either failing to parse or to load into the
  // context throws.
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->certPEM.data(), static_cast<int>(tls->certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->keyPEM.data(), static_cast<int>(tls->keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("test server: bad TLS identity");
    }
    // The context holds its own references, so the parsed objects are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    sslCtx_ = ctx;
  }
  socklen_t len = 0;
  auto ss = makeAddr(ip_, port, len);
  SocketFd fd = support::OpenSocket(ss.ss_family, SOCK_STREAM);
  listenFd_ = static_cast<SocketHandle>(fd);
#ifndef _WIN32
  // On Windows this would let another socket take the port over.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  // A backlog of 128 pending connections.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    std::string reason = SocketErrorText(LastSocketError());
    support::CloseSocketFd(fd);
    throw std::runtime_error("test server: cannot listen on " + ip_ + ": " + reason);
  }
  // With port 0 this is the system's choice, which url() and port() report.
  port_ = boundPort(fd);
  // The waker must exist before the accept thread starts, because acceptLoop polls its descriptor.
  waker_ = std::make_unique<support::PollWaker>();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Order matters. Set the stop flag, wake the acceptor's poll, and join it so no new workers
// appear. Take the worker list under the lock but join outside it, because workers lock mu_ to
// record requests. Close the listener and free the TLS context only after every connection is
// gone.
HttpServer::~HttpServer() {
  stopping_ = true;
  waker_->wake();
  acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.t.join();
  support::CloseSocketFd(sock(listenFd_));
  waker_.reset();
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string HttpServer::url(std::string_view path, std::string_view host) const {
  std::string h = host.empty() ? (ip_.find(':') != std::string::npos ? "[" + ip_ + "]" : ip_) : std::string(host);
  return std::string(sslCtx_ ? "https" : "http") + "://" + h + ":" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Polls every 2 ms and checks once more at the deadline.
bool HttpServer::waitOpen(int n, std::chrono::milliseconds within) const {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (open_.load() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return open_.load() == n;
}

void HttpServer::acceptLoop() {
  for (;;) {
    // Waits without a timeout on both the listener and the waker; the destructor's wake is what
    // ends the wait.
    pollfd p[2] = {{sock(listenFd_), POLLIN, 0}, {waker_->fd(), POLLIN, 0}};
    // A poll failure other than an interrupt ends the accept loop.
    if (PollSockets(p, 2, -1) < 0 && !support::SocketInterrupted(LastSocketError())) return;
    if (stopping_.load()) return;
    if (!(p[0].revents & POLLIN)) continue;
    SocketFd fd = support::AcceptSocket(sock(listenFd_));
    if (fd == support::kNoSocketFd) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->stopping = &stopping_;
    // Counted before the worker starts, so waitOpen sees the connection at once.
    accepted_++;
    open_++;
    std::lock_guard lk(mu_);
    // Reap finished connections so long runs (benchmarks) do not pile up threads.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->t.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared by the worker and its record; set only after serve returns.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, c, flag] {
                          serve(c);
                          flag->store(true);
                        }),
                        flag});
  }
}

void HttpServer::serve(std::shared_ptr<Conn> c) {
  // The guard runs on every return path, so open_ drops however the connection ends.
  struct Done {
    std::atomic<int>& open;
    std::shared_ptr<Conn>& c;
    ~Done() {
      c.reset();  // closes the socket before the count drops
      open--;
    }
  } done{open_, c};

  // Both addresses are read once and copied into every request on this connection.
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &ll);
  ::getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &pl);

  // The handshake runs blocking with a 5-second receive timeout, so a client that never finishes
  // it cannot hold the thread. Any handshake failure ends the connection.
  if (sslCtx_) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    // OpenSSL takes a Windows SOCKET as an int too.
    SSL_set_fd(c->ssl, static_cast<int>(c->fd));
    // The handshake may fail on purpose (a client that does not trust us).
    support::SetReceiveTimeout(c->fd, std::chrono::seconds(5));
    if (SSL_accept(c->ssl) != 1) {
      ERR_clear_error();
      return;
    }
  }
  // Reads and writes wait in polls of their own (fill, write).
  if (!support::SetNonBlocking(c->fd)) return;
  for (;;) {
    size_t end;
    while ((end = c->in.find("\r\n\r\n")) == std::string::npos) {
      if (!c->fill()) return;
    }
    HttpRequest req;
    req.localIP = addrText(local);
    req.peerIP = addrText(peer);
    std::string_view head(c->in.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view first = head.substr(0, lineEnd);
    // The method runs up to the first space and the target lies between the first and last spaces:
    // "GET /a?b=1 HTTP/1.1" gives "GET" and "/a?b=1".
    auto sp1 = first.find(' ');
    auto sp2 = first.rfind(' ');
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // Header lines follow the request line; lines with no colon are skipped and values are
    // trimmed.
    size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        req.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
      pos = e + 2;
    }
    // Drops the head and its blank line; what stays may be the body or the next pipelined request.
    c->in.erase(0, end + 4);
    // Content-Length is checked first, so when both are present Transfer-Encoding is ignored.
    if (auto cl = req.header("content-length")) {
      size_t n = std::stoul(*cl);
      while (c->in.size() < n) {
        if (!c->fill()) return;
      }
      req.body = c->in.substr(0, n);
      c->in.erase(0, n);
    } else if (auto te = req.header("transfer-encoding"); te && ToLowerASCII(*te) == "chunked") {
      for (;;) {
        size_t le;
        while ((le = c->in.find("\r\n")) == std::string::npos) {
          if (!c->fill()) return;
        }
        // Sizes are hex, and stoul stops at the first non-hex character. "5\r\nhello\r\n0\r\n\r\n"
        // goes like this: le 1, n 5, wait for 10 bytes, append "hello", erase 10; then n 0 needs
        // "0\r\n\r\n" and ends the body. Trailers are not read.
        size_t n = std::stoul(c->in.substr(0, le), nullptr, 16);
        while (c->in.size() < le + 2 + n + 2) {
          if (!c->fill()) return;
        }
        req.body += c->in.substr(le + 2, n);
        c->in.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
    }
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so a test sees the request even while the handler
      // blocks.
      requests_.push_back(req);
    }
    handler_(req, *c);
    // Otherwise the loop reads the next request on the same connection.
    if (c->closeAfter || c->broken || stopping_.load()) return;
  }
}

// Bound but never listened on.
ClosedPort::ClosedPort(const std::string& ip, uint16_t port) {
  socklen_t len = 0;
  auto ss = makeAddr(ip, port, len);
  SocketFd fd = support::OpenSocket(ss.ss_family, SOCK_STREAM);
  fd_ = static_cast<SocketHandle>(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::string reason = SocketErrorText(LastSocketError());
    support::CloseSocketFd(fd);
    throw std::runtime_error("closed port: cannot bind " + ip + ":" + std::to_string(port) + ": " + reason);
  }
  port_ = boundPort(fd);
}

ClosedPort::~ClosedPort() {
  if (fd_ != -1) support::CloseSocketFd(sock(fd_));
}

StalledPort::StalledPort(const std::string& ip, uint16_t port) {
  socklen_t len = 0;
  auto ss = makeAddr(ip, port, len);
  SocketFd fd = support::OpenSocket(ss.ss_family, SOCK_STREAM);
  fd_ = static_cast<SocketHandle>(fd);
  // A backlog of 0 so that the queue fills after very few connects.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 0) != 0) {
    std::string reason = SocketErrorText(LastSocketError());
    support::CloseSocketFd(fd);
    throw std::runtime_error("stalled port: cannot listen on " + ip + ": " + reason);
  }
  port_ = boundPort(fd);
  // Fill the accept queue; once a connect stays pending, the next ones will too.
  auto target = makeAddr(ip, port_, len);
  // Up to 8 non-blocking connects, each kept open in fillers_ so it holds its place in the queue.
  // The first one still pending after 100 ms shows the queue is full and stops the loop.
  for (int i = 0; i < 8; ++i) {
    SocketFd c = support::OpenSocket(ss.ss_family, SOCK_STREAM);
    support::SetNonBlocking(c);
    int rc = ::connect(c, reinterpret_cast<sockaddr*>(&target), len);
    int err = rc != 0 ? LastSocketError() : 0;
    fillers_.push_back(static_cast<SocketHandle>(c));
    if (rc != 0 && support::ConnectInProgress(err)) {
      pollfd p{c, POLLOUT, 0};
      if (PollSockets(&p, 1, 100) == 0) break;  // this one hangs: the queue is full
    }
  }
}

StalledPort::~StalledPort() {
  // Fillers close before the listener.
  for (SocketHandle c : fillers_) support::CloseSocketFd(sock(c));
  if (fd_ != -1) support::CloseSocketFd(sock(fd_));
}

}  // namespace durev::testsupport
