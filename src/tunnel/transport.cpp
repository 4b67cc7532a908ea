// The only translation unit of the agent that includes Boost.Beast: each
// connection runs its own io_context thread, and the blocking calls of Conn
// hand coroutines to it and wait for them.

#include "tunnel/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/c_handles.h"
#include "base/strings.h"
#include "base/url_userinfo.h"

namespace durev::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string CloseStatusError::text() const {
  if (reason_.empty()) return "websocket: close " + std::to_string(code_);
  return "websocket: close " + std::to_string(code_) + ": " + reason_;
}

std::string UpgradeStatusError::text() const {
  return "websocket: upgrade recusado com HTTP " + std::to_string(status_);
}

int CloseStatusOf(const Error& err) {
  if (auto* c = As<CloseStatusError>(err)) return c->code();
  return -1;
}

int UpgradeStatusOf(const Error& err) {
  if (auto* u = As<UpgradeStatusError>(err)) return u->status();
  return 0;
}

namespace {

bool isLoopback(std::string_view host) {
  if (ToLowerASCII(host) == "localhost") return true;
  boost::system::error_code ec;
  auto addr = net::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

// One NO_PROXY entry against a host (without port).
bool noProxyMatches(std::string_view entryIn, std::string_view hostIn) {
  std::string entry = ToLowerASCII(TrimSpaceASCII(entryIn));
  std::string host = ToLowerASCII(hostIn);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  boost::system::error_code ec;
  if (entry.find('/') != std::string::npos) {
    auto addr = net::ip::make_address(host, ec);
    if (ec) return false;
    if (addr.is_v4()) {
      auto net4 = net::ip::make_network_v4(entry, ec);
      if (ec) return false;
      auto a = addr.to_v4();
      return (a.to_uint() & net4.netmask().to_uint()) == (net4.network().to_uint());
    }
    auto net6 = net::ip::make_network_v6(entry, ec);
    if (ec) return false;
    auto a = addr.to_v6();
    return net::ip::network_v6(a, net6.prefix_length()).canonical() == net6.canonical();
  }
  // Strip a port from the entry ("host:port"), but keep bare IPv6 entries.
  if (std::count(entry.begin(), entry.end(), ':') == 1) entry = entry.substr(0, entry.find(':'));
  if (!entry.empty() && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  if (entry.empty()) return false;  // ":443" alone names no host
  if (entry.front() == '.') {
    return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0;
  }
  if (host == entry) return true;
  std::string dotted = "." + entry;
  return host.size() > dotted.size() && host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0;
}

struct ParsedURL {
  bool tls = false;
  std::string host;  // name or address, without brackets
  std::string port;  // always set
  std::string hostHeader;
  std::string target;  // path and query
};

Result<ParsedURL> parseURL(std::string_view text, bool allowPlain) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return Error::New("endereço do túnel inválido: " + std::string(text));
  const auto& u = *r;
  ParsedURL p;
  std::string scheme = ToLowerASCII(u.scheme());
  if (scheme == "wss") {
    p.tls = true;
  } else if (scheme == "ws") {
    if (!allowPlain) return Error::New("endereço do túnel precisa ser wss://");
  } else {
    return Error::New("esquema de endereço não suportado: " + scheme);
  }
  p.host = u.host_address();
  if (p.host.empty()) return Error::New("endereço do túnel sem host");
  std::string hostPart(u.encoded_host_and_port());
  if (u.has_port()) {
    std::string port = u.port();
    if (port.empty() || port.size() > 5 || std::stoi(port) > 65535 || std::stoi(port) == 0) {
      return Error::New("porta inválida no endereço do túnel");
    }
    p.port = port;
  } else {
    p.port = p.tls ? "443" : "80";
  }
  p.hostHeader = hostPart;
  p.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) p.target += "?" + std::string(u.encoded_query());
  return p;
}

struct ProxyTarget {
  std::string host;
  std::string port;
  std::string auth;  // "Basic ..." or empty
};

Result<ProxyTarget> parseProxy(const std::string& text) {
  std::string t = text;
  if (t.find("://") == std::string::npos) t = "http://" + t;
  // The password may hold "@": the host is what follows the last one.
  t = EscapeUserinfoAt(t);
  auto r = boost::urls::parse_absolute_uri(t);
  if (!r) return Error::New("endereço de proxy inválido");
  const auto& u = *r;
  // Anything between the authority and a "/" means the parser stopped short
  // of the real host; the credentials must not go to the part it read.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return Error::New("endereço de proxy inválido");
  if (ToLowerASCII(u.scheme()) != "http")
    return Error::New("proxy não suportado (só http://): " + std::string(u.scheme()));
  ProxyTarget p;
  p.host = u.host_address();
  if (p.host.empty()) return Error::New("endereço de proxy sem host");
  p.port = u.has_port() ? std::string(u.port()) : "80";
  if (u.has_userinfo()) {
    std::string cred = std::string(u.user()) + ":" + std::string(u.password());
    p.auth = "Basic " + Base64Std(cred);
  }
  return p;
}

// Errors from Asio/Beast in the agent's own form.
Error netError(std::string_view what, const boost::system::error_code& ec) {
  return Error::New(std::string(what) + ": " + ec.message());
}

template <bool TLS>
struct StreamFor;
template <>
struct StreamFor<true> {
  using type = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
};
template <>
struct StreamFor<false> {
  using type = websocket::stream<beast::tcp_stream>;
};

// Runs fn (an awaitable factory) on ioc and waits for its result.
template <class T, class F>
T runOn(net::io_context& ioc, F fn) {
  auto fut = net::co_spawn(ioc, fn(), net::use_future);
  return fut.get();
}

template <bool TLS>
class ConnImpl final : public Conn {
 public:
  using WS = typename StreamFor<TLS>::type;

  ConnImpl() : sslctx_(ssl::context::tls_client), work_(net::make_work_guard(ioc_)) {
    if constexpr (TLS) {
      ws_ = std::make_unique<WS>(ioc_, sslctx_);
    } else {
      ws_ = std::make_unique<WS>(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~ConnImpl() override {
    drop();
    // Stop the io thread before the stream goes away under it.
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    ws_.reset();
  }

  ssl::context& sslctx() { return sslctx_; }

 private:
  struct PendingWrite;

 public:
  // Opens the connection within opts.Timeout: TCP (to the proxy when there
  // is one), the proxy's CONNECT, TLS, then the WebSocket upgrade.
  Error dial(const Context& ctx, const DialOptions& opts, const ParsedURL& url, const ProxyTarget* proxy) {
    auto [dctx, cancel] = WithTimeout(ctx, opts.Timeout);
    CancelOnExit guard(cancel);
    // Ending the context closes the socket under whichever step is waiting.
    Subscription sub = dctx.onDone([this] { abortSocket(); });
    Error err = runOn<Error>(ioc_, [&]() -> net::awaitable<Error> {
      const std::string& host = proxy ? proxy->host : url.host;
      const std::string& port = proxy ? proxy->port : url.port;
      if (auto e = co_await connectTcp(host, port)) co_return e;
      if (proxy) {
        if (auto e = co_await proxyConnect(url, *proxy)) co_return e;
      }
      if constexpr (TLS) {
        if (auto e = co_await tlsHandshake(url)) co_return e;
      }
      co_return co_await upgrade(opts, url);
    });
    if (err && dctx.done()) {
      // The socket was closed under the operation: report why.
      if (ctx.done()) return ctx.err();
      return Wrap("tempo de conexão esgotado: %w", dctx.err());
    }
    return err;
  }

  std::string subprotocol() const override { return proto_; }

  // Reads run ahead on the io thread: once a message is in, the next read
  // starts there at once, so a reader that keeps up never waits for a hand
  // over to the io thread. At most two whole messages wait unread.
  Result<Message> read(const Context& ctx, Duration timeout) override {
    std::lock_guard rlk(readMu_);
    if (ctx.done()) return ctx.err();
    std::optional<Context::Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Context::Clock::now() + timeout;
    Subscription sub = ctx.onDone([this] {
      std::lock_guard lk(inMu_);  // the reader is waiting or will see ctx done
      inCv_.notify_all();
    });
    std::unique_lock lk(inMu_);
    if (!readStarted_) {
      readStarted_ = true;
      net::post(ioc_, [this] { readNext(); });
    }
    auto ready = [&] { return !inbox_.empty() || ctx.done(); };
    // What ended the wait is read from the inbox and ctx below.
    if (deadline) {
      (void)inCv_.wait_until(lk, *deadline, ready);
    } else {
      inCv_.wait(lk, ready);
    }
    if (!inbox_.empty()) {
      if (inbox_.front().ec) {
        // The connection's reading is over: every later read sees the same end.
        const Incoming& r = inbox_.front();
        if (r.closeCode >= 0) return MakeError<CloseStatusError>(r.closeCode, r.closeReason);
        if (ctx.done()) return ctx.err();
        if (r.ec == websocket::error::message_too_big) return Error::New("websocket: mensagem acima do limite");
        return netError("websocket", r.ec);
      }
      Message m = std::move(inbox_.front().msg);
      inbox_.pop_front();
      bool resume = paused_;
      paused_ = false;
      lk.unlock();
      if (resume) net::post(ioc_, [this] { readNext(); });
      return m;
    }
    // Nothing came in time: a read is left pending under the frame parser,
    // so the connection is of no further use.
    lk.unlock();
    abortSocket();
    if (ctx.done()) return ctx.err();
    return ErrDeadlineExceeded;
  }

  // Frames wait in a queue that the io thread works through by itself: a
  // frame queued while another is being written starts as soon as that one
  // is done, with no hand over to the io thread and no lock the writers take
  // in turn. Each writer waits for its own frame only.
  Error writeText(const Context& ctx, std::string_view text, Duration timeout) override {
    if (ctx.done()) return ctx.err();
    PendingWrite w;
    w.text = text;
    // An ended context takes the frame out of the queue, or aborts its
    // write (and with it the connection) once it has started.
    Subscription sub = ctx.onDone([this, &w] { cancelWrite(&w); });
    {
      std::lock_guard lk(wqMu_);
      // Under the queue's lock: a context that ends after this finds the frame queued.
      if (ctx.done()) return ctx.err();
      w.gen = ++writeGen_;
      wq_.push_back(&w);
      if (!writing_) {
        writing_ = true;
        net::post(ioc_, [this] { writeNext(); });
      }
    }
    boost::system::error_code ec;
    bool late = false;
    {
      std::unique_lock wl(w.mu);
      auto written = [&] { return w.done; };
      if (timeout.count() <= 0) {
        w.cv.wait(wl, written);
      } else {
        // The writer's own timed wait, not a deadline context per frame. The
        // limit counts from the frame's turn; until then the frames ahead
        // of it are bounded by their own limits.
        auto limit = Context::Clock::now() + timeout;
        while (!w.cv.wait_until(wl, limit, written)) {
          Context::Clock::rep started = w.started.load(std::memory_order_relaxed);
          auto now = Context::Clock::now();
          if (started == 0) {
            limit = now + timeout;
            continue;
          }
          auto due = Context::Clock::time_point(Context::Clock::duration(started)) + timeout;
          if (now < due) {
            limit = due;
            continue;
          }
          late = true;
          abortWrite(w.gen);  // the aborted write ends at once
          w.cv.wait(wl, written);
          break;
        }
      }
      ec = w.ec;
    }
    // A write that completed just in time counts as written.
    if (!ec) return {};
    if (ctx.done()) return ctx.err();
    if (late) return ErrDeadlineExceeded;
    return netError("websocket", ec);
  }

  void close(int code, std::string_view reason) override {
    auto [cctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
    CancelOnExit guard(cancel);
    {
      Subscription sub = cctx.onDone([this] { abortSocket(); });
      std::string why(reason);
      runOn<int>(ioc_, [&]() -> net::awaitable<int> {
        boost::system::error_code ec;
        websocket::close_reason cr(static_cast<websocket::close_code>(code), why);
        co_await ws_->async_close(cr, net::redirect_error(net::use_awaitable, ec));
        co_return 0;
      });
    }
    drop();
  }

  void drop() override { abortSocket(); }

 private:
  net::awaitable<Error> connectTcp(const std::string& host, const std::string& port) {
    boost::system::error_code ec;
    auto& lowest = beast::get_lowest_layer(*ws_);
    tcp::resolver resolver(ioc_);
    auto eps = co_await resolver.async_resolve(host, port, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return netError("resolução de " + host, ec);
    co_await lowest.async_connect(eps, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return netError("conexão TCP", ec);
    lowest.socket().set_option(tcp::no_delay(true), ec);
    co_return Error{};
  }

  // An HTTP CONNECT through the proxy to the gateway's host and port.
  net::awaitable<Error> proxyConnect(const ParsedURL& url, const ProxyTarget& proxy) {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    std::string authority =
        url.host.find(':') != std::string::npos ? "[" + url.host + "]:" + url.port : url.host + ":" + url.port;
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.auth.empty()) req += "Proxy-Authorization: " + proxy.auth + "\r\n";
    req += "\r\n";
    co_await net::async_write(sock, net::buffer(req), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return netError("proxy", ec);
    std::string head;
    co_await net::async_read_until(sock, net::dynamic_buffer(head, 16384), "\r\n\r\n",
                                   net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return netError("proxy", ec);
    // "HTTP/1.1 200 Connection established"
    auto sp = head.find(' ');
    int status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
    if (status != 200) co_return Error::New("proxy recusou o CONNECT com HTTP " + std::to_string(status));
    if (head.size() > head.find("\r\n\r\n") + 4) co_return Error::New("proxy mandou dados antes do túnel");
    co_return Error{};
  }

  // Verifies the gateway's certificate against its name (or address).
  net::awaitable<Error> tlsHandshake(const ParsedURL& url) {
    boost::system::error_code ec;
    auto& tls = ws_->next_layer();
    SSL* s = tls.native_handle();
    boost::system::error_code aec;
    (void)net::ip::make_address(url.host, aec);  // only whether the host is an address matters
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    if (aec) {
      SSL_set_tlsext_host_name(s, url.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
    }
    tls.set_verify_mode(ssl::verify_peer);
    co_await tls.async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return netError("tls", ec);
    co_return Error{};
  }

  // The WebSocket upgrade; keeps the subprotocol the gateway selected.
  net::awaitable<Error> upgrade(const DialOptions& opts, const ParsedURL& url) {
    boost::system::error_code ec;
    std::string ua = opts.UserAgent;
    std::string offer;
    for (const auto& p : opts.Subprotocols) {
      if (!offer.empty()) offer += ", ";
      offer += p;
    }
    ws_->set_option(websocket::stream_base::decorator([ua, offer](websocket::request_type& req) {
      req.set(http::field::user_agent, ua);
      if (!offer.empty()) req.set(http::field::sec_websocket_protocol, offer);
    }));
    ws_->read_message_max(opts.MaxMessage);
    ws_->auto_fragment(false);
    websocket::response_type res;
    co_await ws_->async_handshake(res, url.hostHeader, url.target, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == websocket::error::upgrade_declined)
        co_return MakeError<UpgradeStatusError>(static_cast<int>(res.result_int()));
      co_return netError("upgrade", ec);
    }
    proto_ = std::string(res[http::field::sec_websocket_protocol]);
    co_return Error{};
  }

  // Reads the next message into the inbox and goes on while the inbox has
  // room; runs on the io thread.
  void readNext() {
    ws_->async_read(readBuf_, [this](boost::system::error_code ec, size_t) {
      Incoming r;
      r.ec = ec;
      if (ec == websocket::error::closed) {
        // An empty close payload is "no status received" (1005); 0 would
        // read as the agent's own end.
        r.closeCode = ws_->reason().code == websocket::close_code::none ? 1005 : ws_->reason().code;
        r.closeReason = std::string(ws_->reason().reason.c_str());
      } else if (!ec) {
        r.msg.binary = ws_->got_binary();
        r.msg.data = beast::buffers_to_string(readBuf_.data());
      }
      readBuf_.clear();
      bool more;
      {
        std::lock_guard lk(inMu_);
        inbox_.push_back(std::move(r));
        more = !ec && inbox_.size() < 2;
        paused_ = !ec && !more;
        inCv_.notify_all();
      }
      if (more) readNext();
    });
  }

  // Writes the next queued frame; runs on the io thread, and again from
  // each write's completion until the queue is empty.
  void writeNext() {
    PendingWrite* w;
    {
      std::lock_guard lk(wqMu_);
      if (wq_.empty()) {
        writing_ = false;
        writingGen_ = 0;
        return;
      }
      w = wq_.front();
      wq_.pop_front();
      writingGen_ = w->gen;
    }
    w->started.store(Context::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    ws_->text(true);
    ws_->async_write(net::buffer(w->text.data(), w->text.size()), [this, w](boost::system::error_code e, size_t) {
      // The next frame goes out before this one's writer is woken.
      writeNext();
      w->complete(e);
    });
  }

  // A frame whose context ended: still queued, it is taken out unwritten;
  // being written, the write is aborted (a message cut short leaves the
  // connection of no further use).
  void cancelWrite(PendingWrite* w) {
    {
      std::lock_guard lk(wqMu_);
      auto it = std::find(wq_.begin(), wq_.end(), w);
      if (it == wq_.end()) {
        if (w->gen != 0 && writingGen_ == w->gen) abortWrite(w->gen);
        return;
      }
      wq_.erase(it);
    }
    w->complete(net::error::operation_aborted);
  }

  // Closes the socket when the write numbered gen is still the one in
  // progress; the check is made on the io thread, where writes complete.
  void abortWrite(uint64_t gen) {
    net::post(ioc_, [this, gen] {
      bool current;
      {
        std::lock_guard lk(wqMu_);
        current = writingGen_ == gen;
      }
      if (current) closeNow();
    });
  }

  void closeNow() {
    if (!ws_) return;
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void abortSocket() {
    net::post(ioc_, [this] {
      if (!ws_) return;
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(*ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
  }

  net::io_context ioc_;
  ssl::context sslctx_;
  std::unique_ptr<WS> ws_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
  std::string proto_;
  std::mutex readMu_;
  // A frame waiting for, or in, its write; it lives on its writer's stack,
  // and the writer waits until complete() has been called.
  struct PendingWrite {
    std::string_view text;
    uint64_t gen = 0;
    std::atomic<Context::Clock::rep> started{0};  // when its write began; 0 before
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    boost::system::error_code ec;
    // Under the lock: the writer may return (and this go) once it is released.
    void complete(boost::system::error_code e) {
      std::lock_guard g(mu);
      ec = e;
      done = true;
      cv.notify_one();
    }
  };
  // The write queue, under wqMu_: frames not yet started, whether the io
  // thread is working through them, and the number of the frame it writes.
  std::mutex wqMu_;
  std::deque<PendingWrite*> wq_;
  bool writing_ = false;
  uint64_t writeGen_ = 0;
  uint64_t writingGen_ = 0;
  // Messages read ahead, and how reading stands; under inMu_.
  struct Incoming {
    boost::system::error_code ec;  // set: reading has ended, this stays last
    Message msg;
    int closeCode = -1;
    std::string closeReason;
  };
  std::mutex inMu_;
  std::condition_variable inCv_;
  std::deque<Incoming> inbox_;
  bool readStarted_ = false;
  bool paused_ = false;  // the inbox was full: the reader starts the next read
  // Touched on the io thread only.
  beast::flat_buffer readBuf_;
};

}  // namespace

ProxyChoice ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                 const std::function<std::string(const char*)>& getenv) {
  if (isLoopback(host)) return {};
  auto env = [&](const char* upper, const char* low) {
    std::string v = getenv(upper);
    if (v.empty()) v = getenv(low);
    return v;
  };
  std::string proxy = ToLowerASCII(scheme) == "wss" || ToLowerASCII(scheme) == "https"
                          ? env("HTTPS_PROXY", "https_proxy")
                          : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  std::string noProxy = env("NO_PROXY", "no_proxy");
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    if (noProxyMatches(std::string_view(noProxy).substr(start, comma - start), host)) return {};
    start = comma + 1;
  }
  return {proxy};
}

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const DialOptions& opts) {
  auto url = parseURL(opts.URL, opts.AllowPlain);
  if (!url) return url.error();
  std::string proxyText = opts.Proxy;
  if (proxyText.empty() && opts.EnvProxy) {
    proxyText = ProxyFromEnvironment(url->tls ? "wss" : "ws", url->host, [](const char* k) {
                  const char* v = std::getenv(k);
                  return std::string(v ? v : "");
                }).url;
  }
  std::optional<ProxyTarget> proxy;
  if (!proxyText.empty()) {
    auto p = parseProxy(proxyText);
    if (!p) return p.error();
    proxy = *p;
  }
  try {
    if (url->tls) {
      auto c = std::make_unique<ConnImpl<true>>();
      auto& sc = c->sslctx();
      SSL_CTX_set_min_proto_version(sc.native_handle(), TLS1_2_VERSION);
      boost::system::error_code ec;
      if (!opts.RootCAsPEM.empty()) {
        // Replace, not add to, the system roots.
        X509StorePtr empty(X509_STORE_new());
        if (!empty) return Error::New("websocket: sem memória para os certificados");
        SSL_CTX_set_cert_store(sc.native_handle(), empty.release());  // the context owns it now
        sc.add_certificate_authority(net::buffer(opts.RootCAsPEM), ec);
        if (ec) return netError("certificados de confiança", ec);
      } else {
        sc.set_default_verify_paths(ec);
        if (ec) return netError("certificados do sistema", ec);
      }
      sc.set_verify_mode(ssl::verify_peer);
      if (auto err = c->dial(ctx, opts, *url, proxy ? &*proxy : nullptr)) return err;
      return std::unique_ptr<Conn>(std::move(c));
    }
    auto c = std::make_unique<ConnImpl<false>>();
    if (auto err = c->dial(ctx, opts, *url, proxy ? &*proxy : nullptr)) return err;
    return std::unique_ptr<Conn>(std::move(c));
  } catch (const std::exception& e) {
    return Error::New(std::string("websocket: ") + e.what());
  }
}

}  // namespace durev::tunnel
