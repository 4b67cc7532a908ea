#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "allowlist/decision.h"
#include "base/strings.h"
#include "executor/curl_resolve.h"
#include "pairing/post_internal.h"
#include "tunnel/transport.h"

namespace durev::pairing {
namespace {

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// One transfer and what has arrived of its answer.
struct Transfer {
  std::unique_ptr<CURLM, MultiFree> multi;
  std::unique_ptr<CURL, EasyFree> easy;  // declared after multi: cleaned up first
  bool added = false;
  Answer answer;
  size_t maxBody = 0;
  bool headDone = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    if (t->headDone) return len;  // trailers
    std::string line = trimWS(std::string_view(p, len));
    if (HasPrefix(line, "HTTP/")) {
      // A new head (after a 1xx one): only the last one counts.
      t->answer.headers.clear();
      auto sp = line.find(' ');
      t->answer.status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    } else if (line.empty()) {
      if (t->answer.status >= 200) t->headDone = true;
    } else if ((p[0] == ' ' || p[0] == '\t') && !t->answer.headers.empty()) {
      t->answer.headers.back().second += " " + line;
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      t->answer.headers.emplace_back(line.substr(0, colon), trimWS(std::string_view(line).substr(colon + 1)));
    }
    return len;
  }

  static size_t onBody(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    const size_t room = t->maxBody - t->answer.body.size();
    if (len > room) {
      // Keep exactly the cap and stop the transfer.
      t->answer.body.append(p, room);
      return 0;
    }
    t->answer.body.append(p, len);
    return len;
  }

  // Runs until the transfer ends or ctx does; a cancel wakes the poll at once.
  durev::Error drive(const Context& ctx) {
    Subscription sub = ctx.onDone([m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      if (ctx.done()) return ctx.err();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) return durev::Error::New(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (finished) return {};
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return durev::Error::New(curl_multi_strerror(mc));
    }
  }

  durev::Error curlError() const {
    return durev::Error::New(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
  }
};

// The proxy for url: the client's own, or else the environment's.
Result<std::string> proxyFor(const tunnel::HTTPClient& client, const std::string& url) {
  if (!client.Proxy.empty()) return client.Proxy;
  if (!client.EnvProxy) return std::string();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return durev::Error::New("endereço inválido");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return durev::Error::New("endereço inválido");
  std::unique_ptr<char, TextFree> schemeText(scheme);
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return durev::Error::New("endereço inválido");
  std::unique_ptr<char, TextFree> hostText(host);
  std::string h = hostText.get();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return tunnel::ProxyFromEnvironment(schemeText.get(), h,
                                      [](const char* k) {
                                        const char* v = std::getenv(k);
                                        return std::string(v ? v : "");
                                      })
      .url;
}

template <class T>
bool set(CURL* e, CURLoption o, T v) {
  return curl_easy_setopt(e, o, v) == CURLE_OK;
}

}  // namespace

Result<Answer> post(const Context& ctx, const tunnel::HTTPClient& client, const PostRequest& req) {
  globalInit();
  // Everything the handle points at outlives it: declared before it.
  curl_slist* raw = nullptr;
  for (const char* h : {"Content-Type: application/json", "Accept:", "Expect:"}) {
    curl_slist* next = curl_slist_append(raw, h);
    if (!next) {
      curl_slist_free_all(raw);
      return durev::Error::New("sem memória");
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  executor::CurlResolveList names;
  const std::string rootsPEM = client.RootCAsPEM;

  Transfer t;
  t.maxBody = req.maxBody;
  t.multi.reset(curl_multi_init());
  t.easy.reset(curl_easy_init());
  if (!t.multi || !t.easy) return durev::Error::New("não iniciou o cliente http");
  CURL* e = t.easy.get();

  auto proxy = proxyFor(client, req.url);
  if (!proxy) return proxy.error();
  // The names are looked up here, under ctx; libcurl only connects.
  auto resolver = allowlist::SystemResolver();
  if (auto err = executor::ResolveForCurl(ctx, *resolver, e, names, req.url, *proxy)) return err;

  bool ok = set(e, CURLOPT_POST, 1L) && set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size())) &&
            set(e, CURLOPT_POSTFIELDS, req.body.data()) && set(e, CURLOPT_HTTPHEADER, headers.get()) &&
            set(e, CURLOPT_USERAGENT, req.userAgent.c_str()) &&
            set(e, CURLOPT_PROTOCOLS_STR, req.allowPlain ? "http,https" : "https") &&
            set(e, CURLOPT_FOLLOWLOCATION, 0L) &&
            set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(e, CURLOPT_SSL_VERIFYPEER, 1L) && set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            set(e, CURLOPT_NOSIGNAL, 1L) && set(e, CURLOPT_ERRORBUFFER, t.errbuf) &&
            set(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader) && set(e, CURLOPT_HEADERDATA, &t) &&
            set(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody) && set(e, CURLOPT_WRITEDATA, &t);
  if (ok && !rootsPEM.empty()) {
    // Only these roots, not added to the system's.
    curl_blob blob{const_cast<char*>(rootsPEM.data()), rootsPEM.size(), CURL_BLOB_COPY};
    ok = set(e, CURLOPT_CAINFO_BLOB, &blob) && set(e, CURLOPT_CAINFO, static_cast<char*>(nullptr)) &&
         set(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (!ok) return durev::Error::New("libcurl recusou uma opção");
  if (curl_multi_add_handle(t.multi.get(), e) != CURLM_OK) return durev::Error::New("não iniciou o cliente http");
  t.added = true;

  durev::Error err = t.drive(ctx);
  if (t.headDone) {
    // The answer came; a body that broke off (the cap, a cancel, a dropped
    // connection) leaves what had arrived.
    return std::move(t.answer);
  }
  if (err) return err;
  if (t.result != CURLE_OK) return t.curlError();
  // Finished without a blank line after the head (no body, no headers).
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.answer.status = code;
  return std::move(t.answer);
}

}  // namespace durev::pairing
