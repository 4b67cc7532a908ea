/*
 * Performs one HTTP GET or POST through libcurl's multi interface, so a wait can be cut short when
 * the Context ends. Do builds the header list, resolves the target through ResolveForCurl, sets
 * the options on the easy handle, adds it to the multi handle and calls Transfer::drive. drive
 * alternates curl_multi_perform and curl_multi_poll until libcurl reports the transfer done or the
 * Context finishes. Meanwhile onHeader fills Outcome::head from the final response head and onBody
 * feeds each body piece to the caller's sink. Failures before the transfer starts return an error
 * Result; later ones are recorded in Outcome::err.
 */
#include "outbound/transfer.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "allowlist/decision.h"
#include "base/c_handles.h"
#include "base/strings.h"
#include "executor/curl_resolve.h"
#include "tunnel/transport.h"

namespace durev::outbound {
namespace {

using EasyPtr = CHandle<CURL, curl_easy_cleanup>;
using MultiPtr = CHandle<CURLM, curl_multi_cleanup>;
using SlistPtr = CHandle<curl_slist, curl_slist_free_all>;
using UrlPtr = CHandle<CURLU, curl_url_cleanup>;
// Texts from curl_url_get belong to libcurl and are released with curl_free.
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlTextPtr = std::unique_ptr<char, CurlTextFree>;

void globalInit() {
  static std::once_flag once;
  // curl_global_init runs once per process, even when several threads send requests at the same
  // time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer and what has arrived of its answer.
struct Transfer {
  MultiPtr multi;
  EasyPtr easy;  // declared after multi: cleaned up first
  // Set only after curl_multi_add_handle succeeded, so the destructor removes only a handle that
  // was really added, before the members' own cleanups run.
  bool added = false;
  Outcome out;
  // Points at Do's sink argument, which lives for the whole of Do, as t does.
  const BodySink* sink = nullptr;
  bool finished = false;
  // Copied from the CURLMSG_DONE message and meaningful only once finished is true.
  CURLcode result = CURLE_OK;
  // Zeroed so that an empty first byte means libcurl left no detail, and curlError falls back to
  // the generic text for result.
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    // Once the final head is complete, later header lines are trailers and are dropped.
    if (t->out.gotHead) return len;  // trailers
    std::string line(TrimSpaceASCII(std::string_view(p, len)));
    auto& head = t->out.head;
    if (HasPrefix(line, "HTTP/")) {
      // A new head (after a 1xx one): only the last one counts.
      head.headers.clear();
      auto sp = line.find(' ');
      // Example: "HTTP/1.1 200 OK" gives atoi("200 OK"), which is 200; a status line with no space
      // gives 0.
      head.status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    } else if (line.empty()) {
      // A blank line after a 1xx head does not end the head, so the next "HTTP/" line starts over.
      if (head.status >= 200) t->out.gotHead = true;
    } else if ((p[0] == ' ' || p[0] == '\t') && !head.headers.empty()) {
      head.headers.back().second += " " + line;
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      // Lines without a colon are ignored.
      head.headers.emplace_back(line.substr(0, colon), TrimSpaceASCII(std::string_view(line).substr(colon + 1)));
    }
    // Returning anything other than len would make libcurl abort the transfer.
    return len;
  }

  static size_t onBody(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    // An empty sink accepts and discards every piece. A false from the sink returns 0, which
    // libcurl treats as a write error and ends the transfer with CURLE_WRITE_ERROR.
    if (*t->sink && !(*t->sink)(t->out.head, std::string_view(p, len))) {
      t->out.stoppedBySink = true;
      return 0;
    }
    return len;
  }

  // Runs until the transfer ends or ctx does; a cancel wakes the poll at once.
  Error drive(const Context& ctx) {
    // Wakes curl_multi_poll from whatever thread ends ctx.
    Subscription sub = ctx.onDone([m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      // Checked each round, so a cancel noticed at the wakeup returns ctx's error; the easy handle
      // stays in the multi until ~Transfer removes it.
      if (ctx.done()) return ctx.err();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
      int queued = 0;
      // Drains every queued message; only a done message matters, as the multi holds just this one
      // handle.
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (finished) return {};
      // Waits up to 1000 ms for socket activity or a wakeup, then runs another round either way.
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
    }
  }

  Error curlError() const {
    return Error::New(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
  }
};

// The proxy for url: the client's own, or else the environment's.
Result<std::string> proxyFor(const tunnel::HTTPClient& client, const std::string& url) {
  if (!client.Proxy.empty()) return client.Proxy;
  if (!client.EnvProxy) return std::string();
  // The URL is parsed only to get its scheme and host for the environment lookup.
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Error::New("endereço inválido");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return Error::New("endereço inválido");
  CurlTextPtr schemeText(scheme);
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return Error::New("endereço inválido");
  CurlTextPtr hostText(host);
  std::string h = hostText.get();
  // An IPv6 host comes back in brackets: "[::1]" becomes "::1" before the lookup.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return tunnel::ProxyFromEnvironment(schemeText.get(), h,
                                      [](const char* k) {
                                        // An unset variable reads as an empty text.
                                        const char* v = std::getenv(k);
                                        return std::string(v ? v : "");
                                      })
      .url;
}

template <class T>
bool set(CURL* e, CURLoption o, T v) {
  // Returns whether libcurl accepted the option, so the calls below chain with && and stop at the
  // first refusal.
  return curl_easy_setopt(e, o, v) == CURLE_OK;
}

}  // namespace

Result<Outcome> Do(const Context& ctx, const tunnel::HTTPClient& client, const Request& req, const BodySink& sink) {
  // Runs before any curl handle is made.
  globalInit();
  // Everything the handle points at outlives it: declared before it.
  curl_slist* raw = nullptr;
  for (const std::string& h : req.Headers) {
    curl_slist* next = curl_slist_append(raw, h.c_str());
    // On failure the partial list is freed here, since no SlistPtr owns it yet.
    if (!next) {
      curl_slist_free_all(raw);
      return Error::New("sem memória");
    }
    raw = next;
  }
  SlistPtr headers(raw);
  executor::CurlResolveList names;
  const std::string rootsPEM = client.RootCAsPEM;

  Transfer t;
  t.sink = &sink;
  t.multi.reset(curl_multi_init());
  t.easy.reset(curl_easy_init());
  if (!t.multi || !t.easy) return Error::New("não iniciou o cliente http");
  CURL* e = t.easy.get();

  auto proxy = proxyFor(client, req.URL);
  if (!proxy) return proxy.error();
  // The names are looked up here, under ctx; libcurl only connects.
  auto resolver = allowlist::SystemResolver();
  // A failed lookup fails the whole call as a setup error.
  if (auto err = executor::ResolveForCurl(ctx, *resolver, e, names, req.URL, *proxy)) return err;

  bool ok = true;
  if (req.Method == "POST") {
    // The size is set before the data so that a body containing NUL bytes goes out whole. libcurl
    // reads req.Body in place, which works because req outlives the transfer.
    ok = set(e, CURLOPT_POST, 1L) && set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size())) &&
         set(e, CURLOPT_POSTFIELDS, req.Body.data());
  } else if (req.Method == "GET") {
    ok = set(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Any other method is refused before any connection is made.
    return Error::New("método não suportado: " + req.Method);
  }
  // Sets no redirects, and only TLS 1.2 or newer with the peer's certificate and host name
  // checked. A proxy's CONNECT response is kept out of onHeader. The body reaches the sink as
  // sent, not decompressed, and no signals are used, so this can run from threads. Both callbacks
  // get &t as their user data.
  ok = ok && (!headers || set(e, CURLOPT_HTTPHEADER, headers.get())) &&
       set(e, CURLOPT_USERAGENT, req.UserAgent.c_str()) &&
       set(e, CURLOPT_PROTOCOLS_STR, req.AllowPlain ? "http,https" : "https") && set(e, CURLOPT_FOLLOWLOCATION, 0L) &&
       set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) && set(e, CURLOPT_SSL_VERIFYPEER, 1L) &&
       set(e, CURLOPT_SSL_VERIFYHOST, 2L) && set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
       set(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) && set(e, CURLOPT_NOSIGNAL, 1L) &&
       set(e, CURLOPT_ERRORBUFFER, t.errbuf) && set(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader) &&
       set(e, CURLOPT_HEADERDATA, &t) && set(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody) &&
       set(e, CURLOPT_WRITEDATA, &t);
  // Zero or negative leaves only the Context to end the transfer.
  if (ok && req.Timeout.count() > 0) ok = set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  if (ok && !rootsPEM.empty()) {
    // Only these roots, not added to the system's.
    curl_blob blob{const_cast<char*>(rootsPEM.data()), rootsPEM.size(), CURL_BLOB_COPY};
    ok = set(e, CURLOPT_CAINFO_BLOB, &blob) && set(e, CURLOPT_CAINFO, static_cast<char*>(nullptr)) &&
         set(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (!ok) return Error::New("libcurl recusou uma opção");
  if (curl_multi_add_handle(t.multi.get(), e) != CURLM_OK) return Error::New("não iniciou o cliente http");
  t.added = true;

  Error err = t.drive(ctx);
  // An error from drive (the Context's or the multi's) takes precedence; a CURLE_WRITE_ERROR is
  // not an error when the sink asked to stop.
  if (!err && t.result != CURLE_OK && !(t.result == CURLE_WRITE_ERROR && t.out.stoppedBySink)) err = t.curlError();
  if (!t.out.gotHead && !err && t.finished) {
    // Finished without a blank line after the head (no body, no headers).
    long code = 0;
    // Reads the status libcurl recorded, or 0 if none was received.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.out.head.status = code;
    t.out.gotHead = true;
  }
  // The Outcome is returned even after a transport failure, so callers check its err and gotHead.
  t.out.err = std::move(err);
  return std::move(t.out);
}

}  // namespace durev::outbound
