/*
 * Test servers built on the development gateway. TestGateway runs it over TLS with a freshly made
 * CA and forwards its queries. TestProxy is an HTTP CONNECT proxy. TestPlainGateway runs it
 * without TLS and echoes each message after a greeting. The proxy runs on its own io_context
 * thread: one coroutine accepts connections, and per client another reads the CONNECT head, dials
 * the target and relays bytes both ways.
 */
#include "gateway/gateway.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <mutex>
#include <thread>

namespace durev::testsupport {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ec_t = boost::system::error_code;

namespace {

devgateway::ServerOptions tlsOptions(const GatewayCA& ca, UpgradeMode mode) {
  devgateway::ServerOptions o;
  o.tls = true;
  o.certPEM = ca.certPEM;
  o.keyPEM = ca.keyPEM;
  o.mode = mode;
  return o;
}

}  // namespace

TestGateway::TestGateway(UpgradeMode mode)
    : ca_(GatewayCA::Make()), server_(std::make_unique<devgateway::Server>(tlsOptions(ca_, mode))) {}

TestGateway::~TestGateway() = default;

int TestGateway::port() const { return server_->port(); }
std::string TestGateway::url() const { return server_->baseURL() + "/agent/v1/tunnel"; }
const std::string& TestGateway::caPEM() const { return ca_.caPEM; }
void TestGateway::setMode(UpgradeMode mode) { server_->setMode(mode); }
std::shared_ptr<GatewayConn> TestGateway::accept(Millis timeout) { return server_->accept(timeout); }
std::vector<UpgradeRequest> TestGateway::upgrades() const { return server_->upgrades(); }

// ---- CONNECT proxy ----

struct TestProxy::Impl {
  Impl() : acceptor(ioc), work(net::make_work_guard(ioc)) {}
  net::io_context ioc;
  tcp::acceptor acceptor;
  // The guard keeps ioc.run() from returning while nothing is pending; the destructor resets it
  // before stopping.
  net::executor_work_guard<net::io_context::executor_type> work;
  mutable std::mutex mu;
  std::vector<std::string> heads;
  std::thread thread;
  int port = 0;
  std::atomic<int> upstreamPort{0};

  // Relays one direction until a read or write fails, including at end of stream. It then shuts
  // down only the sending side of the other socket, so that peer sees end of stream while the
  // reverse pipe keeps running.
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
    // Reads up to the blank line that ends the request head, and that whole head is recorded for
    // requests().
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
    // rfind takes the last colon, so a bracketed IPv6 authority such as [::1]:443 splits into
    // [::1] and 443. The brackets are then stripped.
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
    // Index 9 is the first digit of the status code after "HTTP/1.1 ", so a 502 ends the exchange
    // and a 200 starts the relay.
    if (ec || answer[9] != '2') co_return;
    // Both pipes hold the sockets through shared_ptr, which keeps them open until both directions
    // end.
    net::co_spawn(ioc, pipe(client, upstream), net::detached);
    net::co_spawn(ioc, pipe(upstream, client), net::detached);
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      ec_t ec;
      auto sock =
          std::make_shared<tcp::socket>(co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec)));
      if (ec) co_return;
      net::co_spawn(ioc, serve(sock), net::detached);
    }
  }
};

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which is read back after listen.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->acceptLoop(), net::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TestProxy::~TestProxy() {
  // Resetting the guard and then stopping makes run() return even with connections still open, so
  // the join cannot hang.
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
  std::string greeting;
  std::mutex mu;
  std::vector<std::shared_ptr<GatewayConn>> conns;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::unique_ptr<devgateway::Server> server;

  // Each connection gets the greeting first, then every message it sends is echoed back. Reads
  // wait at most 100 ms so the loop notices stopping soon, and an empty read ends the loop only
  // once the connection has ended.
  void echo(std::shared_ptr<GatewayConn> c) {
    if (!c->sendText(greeting)) return;
    while (!stopping) {
      auto m = c->read(Millis(100));
      if (!m) {
        if (c->ended()) return;
        continue;
      }
      if (!c->sendText(*m)) return;
    }
  }
};

TestPlainGateway::TestPlainGateway(std::string greeting) : impl_(std::make_unique<Impl>()) {
  impl_->greeting = std::move(greeting);
  devgateway::ServerOptions o;
  o.tls = false;
  // The callback keeps the raw Impl pointer. Connections arriving after stopping is set are
  // dropped at once, so no thread starts that the destructor would miss.
  o.onConn = [impl = impl_.get()](std::shared_ptr<GatewayConn> c) {
    std::lock_guard lk(impl->mu);
    if (impl->stopping) {
      c->drop();
      return;
    }
    impl->conns.push_back(c);
    impl->threads.emplace_back([impl, c] { impl->echo(c); });
  };
  impl_->server = std::make_unique<devgateway::Server>(std::move(o));
}

// stopping is set and the connections are dropped under the lock. The threads are joined outside
// it, and the server is reset only after every echo thread has returned.
TestPlainGateway::~TestPlainGateway() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    for (auto& c : impl_->conns) c->drop();
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  impl_->server.reset();
}

std::string TestPlainGateway::url() const { return impl_->server->baseURL() + "/agent/v1/tunnel"; }

std::vector<UpgradeRequest> TestPlainGateway::upgrades() const { return impl_->server->upgrades(); }

}  // namespace durev::testsupport
