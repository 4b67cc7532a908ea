#include "gateway/gateway.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <future>

#include "base/crypto.h"

namespace durev::testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using ec_t = boost::system::error_code;

struct GatewayConn::Impl {
  explicit Impl(net::io_context& io) : ioc(io) {}
  net::io_context& ioc;
  std::unique_ptr<WS> ws;
  UpgradeRequest up;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  bool ended = false;
  int closeCode = -1;
  std::string closeReason;
  std::string nonce;
  std::string agentId;
  std::mutex writeMu;

  template <class T, class F>
  T run(F fn) {
    return net::co_spawn(ioc, fn(), net::use_future).get();
  }

  bool write(const std::string& data, bool binary) {
    std::lock_guard lk(writeMu);
    return run<bool>([&]() -> net::awaitable<bool> {
      if (!ws) co_return false;
      ec_t ec;
      ws->binary(binary);
      co_await ws->async_write(net::buffer(data), net::redirect_error(net::use_awaitable, ec));
      co_return !ec;
    });
  }

  void abort() {
    net::post(ioc, [this] {
      if (!ws) return;
      ec_t ec;
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws).socket().close(ec);
    });
  }
};

struct TestGateway::Impl {
  Impl() : ca(GatewayCA::Make()), sslctx(ssl::context::tls_server), acceptor(ioc), work(net::make_work_guard(ioc)) {}
  GatewayCA ca;
  net::io_context ioc;
  ssl::context sslctx;
  tcp::acceptor acceptor;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::atomic<UpgradeMode> mode{UpgradeMode::kNormal};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<GatewayConn::Impl>> pending;
  std::vector<std::shared_ptr<GatewayConn::Impl>> all;
  std::vector<UpgradeRequest> upgrades;
  std::thread thread;
  int port = 0;

  net::awaitable<void> acceptLoop() {
    for (;;) {
      ec_t ec;
      tcp::socket sock = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      auto c = std::make_shared<GatewayConn::Impl>(ioc);
      c->ws = std::make_unique<WS>(std::move(sock), sslctx);
      {
        std::lock_guard lk(mu);
        all.push_back(c);
      }
      net::co_spawn(ioc, serve(c), net::detached);
    }
  }

  net::awaitable<void> serve(std::shared_ptr<GatewayConn::Impl> c) {
    ec_t ec;
    co_await c->ws->next_layer().async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(c->ws->next_layer(), buf, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    c->up.target = std::string(req.target());
    c->up.user_agent = std::string(req[http::field::user_agent]);
    c->up.protocols = std::string(req[http::field::sec_websocket_protocol]);
    c->up.extensions = std::string(req[http::field::sec_websocket_extensions]);
    {
      std::lock_guard lk(mu);
      upgrades.push_back(c->up);
    }
    UpgradeMode m = mode.load();
    if (m == UpgradeMode::kHangup) {
      c->abort();
      co_return;
    }
    if (m == UpgradeMode::kRefuse426) {
      http::response<http::string_body> res{http::status::upgrade_required, req.version()};
      res.set(http::field::sec_websocket_version, "13");
      res.set(http::field::content_type, "text/plain");
      res.body() = "contrato não suportado";
      res.prepare_payload();
      co_await http::async_write(c->ws->next_layer(), res, net::redirect_error(net::use_awaitable, ec));
      co_await c->ws->next_layer().async_shutdown(net::redirect_error(net::use_awaitable, ec));
      c->abort();
      co_return;
    }
    std::string proto;
    if (m == UpgradeMode::kNormal) {
      proto = c->up.protocols.substr(0, c->up.protocols.find(','));
    } else if (m == UpgradeMode::kOtherSubprotocol) {
      proto = "durev-iziru.v99";
    }
    c->ws->set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
      if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
    }));
    c->ws->read_message_max(64u << 20);
    co_await c->ws->async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lk(mu);
      pending.push_back(c);
    }
    cv.notify_all();
    for (;;) {
      beast::flat_buffer b;
      co_await c->ws->async_read(b, net::redirect_error(net::use_awaitable, ec));
      std::lock_guard lk(c->mu);
      if (ec) {
        if (ec == websocket::error::closed) {
          c->closeCode = c->ws->reason().code;
          c->closeReason = std::string(c->ws->reason().reason.c_str());
        }
        c->ended = true;
        c->cv.notify_all();
        co_return;
      }
      c->inbox.push_back(beast::buffers_to_string(b.data()));
      c->cv.notify_all();
    }
  }
};

TestGateway::TestGateway(UpgradeMode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  ec_t ec;
  impl_->sslctx.use_certificate_chain(net::buffer(impl_->ca.cert_pem));
  impl_->sslctx.use_private_key(net::buffer(impl_->ca.key_pem), ssl::context::pem);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->acceptLoop(), net::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TestGateway::~TestGateway() {
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->all) {
    std::lock_guard clk(c->mu);
    c->ended = true;
  }
  // Streams must not outlive the io_context they run on, even when a test
  // still holds its connection.
  for (auto& c : impl_->all) c->ws.reset();
}

int TestGateway::port() const { return impl_->port; }
std::string TestGateway::url() const { return "wss://127.0.0.1:" + std::to_string(impl_->port) + "/agent/v1/tunnel"; }
const std::string& TestGateway::ca_pem() const { return impl_->ca.ca_pem; }
void TestGateway::set_mode(UpgradeMode mode) { impl_->mode = mode; }

std::shared_ptr<GatewayConn> TestGateway::accept(Millis timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->pending.empty(); })) return nullptr;
  auto c = impl_->pending.front();
  impl_->pending.pop_front();
  return std::make_shared<GatewayConn>(c);
}

std::vector<UpgradeRequest> TestGateway::upgrades() const {
  std::lock_guard lk(impl_->mu);
  return impl_->upgrades;
}

const UpgradeRequest& GatewayConn::upgrade() const { return impl_->up; }
bool GatewayConn::send_text(const std::string& text) { return impl_->write(text, false); }
bool GatewayConn::send_binary(const std::string& data) { return impl_->write(data, true); }
bool GatewayConn::send_json(const boost::json::object& o) { return send_text(boost::json::serialize(o)); }

void GatewayConn::send_text_nowait(std::string text) {
  auto c = impl_;
  net::co_spawn(
      c->ioc,
      [c, t = std::move(text)]() -> net::awaitable<void> {
        if (!c->ws) co_return;
        ec_t ec;
        c->ws->binary(false);
        co_await c->ws->async_write(net::buffer(t), net::redirect_error(net::use_awaitable, ec));
      },
      net::detached);
}

std::optional<std::string> GatewayConn::read(Millis timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
  if (impl_->inbox.empty()) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

std::optional<boost::json::object> GatewayConn::read_type(const std::string& type, Millis timeout) {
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

std::vector<std::string> GatewayConn::drain_inbox() {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out(impl_->inbox.begin(), impl_->inbox.end());
  impl_->inbox.clear();
  return out;
}

bool GatewayConn::wait_closed(Millis timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->ended; });
}

int GatewayConn::peer_close_code() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closeCode;
}

std::string GatewayConn::peer_close_reason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closeReason;
}

void GatewayConn::close(int code, const std::string& reason) {
  auto c = impl_;
  // The close handshake finishes when the agent answers or drops; do not
  // wait for that here.
  net::co_spawn(
      c->ioc,
      [c, code, reason]() -> net::awaitable<void> {
        if (!c->ws) co_return;
        ec_t ec;
        co_await c->ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                    net::redirect_error(net::use_awaitable, ec));
      },
      net::detached);
}

void GatewayConn::drop() { impl_->abort(); }

void GatewayConn::challenge(const std::string& nonce) {
  impl_->nonce = nonce;
  send_json({{"type", "challenge"}, {"nonce", nonce}, {"serverTime", "2026-01-01T00:00:00Z"}});
}

const std::string& GatewayConn::nonce() const { return impl_->nonce; }

std::optional<GatewayConn::Hello> GatewayConn::expect_hello(const std::string& nonce,
                                                            const std::string& public_key_b64url, Millis timeout) {
  auto h = read_type("hello", timeout);
  if (!h) return std::nullopt;
  Hello out;
  out.json = *h;
  auto* id = h->if_contains("agentId");
  auto* sig = h->if_contains("signature");
  if (id && id->is_string() && sig && sig->is_string()) {
    impl_->agentId = std::string(id->as_string());
    std::string text = "durev-iziru-tunnel/v1\n" + impl_->agentId + "\n" + nonce;
    out.signature_ok = VerifyEd25519(public_key_b64url, text, std::string(sig->as_string()));
  }
  return out;
}

void GatewayConn::welcome(int heartbeat_seconds, int max_in_flight, const std::string& name) {
  send_json({{"type", "welcome"},
             {"contract", 1},
             {"agentId", impl_->agentId},
             {"name", name},
             {"heartbeatSeconds", heartbeat_seconds},
             {"maxInFlight", max_in_flight},
             {"maxFrameBytes", 8388608}});
}

bool GatewayConn::handshake(const std::string& public_key_b64url, int heartbeat_seconds, int max_in_flight) {
  std::string nonce = "nonce-" + NewUUID();
  challenge(nonce);
  auto h = expect_hello(nonce, public_key_b64url);
  if (!h || !h->signature_ok) return false;
  welcome(heartbeat_seconds, max_in_flight);
  return true;
}

// ---- CONNECT proxy ----

struct TestProxy::Impl {
  Impl() : acceptor(ioc), work(net::make_work_guard(ioc)) {}
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::executor_work_guard<net::io_context::executor_type> work;
  mutable std::mutex mu;
  std::vector<std::string> heads;
  std::thread thread;
  int port = 0;
  std::atomic<int> upstreamPort{0};

  static net::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      ec_t ec;
      size_t n = co_await from->async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      co_await net::async_write(*to, net::buffer(buf.data(), n), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
    ec_t ignore;
    to->shutdown(tcp::socket::shutdown_send, ignore);
  }

  net::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    ec_t ec;
    std::string head;
    co_await net::async_read_until(*client, net::dynamic_buffer(head), "\r\n\r\n",
                                   net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lk(mu);
      heads.push_back(head);
    }
    // "CONNECT host:port HTTP/1.1"
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    std::string authority = head.substr(sp1 + 1, sp2 - sp1 - 1);
    auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    std::string service = authority.substr(colon + 1);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (int up = upstreamPort.load()) {
      host = "127.0.0.1";
      service = std::to_string(up);
    }
    auto upstream = std::make_shared<tcp::socket>(ioc);
    tcp::resolver resolver(ioc);
    auto eps = co_await resolver.async_resolve(host, service, net::redirect_error(net::use_awaitable, ec));
    if (!ec) co_await net::async_connect(*upstream, eps, net::redirect_error(net::use_awaitable, ec));
    std::string answer = ec ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await net::async_write(*client, net::buffer(answer), net::redirect_error(net::use_awaitable, ec));
    if (ec || answer[9] != '2') co_return;
    net::co_spawn(ioc, pipe(client, upstream), net::detached);
    net::co_spawn(ioc, pipe(upstream, client), net::detached);
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      ec_t ec;
      auto sock = std::make_shared<tcp::socket>(co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec)));
      if (ec) co_return;
      net::co_spawn(ioc, serve(sock), net::detached);
    }
  }
};

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->acceptLoop(), net::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TestProxy::~TestProxy() {
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

int TestProxy::port() const { return impl_->port; }
void TestProxy::set_upstream_port(int port) { impl_->upstreamPort = port; }

std::string TestProxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> TestProxy::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->heads;
}

// ---- plain ws:// server ----

struct TestPlainGateway::Impl {
  Impl() : acceptor(ioc), work(net::make_work_guard(ioc)) {}
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::executor_work_guard<net::io_context::executor_type> work;
  mutable std::mutex mu;
  std::vector<UpgradeRequest> upgrades;
  std::string greeting;
  std::thread thread;
  int port = 0;

  net::awaitable<void> serve(tcp::socket sock) {
    ec_t ec;
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(ws->next_layer(), buf, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    UpgradeRequest up;
    up.target = std::string(req.target());
    up.user_agent = std::string(req[http::field::user_agent]);
    up.protocols = std::string(req[http::field::sec_websocket_protocol]);
    up.extensions = std::string(req[http::field::sec_websocket_extensions]);
    {
      std::lock_guard lk(mu);
      upgrades.push_back(up);
    }
    std::string proto = up.protocols.substr(0, up.protocols.find(','));
    ws->set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
      if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
    }));
    co_await ws->async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    ws->text(true);
    co_await ws->async_write(net::buffer(greeting), net::redirect_error(net::use_awaitable, ec));
    for (;;) {
      beast::flat_buffer b;
      co_await ws->async_read(b, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      co_await ws->async_write(b.data(), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      ec_t ec;
      tcp::socket sock = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(ioc, serve(std::move(sock)), net::detached);
    }
  }
};

TestPlainGateway::TestPlainGateway(std::string greeting) : impl_(std::make_unique<Impl>()) {
  impl_->greeting = std::move(greeting);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->acceptLoop(), net::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TestPlainGateway::~TestPlainGateway() {
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string TestPlainGateway::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/agent/v1/tunnel";
}

std::vector<UpgradeRequest> TestPlainGateway::upgrades() const {
  std::lock_guard lk(impl_->mu);
  return impl_->upgrades;
}

}  // namespace durev::testsupport
