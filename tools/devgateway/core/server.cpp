/*
 * Runs a WebSocket server whose socket I/O all happens in coroutines on one io_context thread,
 * while other threads drive connections through blocking calls. Each accepted socket gets a
 * Conn::Impl. serveOn answers plain HTTP through the http option, records each upgrade, and hangs
 * up, refuses or accepts it according to the current mode. Accepted connections go to onConn or
 * wait in pending for accept(), and a reader coroutine queues messages in inbox unless the
 * onMessage hook takes them. Callers wait on each connection's mu and cv, and write by running a
 * coroutine on the I/O thread and waiting for it.
 */
#include "core/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "core/ca.h"

namespace durev::devgateway {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using WSS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using WSP = websocket::stream<beast::tcp_stream>;
using ec_t = boost::system::error_code;

// Builds the text an agent signs in hello: a fixed version line, the agent id and the nonce,
// separated by newlines. For agentId "a1" and nonce "n1" that is three lines ending in "n1".
std::string TunnelText(const std::string& agentId, const std::string& nonce) {
  return "durev-iziru-tunnel/v1\n" + agentId + "\n" + nonce;
}

// State of one connection, shared by the I/O coroutines and every Conn handle. mu guards inbox,
// ended, the close fields and take, and cv signals each change to them.
struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  explicit Impl(net::io_context& io) : ioc(io) {}
  net::io_context& ioc;
  // Exactly one is set while the connection lives.
  std::unique_ptr<WSS> wss;
  std::unique_ptr<WSP> wsp;
  UpgradeRequest up;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  bool ended = false;
  // Stays -1 unless the peer closed with a close frame.
  int closeCode = -1;
  std::string closeReason;
  std::string nonce;
  std::string agentId;
  std::mutex writeMu;
  // Held as a shared pointer to a const function so the reader can copy it under mu and call it
  // unlocked. onMessage may replace it meanwhile without destroying the copy being called.
  std::shared_ptr<const std::function<bool(const std::string&)>> take;  // under mu

  // Becomes false only after reset(), which the server destructor calls.
  bool live() const { return wss || wsp; }

  template <class F>
  auto withWS(F&& f) {
    return wss ? f(*wss) : f(*wsp);
  }

  // Runs the coroutine on the I/O thread and blocks the caller until it finishes. It must not be
  // called from the I/O thread itself, which would then wait on work only it can run.
  template <class T, class F>
  T run(F fn) {
    try {
      return net::co_spawn(ioc, fn(), net::use_future).get();
    } catch (const std::future_error&) {
      return T{};  // the server stopped before the operation ran
    }
  }

  template <class WS>
  static net::awaitable<bool> writeOn(WS& ws, const std::string& data, bool binary) {
    ec_t ec;
    ws.binary(binary);
    co_await ws.async_write(net::buffer(data), net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
  }

  // writeMu allows at most one blocking write per connection at a time, so frames from several
  // threads are never written concurrently.
  bool write(const std::string& data, bool binary) {
    std::lock_guard lk(writeMu);
    return run<bool>([&]() -> net::awaitable<bool> {
      if (!live()) co_return false;
      co_return co_await withWS([&](auto& ws) { return writeOn(ws, data, binary); });
    });
  }

  // The posted close keeps the connection alive: its holder may let it go,
  // and the server forget it, before the I/O thread gets to it.
  void abort() {
    net::post(ioc, [self = shared_from_this()] {
      if (!self->live()) return;
      self->withWS([](auto& ws) {
        ec_t ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).socket().close(ec);
        return 0;
      });
    });
  }

  void reset() {
    wss.reset();
    wsp.reset();
  }
};

// Owns the io_context and the single thread that runs it. mu guards pending, all and upgrades. all
// keeps every connection not yet pruned so the destructor can end them.
struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)), sslctx(ssl::context::tls_server), acceptor(ioc), work(net::make_work_guard(ioc)) {}
  ServerOptions opts;
  net::io_context ioc;
  ssl::context sslctx;
  tcp::acceptor acceptor;
  // Keeps ioc.run() from returning while no work is queued, until the destructor resets it.
  net::executor_work_guard<net::io_context::executor_type> work;
  std::atomic<UpgradeMode> mode{UpgradeMode::kNormal};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Conn::Impl>> pending;
  std::vector<std::shared_ptr<Conn::Impl>> all;
  std::vector<UpgradeRequest> upgrades;
  std::thread thread;
  int port = 0;

  // Accepts connections until the acceptor is closed or the operation is aborted. Each socket is
  // wrapped in a TLS or plain WebSocket stream, and one detached serve coroutine is started for
  // it.
  net::awaitable<void> acceptLoop() {
    for (;;) {
      ec_t ec;
      tcp::socket sock = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;  // a connection that failed before it was accepted
      }
      sock.set_option(tcp::no_delay(true), ec);
      auto c = std::make_shared<Conn::Impl>(ioc);
      if (opts.tls) {
        c->wss = std::make_unique<WSS>(std::move(sock), sslctx);
      } else {
        c->wsp = std::make_unique<WSP>(std::move(sock));
      }
      {
        std::lock_guard lk(mu);
        // Forget connections that ended long ago, so a long-lived server
        // does not grow without bound.
        std::erase_if(all, [](const std::shared_ptr<Conn::Impl>& x) {
          std::lock_guard clk(x->mu);
          // A use_count of 1 means only this list still holds the connection: no Conn handle and
          // no coroutine does. The connection's mu is taken inside the server's mu, the same order
          // the destructor uses.
          return x->ended && x.use_count() == 1;
        });
        all.push_back(c);
      }
      net::co_spawn(ioc, serve(c), net::detached);
    }
  }

  template <class Stream>
  static net::awaitable<void> writeReply(Stream& s, unsigned version, const HttpReply& r) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::server, "durev-iziru-devgateway");
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.keep_alive(false);
    res.body() = r.body;
    res.prepare_payload();
    ec_t ec;
    co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
  }

  net::awaitable<void> serve(std::shared_ptr<Conn::Impl> c) {
    ec_t ec;
    if (c->wss) {
      // The 30 s expiry covers the TLS handshake and reading the request, so a client that
      // finishes neither is cut off.
      beast::get_lowest_layer(*c->wss).expires_after(std::chrono::seconds(30));
      co_await c->wss->next_layer().async_handshake(ssl::stream_base::server,
                                                    net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        finish(c);
        co_return;
      }
      co_await serveOn(c, *c->wss);
    } else {
      beast::get_lowest_layer(*c->wsp).expires_after(std::chrono::seconds(30));
      co_await serveOn(c, *c->wsp);
    }
  }

  void finish(const std::shared_ptr<Conn::Impl>& c) {
    std::lock_guard lk(c->mu);
    c->ended = true;
    c->cv.notify_all();
  }

  template <class WS>
  net::awaitable<void> serveOn(std::shared_ptr<Conn::Impl> c, WS& ws) {
    ec_t ec;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    co_await http::async_read(ws.next_layer(), buf, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      finish(c);
      co_return;
    }
    http::request<http::string_body> req = parser.release();
    if (!websocket::is_upgrade(req)) {
      HttpRequest hr;
      hr.method = std::string(req.method_string());
      hr.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        // Header names are lowercased for HttpRequest, and when a header repeats, the later value
        // replaces the earlier one.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        hr.headers[name] = std::string(f.value());
      }
      hr.body = std::move(req.body());
      HttpReply r;
      if (opts.http) {
        r = opts.http(hr);
      } else {
        r.body = R"({"type":"not_found"})";
      }
      co_await writeReply(ws.next_layer(), req.version(), r);
      // Over TLS a close_notify is sent before the socket is torn down.
      if constexpr (std::is_same_v<WS, WSS>) {
        co_await ws.next_layer().async_shutdown(net::redirect_error(net::use_awaitable, ec));
      }
      c->abort();
      finish(c);
      co_return;
    }
    c->up.target = std::string(req.target());
    c->up.userAgent = std::string(req[http::field::user_agent]);
    c->up.protocols = std::string(req[http::field::sec_websocket_protocol]);
    c->up.extensions = std::string(req[http::field::sec_websocket_extensions]);
    {
      std::lock_guard lk(mu);
      // Every upgrade is recorded, including those refused below by path or mode.
      upgrades.push_back(c->up);
    }
    // An empty tunnelPath accepts any target.
    if (!opts.tunnelPath.empty() && c->up.target != opts.tunnelPath) {
      co_await writeReply(ws.next_layer(), req.version(),
                          HttpReply{404, "application/json", R"({"type":"not_found"})", {}});
      c->abort();
      finish(c);
      co_return;
    }
    // The mode is read once per upgrade, so setMode affects only upgrades that reach this point
    // afterwards. kHangup closes without any answer, and kRefuse426 answers 426 advertising
    // WebSocket version 13.
    UpgradeMode m = mode.load();
    if (m == UpgradeMode::kHangup) {
      c->abort();
      finish(c);
      co_return;
    }
    if (m == UpgradeMode::kRefuse426) {
      HttpReply r{426, "text/plain", "contrato não suportado", {{"Sec-WebSocket-Version", "13"}}};
      co_await writeReply(ws.next_layer(), req.version(), r);
      if constexpr (std::is_same_v<WS, WSS>) {
        co_await ws.next_layer().async_shutdown(net::redirect_error(net::use_awaitable, ec));
      }
      c->abort();
      finish(c);
      co_return;
    }
    std::string proto;
    if (m == UpgradeMode::kNormal) {
      // In kNormal the first offered subprotocol is echoed with trailing spaces removed; for
      // "durev-iziru.v1, other" that is "durev-iziru.v1". kOtherSubprotocol answers with a fixed
      // protocol string instead, and any other mode sends no subprotocol header.
      proto = c->up.protocols.substr(0, c->up.protocols.find(','));
      while (!proto.empty() && proto.back() == ' ') proto.pop_back();
    } else if (m == UpgradeMode::kOtherSubprotocol) {
      proto = "durev-iziru.v99";
    }
    ws.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
      if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
    }));
    // A message larger than maxMessage fails the read, which ends the connection.
    ws.read_message_max(opts.maxMessage);
    // The WebSocket layer keeps its own idle handling; the handshake limit
    // above no longer applies.
    beast::get_lowest_layer(ws).expires_never();
    co_await ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      finish(c);
      co_return;
    }
    // onConn runs on the I/O thread, so it must not call a blocking send or read on this
    // connection. Without onConn the connection waits in pending for accept().
    auto conn = std::make_shared<Conn>(c);
    if (opts.onConn) {
      opts.onConn(conn);
    } else {
      {
        std::lock_guard lk(mu);
        pending.push_back(c);
      }
      cv.notify_all();
    }
    // Messages that arrive before any hook is set land in inbox. When the hook returns true, the
    // message counts as consumed and is not queued.
    for (;;) {
      beast::flat_buffer b;
      co_await ws.async_read(b, net::redirect_error(net::use_awaitable, ec));
      std::string msg;
      if (!ec) {
        msg = beast::buffers_to_string(b.data());
        std::shared_ptr<const std::function<bool(const std::string&)>> take;
        {
          std::lock_guard lk(c->mu);
          take = c->take;
        }
        if (take && (*take)(msg)) continue;
      }
      std::lock_guard lk(c->mu);
      if (ec) {
        // Only a received close frame sets the code and reason; any other error just marks the
        // connection ended.
        if (ec == websocket::error::closed) {
          c->closeCode = ws.reason().code;
          c->closeReason = std::string(ws.reason().reason.c_str());
        }
        c->ended = true;
        c->cv.notify_all();
        co_return;
      }
      c->inbox.push_back(std::move(msg));
      c->cv.notify_all();
    }
  }
};

// Applies the starting mode, limits TLS to version 1.2 and later, loads the certificate chain and
// key, then binds and listens. Port 0 takes a system-chosen port, which is read back for port().
// The accept coroutine is queued before the thread starts running the io_context.
Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  auto& o = impl_->opts;
  impl_->mode = o.mode;
  ec_t ec;
  if (o.tls) {
    impl_->sslctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    impl_->sslctx.use_certificate_chain(net::buffer(o.certPEM), ec);
    if (!ec) impl_->sslctx.use_private_key(net::buffer(o.keyPEM), ssl::context::pem, ec);
    if (ec) throw std::runtime_error("certificado do gateway inválido: " + ec.message());
  }
  auto addr = net::ip::make_address(o.bind, ec);
  if (ec) throw std::runtime_error("endereço inválido: " + o.bind);
  tcp::endpoint ep(addr, static_cast<unsigned short>(o.port));
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("não escutou em " + o.bind + ":" + std::to_string(o.port) + ": " + ec.message());
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->acceptLoop(), net::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Stops the I/O thread first so no coroutine runs while connections are torn down. It then marks
// every tracked connection ended so that blocked read and waitClosed calls return.
Server::~Server() {
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->all) {
    std::lock_guard clk(c->mu);
    c->ended = true;
    c->cv.notify_all();
  }
  // Streams must not outlive the io_context they run on, even when a caller
  // still holds its connection.
  for (auto& c : impl_->all) c->reset();
}

int Server::port() const { return impl_->port; }

std::string Server::baseURL() const {
  std::string host = impl_->opts.bind;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->opts.tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port);
}

void Server::setMode(UpgradeMode mode) { impl_->mode = mode; }

// Waits up to timeout for a connection queued by serveOn and returns nullptr if none arrives. Each
// call wraps the state in a new Conn.
std::shared_ptr<Conn> Server::accept(Millis timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->pending.empty(); })) return nullptr;
  auto c = impl_->pending.front();
  impl_->pending.pop_front();
  return std::make_shared<Conn>(c);
}

std::vector<UpgradeRequest> Server::upgrades() const {
  std::lock_guard lk(impl_->mu);
  return impl_->upgrades;
}

const UpgradeRequest& Conn::upgrade() const { return impl_->up; }
bool Conn::sendText(const std::string& text) { return impl_->write(text, false); }
bool Conn::sendBinary(const std::string& data) { return impl_->write(data, true); }
bool Conn::sendJson(const boost::json::object& o) { return sendText(boost::json::serialize(o)); }

// Neither waits nor reports failure, and does not take writeMu. The text is moved into the
// coroutine so it outlives this call.
void Conn::sendTextNowait(std::string text) {
  auto c = impl_;
  net::co_spawn(
      c->ioc,
      [c, t = std::move(text)]() -> net::awaitable<void> {
        if (!c->live()) co_return;
        co_await c->withWS([&](auto& ws) { return Conn::Impl::writeOn(ws, t, false); });
      },
      net::detached);
}

// Returns the oldest queued message, or nullopt on timeout or once the connection has ended with
// nothing queued. Messages queued before the end are still returned.
std::optional<std::string> Conn::read(Millis timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
  if (impl_->inbox.empty()) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

// One deadline covers all reads, and messages of other types or text that is not a JSON object are
// consumed and discarded. With a 5 s timeout and two other messages in the first second, the last
// read waits about 4 s.
std::optional<boost::json::object> Conn::readType(const std::string& type, Millis timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = read(left);
    if (!m) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(*m, ec);
    if (ec || !v.is_object()) continue;
    auto* t = v.as_object().if_contains("type");
    if (t && t->is_string() && t->as_string() == type) return v.as_object();
  }
}

// Returns every queued message in arrival order and empties the queue.
std::vector<std::string> Conn::drainInbox() {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out(impl_->inbox.begin(), impl_->inbox.end());
  impl_->inbox.clear();
  return out;
}

// An empty function clears the hook, so every later message goes to inbox.
void Conn::onMessage(std::function<bool(const std::string&)> take) {
  auto fn = take ? std::make_shared<const std::function<bool(const std::string&)>>(std::move(take)) : nullptr;
  std::lock_guard lk(impl_->mu);
  impl_->take = std::move(fn);
}

// Returns true if the connection ended within timeout.
bool Conn::waitClosed(Millis timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->ended; });
}

bool Conn::ended() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ended;
}

int Conn::peerCloseCode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closeCode;
}

std::string Conn::peerCloseReason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closeReason;
}

void Conn::close(int code, const std::string& reason) {
  auto c = impl_;
  // The close handshake finishes when the agent answers or drops; do not
  // wait for that here.
  net::co_spawn(
      c->ioc,
      [c, code, reason]() -> net::awaitable<void> {
        if (!c->live()) co_return;
        co_await c->withWS([&](auto& ws) -> net::awaitable<void> {
          ec_t ec;
          co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                  net::redirect_error(net::use_awaitable, ec));
        });
      },
      net::detached);
}

void Conn::drop() { impl_->abort(); }

// The nonce is stored before sending, so nonce() returns it from then on.
void Conn::challenge(const std::string& nonce) {
  impl_->nonce = nonce;
  sendJson({{"type", "challenge"}, {"nonce", nonce}, {"serverTime", "2026-01-01T00:00:00Z"}});
}

const std::string& Conn::nonce() const { return impl_->nonce; }
const std::string& Conn::agentId() const { return impl_->agentId; }

// Waits for a message of type hello and checks its signature over TunnelText(agentId, nonce) with
// the given public key. agentId is stored even when the signature fails. A hello lacking a string
// agentId or signature is returned without any check.
std::optional<Conn::Hello> Conn::expectHello(const std::string& nonce, const std::string& publicKeyB64URL,
                                             Millis timeout) {
  auto h = readType("hello", timeout);
  if (!h) return std::nullopt;
  Hello out;
  out.json = *h;
  auto* id = h->if_contains("agentId");
  auto* sig = h->if_contains("signature");
  if (id && id->is_string() && sig && sig->is_string()) {
    impl_->agentId = std::string(id->as_string());
    out.signatureOk = VerifyEd25519(publicKeyB64URL, TunnelText(impl_->agentId, nonce), std::string(sig->as_string()));
  }
  return out;
}

// maxFrameBytes is 8388608 bytes, which is 8 MiB.
void Conn::welcome(int heartbeatSeconds, int maxInFlight, const std::string& name) {
  sendJson({{"type", "welcome"},
            {"contract", 1},
            {"agentId", impl_->agentId},
            {"name", name},
            {"heartbeatSeconds", heartbeatSeconds},
            {"maxInFlight", maxInFlight},
            {"maxFrameBytes", 8388608}});
}

// Runs challenge, hello and welcome in that order with a fresh nonce. Returns false, leaving the
// connection open, when no hello arrives within expectHello's default time or its signature fails.
bool Conn::handshake(const std::string& publicKeyB64URL, int heartbeatSeconds, int maxInFlight) {
  std::string nonce = "nonce-" + NewUUID();
  challenge(nonce);
  auto h = expectHello(nonce, publicKeyB64URL);
  if (!h || !h->signatureOk) return false;
  welcome(heartbeatSeconds, maxInFlight);
  return true;
}

}  // namespace durev::devgateway
