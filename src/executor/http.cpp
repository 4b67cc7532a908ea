#include "executor/http.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/base64.h"
#include "base/c_handles.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "executor/curl_resolve.h"
#include "platform/secfile_platform.h"
#include "platform/trust_roots.h"

namespace durev::executor {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr std::array<std::string_view, 6> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};

// Never forwarded: they describe the agent's own connection, not the caller's request.
constexpr std::array<std::string_view, 11> kRefusedHeaders = {
    "host", "content-length", "connection",        "keep-alive", "proxy-authorization", "proxy-connection",
    "te",   "trailer",        "transfer-encoding", "upgrade",    "user-agent"};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// No line breaks or other control bytes: a value must not be able to add a
// header or end the request head.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// An inflate stream that inflateInit2 set up: ended, then freed.
struct InflateFree {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

// Multi handles kept between requests: setting one up (its tables and its
// wake-up socket pair) costs more than the rest of a small request. They
// carry no connection from one request to the next, since every transfer
// forbids reuse and closes its connection when it ends; the names a transfer
// pins stay in the handle's name cache, where nothing dials them (the agent
// dials each request's own pinned addresses), and a handle is retired after
// kMultiUses transfers so that cache cannot grow without bound.
class MultiPool {
 public:
  static MultiPool& get() {
    static auto* pool = new MultiPool();  // never destroyed: transfers may end after main
    return *pool;
  }

  // A handle and the transfers it has served, or nullptr when none can be made.
  std::pair<CURLM*, int> take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return {curl_multi_init(), 0};
  }

  // Takes back a handle that has no easy handle left in it.
  void give(CURLM* m, int uses) {
    if (!m) return;
    if (uses < kMultiUses) {
      std::lock_guard lk(mu_);
      if (idle_.size() < kMultiIdle) {
        idle_.emplace_back(m, uses);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static constexpr size_t kMultiIdle = 8;  // the default in-flight limit
  static constexpr int kMultiUses = 256;
  std::mutex mu_;
  std::vector<std::pair<CURLM*, int>> idle_;
};

// Settings of one transfer that come from the executor.
struct TransferSettings {
  allowlist::Resolver* resolver = nullptr;
  const std::string* userAgent = nullptr;
  DialerSettings dialer;
  std::chrono::milliseconds tlsHandshakeTimeout{15000};
};

// The per-request libcurl machinery and the response as it arrives. Built
// by prepare (request, connection settings, names resolved), then start
// sends and waits for the head; read takes the body under a cap.
class CurlTransfer final : public Response {
 public:
  CurlTransfer() {
    globalInit();
    std::tie(multi_, multiUses_) = MultiPool::get().take();
    easy_ = curl_easy_init();
    errbuf_[0] = 0;
  }
  ~CurlTransfer() override {
    bool clean = true;
    if (multi_ && easy_ && added_) clean = curl_multi_remove_handle(multi_, easy_) == CURLM_OK;
    if (easy_) curl_easy_cleanup(easy_);
    if (!multi_) return;
    if (clean) {
      MultiPool::get().give(multi_, multiUses_ + (added_ ? 1 : 0));
    } else {
      curl_multi_cleanup(multi_);
    }
  }
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Everything up to the first byte on the wire. The errors are executor
  // Errors already (bad_request, internal) or send failures for sendError.
  durev::Error prepare(const Context& ctx, const TransferSettings& s, const std::string& method,
                       const boost::urls::url& url, const contract::HTTPCall& call,
                       const allowlist::Decision& decision) {
    if (!multi_ || !easy_) return newError(kInternal, "não iniciou o cliente http", false);
    auto gz = newRequest(method, url, call, s.userAgent ? *s.userAgent : std::string());
    if (!gz) return gz.error();
    askGzip_ = *gz;
    if (auto err = transport(url, decision, s)) return err;
    if (auto err = pinTarget(ctx, url, decision, s.resolver)) return sendError(ctx, err);
    return {};
  }

  // Sends the request and waits for the response head.
  durev::Error start(const Context& ctx) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return newError(kInternal, "não iniciou o cliente http", false);
    }
    added_ = true;
    if (auto err = drive(ctx, [this] { return headersDone_; })) return sendError(ctx, err);
    if (!headersDone_ && finished_ && result_ == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_ = code;
    }
    // Once the head is in, a failure belongs to reading the body.
    if (finished_ && result_ != CURLE_OK && !headersDone_) return sendError(ctx, curlError(result_));
    return afterHead();
  }

  int64_t status() const override { return status_; }
  const HeaderList& headers() const override { return headers_; }

  Result<std::string> read(const Context& ctx, size_t max, bool* over) override {
    limit_ = max;
    reading_ = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      buf_.reserve(std::min(static_cast<size_t>(length), max));  // no doubling past the cap
    }
    if (paused_ && !finished_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    if (!over_ && !finished_) {
      if (auto err = drive(ctx, [this] { return over_; })) return err;
    }
    if (over) *over = over_;
    if (over_) return std::move(buf_);
    if (gzBroken_) return durev::Error::New("gzip: dados inválidos");
    if (finished_ && result_ != CURLE_OK) return curlError(result_);
    if (gz_ && gzStarted_ && !gzEnded_) return durev::Error::New("gzip: fim inesperado");
    return std::move(buf_);
  }

  durev::Error stream(const Context& ctx, const std::function<bool(std::string_view)>& sink) override {
    sink_ = &sink;
    reading_ = true;
    if (paused_ && !finished_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    durev::Error err;
    if (!stopped_ && !finished_) err = drive(ctx, [this] { return stopped_; });
    sink_ = nullptr;
    if (err) return err;
    if (stopped_) return {};
    if (gzBroken_) return durev::Error::New("gzip: dados inválidos");
    if (finished_ && result_ != CURLE_OK) return curlError(result_);
    if (gz_ && gzStarted_ && !gzEnded_) return durev::Error::New("gzip: fim inesperado");
    return {};
  }

 private:
  template <class T>
  void setopt(CURLoption o, T v) {
    curl_easy_setopt(easy_, o, v);
  }

  // The request: method, URL, body and headers as the upstream will see
  // them. Returns whether the agent asks for gzip itself.
  Result<bool> newRequest(const std::string& method, const boost::urls::url& url, const contract::HTTPCall& call,
                          const std::string& userAgent) {
    auto body = requestBody(call);
    if (!body) return body.error();
    requestBody_ = std::move(*body);
    const std::string urlText(url.buffer());
    // libcurl reads the URL again on its own; one it would refuse (a host with
    // characters no name can carry) can never be sent.
    CHandle<CURLU, curl_url_cleanup> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, urlText.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK ||
        curl_easy_setopt(easy_, CURLOPT_URL, urlText.c_str()) != CURLE_OK) {
      return newError(kBadRequest, "pedido inválido", false);
    }
    // One value per canonical name: names that differ only in letter case
    // are one header, the later one replacing the earlier.
    HeaderList headers;
    for (const auto& [name, value] : call.headers) {
      std::string lower = ToLowerASCII(name);
      if (std::find(kRefusedHeaders.begin(), kRefusedHeaders.end(), lower) != kRefusedHeaders.end()) continue;
      if (!validHeaderName(name) || !validHeaderValue(value)) return newError(kBadRequest, "pedido inválido", false);
      std::string key = canonicalHeaderKey(name);
      auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
      if (same != headers.end()) {
        same->second = value;
      } else {
        headers.emplace_back(std::move(key), value);
      }
    }
    auto given = [&](std::string_view key) {
      for (const auto& [k, v] : headers) {
        if (k == key) return !v.empty();
      }
      return false;
    };
    bool sentAccept = false, sentContentType = false, sentExpect = false;
    for (const auto& [key, value] : headers) {
      if ((key == "Accept-Encoding" || key == "Range") && value.empty()) continue;
      sentAccept |= key == "Accept";
      sentContentType |= key == "Content-Type";
      sentExpect |= key == "Expect";
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = key;
      if (value.empty()) {
        line += ';';
      } else {
        line.append(": ").append(value);
      }
      addHeader(line);
    }
    // libcurl adds these on its own; the upstream gets only what the caller sent.
    if (!sentAccept) addHeader("Accept:");
    if (!sentContentType) addHeader("Content-Type:");
    if (!sentExpect) addHeader("Expect:");
    if (!userAgent.empty()) setopt(CURLOPT_USERAGENT, userAgent.c_str());

    if (method == "HEAD") {
      setopt(CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && requestBody_.empty()) {
      setopt(CURLOPT_HTTPGET, 1L);
    } else if (method == "DELETE" && requestBody_.empty()) {
      setopt(CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      // POST, PUT and PATCH always carry a length, even an empty body.
      setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody_.size()));
      setopt(CURLOPT_POSTFIELDS, requestBody_.data());
      setopt(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    const bool askGzip = !given("Accept-Encoding") && !given("Range") && method != "HEAD";
    // Only gzip is asked for and only gzip is unpacked (by us, under the cap);
    // any other encoding comes back exactly as received.
    if (askGzip) addHeader("Accept-Encoding: gzip");
    setopt(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    setopt(CURLOPT_HTTPHEADER, headerList_.get());
    return askGzip;
  }

  void addHeader(const std::string& line) {
    if (curl_slist* next = curl_slist_append(headerList_.get(), line.c_str())) {
      (void)headerList_.release();  // the same list, or a new one when it was empty
      headerList_.reset(next);
    }
  }

  // The connection machinery: TLS settings of the rule, time-outs, no proxy,
  // no redirects, no reuse. Where to connect is pinTarget's.
  durev::Error transport(const boost::urls::url& url, const allowlist::Decision& decision, const TransferSettings& s) {
    auto tls = tlsConfig(decision.HTTP);
    if (!tls) return tls.error();
    setopt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (tls->insecureSkipVerify) {
      setopt(CURLOPT_SSL_VERIFYPEER, 0L);
      setopt(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (tls->customRoots) {
      rootsPEM_ = std::move(tls->rootsPEM);
      curl_blob blob{rootsPEM_.data(), rootsPEM_.size(), CURL_BLOB_NOCOPY};
      setopt(CURLOPT_CAINFO_BLOB, &blob);
      setopt(CURLOPT_CAINFO, static_cast<char*>(nullptr));
      setopt(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else if (platform::CurlNeedsNativeRoots()) {
      // No ca_file: the machine's own roots, where OpenSSL does not find them.
      setopt(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }

    host_ = std::string(url.encoded_host());
    if (url.host_type() == boost::urls::host_type::ipv6) host_ = std::string(url.encoded_host_address());
    if (url.has_port() && !url.port().empty()) {
      port_ = url.port_number();
    } else {
      port_ = ToLowerASCII(url.scheme()) == "https" ? 443 : 80;
    }
    dialer_ = s.dialer;
    tlsHandshakeTimeout_ = s.tlsHandshakeTimeout;
    setopt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((s.dialer.connectTimeout + s.tlsHandshakeTimeout).count()));
    if (s.dialer.keepAlive.count() > 0) {
      long secs = static_cast<long>(std::max<int64_t>(1, s.dialer.keepAlive.count() / 1000));
      setopt(CURLOPT_TCP_KEEPALIVE, 1L);
      setopt(CURLOPT_TCP_KEEPIDLE, secs);
      setopt(CURLOPT_TCP_KEEPINTVL, secs);
    }
    setopt(CURLOPT_PROXY, "");  // the configured proxy is for the gateway only
    setopt(CURLOPT_FOLLOWLOCATION, 0L);
    setopt(CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(CURLOPT_PATH_AS_IS, 1L);  // send the path that was decided on
    setopt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    setopt(CURLOPT_FORBID_REUSE, 1L);
    setopt(CURLOPT_FRESH_CONNECT, 1L);
    setopt(CURLOPT_NOSIGNAL, 1L);
    setopt(CURLOPT_ERRORBUFFER, errbuf_);
    setopt(CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    setopt(CURLOPT_HEADERDATA, this);
    setopt(CURLOPT_WRITEFUNCTION, &CurlTransfer::onWrite);
    setopt(CURLOPT_WRITEDATA, this);
    return {};
  }

  // Where to connect. libcurl must never look a name up itself: its lookup
  // cannot be cancelled. A name the decision did not pin is resolved here,
  // under ctx, by the agent's resolver; the addresses are then dialled in
  // order by us, and libcurl only gets the first for its bookkeeping.
  durev::Error pinTarget(const Context& ctx, const boost::urls::url& url, const allowlist::Decision& decision,
                         allowlist::Resolver* resolver) {
    const bool literal =
        url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
    pinned_ = decision.Pinned;
    if (pinned_.empty() && !literal) {
      std::shared_ptr<allowlist::Resolver> system;
      if (!resolver) {
        system = allowlist::SystemResolver();
        resolver = system.get();
      }
      CurlResolveList lookup;
      auto addrs = lookup.add(ctx, *resolver, host_, port_);
      if (!addrs) return addrs.error();
      pinned_ = std::move(*addrs);
    }
    if (pinned_.empty()) return {};  // a literal address, dialled by libcurl
    if (!literal) {
      resolve_.pin(host_, port_, {pinned_.front()});
      if (auto err = resolve_.apply(easy_)) return err;
    }
    setopt(CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::onOpenSocket);
    setopt(CURLOPT_OPENSOCKETDATA, this);
    setopt(CURLOPT_SOCKOPTFUNCTION, &CurlTransfer::onSockOpt);
    setopt(CURLOPT_CONNECTTIMEOUT_MS,
           static_cast<long>(
               (dialer_.connectTimeout * static_cast<int64_t>(pinned_.size()) + tlsHandshakeTimeout_).count()));
    return {};
  }

  // What the decompression and the chunked framing made untrue.
  durev::Error afterHead() {
    bool gunzipped = false;
    if (askGzip_) {
      for (const auto& [k, v] : headers_)
        gunzipped |= ToLowerASCII(k) == "content-encoding" && EqualFoldASCII(v, "gzip");
    }
    if (gunzipped) {
      auto z = std::make_unique<z_stream>();
      if (inflateInit2(z.get(), 15 + 16) != Z_OK) return newError(kInternal, "não iniciou o gzip", false);
      gz_.reset(z.release());
    }
    std::erase_if(headers_, [&](const auto& h) {
      std::string k = ToLowerASCII(h.first);
      if (k == "transfer-encoding") return true;
      return gunzipped && (k == "content-encoding" || k == "content-length");
    });
    return {};
  }

  // Runs the transfer until pred holds, the transfer ends or ctx ends.
  // A cancel wakes the poll at once through curl_multi_wakeup.
  template <class Pred>
  durev::Error drive(const Context& ctx, Pred pred) {
    dialCtx_ = &ctx;
    Subscription sub = ctx.onDone([m = multi_] { curl_multi_wakeup(m); });
    for (;;) {
      if (ctx.done()) return ctx.err();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return durev::Error::New(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = m->data.result;
        }
      }
      if (finished_ || pred()) return {};
      mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return durev::Error::New(curl_multi_strerror(mc));
    }
  }

  // A libcurl failure as the error values classify understands.
  durev::Error curlError(CURLcode rc) const {
    std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
    if (dialErr_ && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT)) return dialErr_;
    std::string remote = remoteAddr();
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return MakeError<NetOpError>("dial", "tcp", "", MakeError<DNSError>(host_, text));
      case CURLE_COULDNT_CONNECT:
        return MakeError<NetOpError>("dial", "tcp", remote.empty() ? hostPort(host_, port_) : remote,
                                     durev::Error::New(text));
      case CURLE_OPERATION_TIMEDOUT:
        return MakeError<NetOpError>(headersDone_ ? "read" : "dial", "tcp",
                                     remote.empty() ? hostPort(host_, port_) : remote, durev::Error::New(text));
      case CURLE_SEND_ERROR: return MakeError<NetOpError>("write", "tcp", remote, durev::Error::New(text));
      case CURLE_RECV_ERROR: return MakeError<NetOpError>("read", "tcp", remote, durev::Error::New(text));
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_ISSUER_ERROR: return MakeError<CertVerifyError>(text);
      default: return durev::Error::New(text);
    }
  }

  std::string remoteAddr() const {
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip || !*ip) return {};
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
    return hostPort(ip, port);
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<CurlTransfer*>(ud);
    size_t len = size * n;
    if (self->headersDone_) return len;  // trailers
    std::string line(TrimSpaceASCII(std::string_view(p, len)));
    if (HasPrefix(line, "HTTP/")) {
      self->headers_.clear();
      auto sp = line.find(' ');
      self->status_ = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    } else if (line.empty()) {
      // 1xx answers are followed by the real one.
      if (self->status_ >= 200 || self->status_ == 101) self->headersDone_ = true;
    } else if ((p[0] == ' ' || p[0] == '\t') && !self->headers_.empty()) {
      self->headers_.back().second += " " + line;
    } else {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        self->headers_.emplace_back(line.substr(0, colon),
                                    std::string(TrimSpaceASCII(std::string_view(line).substr(colon + 1))));
      }
    }
    return len;
  }

  // Appends body bytes up to the limit; false once more arrived than fits.
  bool take(const char* p, size_t len) {
    if (sink_) {
      if ((*sink_)(std::string_view(p, len))) return true;
      stopped_ = true;
      return false;
    }
    size_t room = limit_ - buf_.size();
    if (len > room) {
      buf_.append(p, room);
      over_ = true;
      return false;
    }
    buf_.append(p, len);
    return true;
  }

  // Unpacks a gzip body as it arrives (several members in a row are one
  // body); the cap applies to the unpacked bytes.
  bool gunzip(const char* p, size_t len) {
    z_stream& z = *gz_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = static_cast<uInt>(len);
    char out[16384];
    while (z.avail_in > 0) {
      if (gzEnded_) {
        inflateReset(&z);
        gzEnded_ = false;
      }
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      int rc = inflate(&z, Z_NO_FLUSH);
      if (!take(out, sizeof out - z.avail_out)) return false;
      if (rc == Z_STREAM_END) {
        gzEnded_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0)) {
        gzBroken_ = true;
        return false;
      }
    }
    gzStarted_ = true;
    return true;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<CurlTransfer*>(ud);
    size_t len = size * n;
    if (!self->reading_) {
      // Hold the body until someone reads it with a cap.
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    bool ok = self->gz_ ? self->gunzip(p, len) : self->take(p, len);
    return ok ? len : 0;  // 0 stops the transfer
  }

  static curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, struct curl_sockaddr*) {
    auto* self = static_cast<CurlTransfer*>(ud);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    auto sock = pinnedDial(*self->dialCtx_, self->dialer_, "tcp", hostPort(self->host_, self->port_), self->pinned_);
    if (!sock) {
      self->dialErr_ = sock.error();
      return CURL_SOCKET_BAD;
    }
    return sock->release();
  }

  static int onSockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

  CURLM* multi_ = nullptr;
  int multiUses_ = 0;
  CURL* easy_ = nullptr;
  bool added_ = false;
  CHandle<curl_slist, curl_slist_free_all> headerList_;
  CurlResolveList resolve_;
  std::string requestBody_;
  std::string rootsPEM_;
  bool askGzip_ = false;
  char errbuf_[CURL_ERROR_SIZE];

  // Where to connect.
  std::string host_;  // URL host, without brackets
  int64_t port_ = 0;
  std::vector<allowlist::IP> pinned_;
  DialerSettings dialer_;
  std::chrono::milliseconds tlsHandshakeTimeout_{15000};
  const Context* dialCtx_ = nullptr;
  durev::Error dialErr_;

  // The response.
  int64_t status_ = 0;
  HeaderList headers_;
  bool headersDone_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool reading_ = false;
  bool paused_ = false;
  bool over_ = false;
  const std::function<bool(std::string_view)>* sink_ = nullptr;  // set while streaming
  bool stopped_ = false;                                         // the sink wanted no more
  size_t limit_ = 0;
  std::string buf_;
  std::unique_ptr<z_stream, InflateFree> gz_;
  bool gzStarted_ = false;
  bool gzEnded_ = false;
  bool gzBroken_ = false;
};

}  // namespace

int64_t responseCap(int64_t maxResponseBytes) {
  if (maxResponseBytes <= 0) return kDefaultMaxResponseBytes;
  if (maxResponseBytes > kMaxResponseBytes) return kMaxResponseBytes;
  return maxResponseBytes;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<std::string> requestBody(const contract::HTTPCall& call) {
  if (call.body.empty()) return std::string();
  if (call.bodyEncoding.empty() || call.bodyEncoding == "utf8") return call.body;
  if (call.bodyEncoding == "base64") {
    auto dec = Base64StdDecode(call.body);
    if (!dec) return newError(kBadRequest, "corpo base64 inválido", false);
    return std::move(*dec);
  }
  return newError(kBadRequest, "bodyEncoding " + Quote(call.bodyEncoding) + " inválido", false);
}

Result<TLSConfig> tlsConfig(const allowlist::HTTPRule* rule) {
  TLSConfig cfg;
  if (!rule) return cfg;
  cfg.insecureSkipVerify = rule->InsecureSkipVerify;
  if (rule->CAFile.empty()) return cfg;

  auto file = platform::ReadFile(rule->CAFile);
  if (!file) return newError(kInternal, "não leu ca_file da lista local", false);
  const std::string data = std::move(*file);

  // Every CERTIFICATE block that parses; other blocks and broken ones are
  // skipped, and the search goes on after them.
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return newError(kInternal, "sem memória para ler ca_file", false);
  int found = 0;
  static constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t pos = data.find(kBegin); pos != std::string::npos; pos = data.find(kBegin, pos)) {
    const size_t left = data.size() - pos;
    BioPtr in(BIO_new_mem_buf(data.data() + pos, static_cast<int>(left)));
    if (!in) break;
    char* nameRaw = nullptr;
    char* headerRaw = nullptr;
    unsigned char* derRaw = nullptr;
    long len = 0;
    const bool read = PEM_read_bio(in.get(), &nameRaw, &headerRaw, &derRaw, &len) == 1;
    OpenSSLMemPtr<char> name(nameRaw);
    OpenSSLMemPtr<char> header(headerRaw);
    OpenSSLMemPtr<unsigned char> der(derRaw);
    if (read) {
      if (std::strcmp(name.get(), "CERTIFICATE") == 0) {
        const unsigned char* p = der.get();
        if (X509Ptr cert(d2i_X509(nullptr, &p, len)); cert) {
          PEM_write_bio_X509(out.get(), cert.get());
          ++found;
        }
      }
      const size_t used = left - static_cast<size_t>(BIO_pending(in.get()));
      pos += used > 0 ? used : kBegin.size();
    } else {
      pos += kBegin.size();
    }
  }
  ERR_clear_error();
  char* pem = nullptr;
  long pemLen = BIO_get_mem_data(out.get(), &pem);
  cfg.rootsPEM.assign(pem ? pem : "", static_cast<size_t>(std::max<long>(pemLen, 0)));
  if (found == 0) return newError(kInternal, "ca_file da lista local sem certificado PEM", false);
  cfg.customRoots = true;
  return cfg;
}

durev::Error sendError(const Context& ctx, const durev::Error& err) {
  if (auto e = classify(ctx, err)) return e;
  if (findIn<CertVerifyError>(err)) {
    return newError(kConnectFailed, "certificado TLS do host não confere (configure ca_file na lista local)", false);
  }
  return newError(kConnectFailed, "não conectou: " + err.text(), true);
}

contract::HTTPResult newResult(int64_t status, const HeaderList& headers, std::string body) {
  contract::HTTPResult r;
  r.status = status;
  for (const auto& [k, v] : headers) {
    std::string key = ToLowerASCII(k);
    if (key == "set-cookie") continue;
    auto it = r.headers.find(key);
    if (it == r.headers.end()) {
      r.headers.emplace(std::move(key), v);
    } else {
      it->second += ", " + v;
    }
  }
  if (ValidUTF8(body)) {
    r.body = std::move(body);
    r.bodyEncoding = "utf8";
  } else {
    r.body = Base64Std(body);
    r.bodyEncoding = "base64";
  }
  return r;
}

std::string safeTarget(std::string_view url) {
  auto u = allowlist::ParseLooseURL(url, true);
  // Only scheme://authority is taken apart: in any other form the user
  // information is not where it is looked for ("http:alice:pw@host/").
  if (!u || u->scheme().empty() || !u->has_authority()) return "(url inválida)";
  std::string out = ToLowerASCII(u->scheme());
  out += "://";
  out += std::string_view(u->encoded_host_and_port());
  out += std::string_view(u->encoded_path());
  return out;
}

Result<contract::HTTPResult> readResult(const Context& ctx, Response& resp, int64_t maxResponseBytes) {
  const int64_t cap = responseCap(maxResponseBytes);
  bool over = false;
  auto body = resp.read(ctx, static_cast<size_t>(cap) + 1, &over);
  if (!body) {
    if (auto e = classify(ctx, body.error())) return e;
    return newError(kConnectFailed, "resposta interrompida", true);
  }
  if (static_cast<int64_t>(body->size()) > cap) {
    return newError(kTooLarge, "resposta maior que " + std::to_string(cap) + " bytes", false);
  }
  return newResult(resp.status(), resp.headers(), std::move(*body));
}

Result<Checked> HTTP::check(const Context& ctx, const contract::HTTPCall* call) const {
  if (!call) return newError(kBadRequest, "pedido http vazio", false);
  std::string method = ToUpperASCII(call->method);
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return newError(kBadRequest, "método " + Quote(call->method) + " inválido", false);
  }
  auto parsed = allowlist::ParseLooseURL(call->url);
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty()) {
    return newError(kBadRequest, "url inválida", false);
  }
  Checked c;
  c.method = std::move(method);
  c.url = *parsed;
  c.url.remove_fragment();
  c.list = Allow ? Allow() : nullptr;
  if (!c.list) c.list = std::make_shared<const allowlist::List>();
  auto d = allowlist::CheckHTTP(*c.list, ctx, Resolver.get(), c.method, c.url);
  if (!d) return d.error();
  c.decision = std::move(*d);
  return c;
}

Result<std::unique_ptr<Response>> HTTP::send(const Context& ctx, const std::string& method, const boost::urls::url& url,
                                             const contract::HTTPCall& call,
                                             const allowlist::Decision& decision) const {
  TransferSettings s;
  s.resolver = Resolver.get();
  s.userAgent = &UserAgent;
  s.dialer = Dialer;
  s.tlsHandshakeTimeout = TLSHandshakeTimeout;
  auto t = std::make_unique<CurlTransfer>();
  if (auto err = t->prepare(ctx, s, method, url, call, decision)) return err;
  if (auto err = t->start(ctx)) return err;
  return std::unique_ptr<Response>(std::move(t));
}

Result<contract::HTTPResult> HTTP::Do(const Context& ctx, const contract::HTTPCall* call) const {
  const auto start = std::chrono::steady_clock::now();
  auto result = [&]() -> Result<contract::HTTPResult> {
    auto c = check(ctx, call);
    if (!c) return c.error();
    auto resp = send(ctx, c->method, c->url, *call, c->decision);
    if (!resp) return resp.error();
    auto r = readResult(ctx, **resp, call->maxResponseBytes);
    resp->reset();  // closes the connection before we answer
    return r;
  }();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const std::string method = call ? call->method : std::string();
  const std::string target = safeTarget(call ? call->url : std::string());
  if (result) {
    Log.Info("http ok", {{"method", method}, {"target", target}, {"status", result->status}, {"ms", ms}});
    return result;
  }
  durev::Error err = classify(ctx, result.error());
  if (!err) err = newError(kInternal, result.error().text(), false);
  Log.Info("http recusado ou falhou",
           {{"method", method}, {"target", target}, {"code", As<Error>(err)->Code}, {"ms", ms}});
  return err;
}

}  // namespace durev::executor
