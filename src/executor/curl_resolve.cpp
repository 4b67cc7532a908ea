/*
 * Resolves, under a Context, the one host libcurl will connect to, and hands libcurl the addresses
 * as CURLOPT_RESOLVE entries so it has no name left to look up itself. readTarget reads a URL or
 * proxy text with libcurl's own URL parser, yielding the host, the port and the text libcurl will
 * later be given. ResolveForCurl picks the proxy's target when there is one, else the URL's, has
 * CurlResolveList::add resolve and record it, sets the URL and proxy options, then applies the
 * list. CurlResolveList owns the curl_slist that pin extends and must outlive any connection of
 * the handle.
 */
#include "executor/curl_resolve.h"

#include <memory>

#include "base/c_handles.h"
#include "base/strings.h"
#include "base/url_userinfo.h"
#include "executor/dialer.h"
#include "executor/errors.h"

namespace durev::executor {
namespace {

// Bytes are read as unsigned so that every byte from 0x80 up is caught.
bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

using CurlUrl = CHandle<CURLU, curl_url_cleanup>;
using CurlText = CHandle<char, curl_free>;

durev::Error badURL(std::string_view what) { return durev::Error::New(std::string(what) + " inválido"); }

// The host (brackets removed) and port libcurl will connect to for text.
struct Target {
  std::string host;
  int64_t port = 0;
  std::string text;  // what to hand to libcurl
};

Result<Target> readTarget(std::string_view raw, bool proxy) {
  std::string text = EscapeUserinfoAt(raw);
  if (proxy && text.find("://") == std::string::npos) text = "http://" + text;
  CurlUrl u(curl_url());
  if (!u) return durev::Error::New("sem memória");
  const char* what = proxy ? "endereço de proxy" : "endereço";
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return badURL(what);
  char* hostPart = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &hostPart, 0) != CURLUE_OK) return badURL(what);
  CurlText host(hostPart);
  Target t;
  t.host = host.get();
  // libcurl returns an IPv6 host in brackets; they are removed so the resolver and the entry see
  // the bare address, e.g. "[2001:db8::1]" becomes "2001:db8::1".
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty() || !isASCII(t.host)) return badURL(what);
  char* portPart = nullptr;
  // For the URL, CURLU_DEFAULT_PORT yields the scheme's port when none is written (https gives
  // 443); for a proxy no flag is passed, so a missing port fails here and takes the 1080 branch.
  if (curl_url_get(u.get(), CURLUPART_PORT, &portPart, proxy ? 0 : CURLU_DEFAULT_PORT) == CURLUE_OK) {
    CurlText port(portPart);
    auto p = ParseInt64(port.get());
    // Port 0 and anything past 65535 are refused.
    if (!p || *p < 1 || *p > 65535) return badURL(what);
    t.port = *p;
  } else if (proxy) {
    // libcurl's own default for a proxy without a port; written out so the
    // entry below and the connection agree.
    t.port = 1080;
    if (curl_url_set(u.get(), CURLUPART_PORT, "1080", 0) != CURLUE_OK) return badURL(what);
  } else {
    // A URL whose scheme has no default port known to libcurl and no written port cannot be
    // pinned.
    return badURL(what);
  }
  char* full = nullptr;
  // Read back after the port may have been set, so a proxy's text carries ":1080" and matches the
  // entry.
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return badURL(what);
  t.text = CurlText(full).get();
  return t;
}

}  // namespace

// The old list is freed before the other's is taken; the self-check keeps a list from being freed
// and then kept.
CurlResolveList& CurlResolveList::operator=(CurlResolveList&& other) noexcept {
  if (this != &other) {
    if (list_) curl_slist_free_all(list_);
    list_ = other.list_;
    other.list_ = nullptr;
  }
  return *this;
}

CurlResolveList::~CurlResolveList() {
  if (list_) curl_slist_free_all(list_);
}

void CurlResolveList::pin(std::string_view host, int64_t port, const std::vector<allowlist::IP>& addrs) {
  if (addrs.empty()) return;
  std::string entry = std::string(host) + ":" + std::to_string(port) + ":";
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i > 0) entry += ",";
    entry += addrs[i].Is6() ? "[" + addrs[i].String() + "]" : addrs[i].String();
  }
  // On a failed append libcurl returns null and the old list stays valid, so list_ is only
  // replaced on success.
  if (curl_slist* next = curl_slist_append(list_, entry.c_str())) list_ = next;
}

Result<std::vector<allowlist::IP>> CurlResolveList::add(const Context& ctx, allowlist::Resolver& resolver,
                                                        std::string_view host, int64_t port) {
  if (auto literal = allowlist::parseIP(host)) return std::vector<allowlist::IP>{*literal};
  auto addrs = resolver.LookupNetIP(ctx, "ip", host);
  // Checked after the lookup so a cancel or deadline reports ctx's error, not the lookup failure
  // it caused.
  if (ctx.done()) return ctx.err();
  if (!addrs || addrs->empty()) {
    // A lookup that succeeds with no address reads as "no such host".
    std::string why = addrs ? "no such host" : addrs.error().text();
    return MakeError<NetOpError>("dial", "tcp", "", MakeError<DNSError>(std::string(host), why));
  }
  std::vector<allowlist::IP> out;
  for (const auto& ip : *addrs) out.push_back(ip.Unmap());
  pin(host, port, out);
  return out;
}

durev::Error CurlResolveList::apply(CURL* easy) const {
  if (!list_) return {};
  if (curl_easy_setopt(easy, CURLOPT_RESOLVE, list_) != CURLE_OK) return durev::Error::New("CURLOPT_RESOLVE recusado");
  return {};
}

durev::Error ResolveForCurl(const Context& ctx, allowlist::Resolver& resolver, CURL* easy, CurlResolveList& names,
                            std::string_view url, std::string_view proxy) {
  auto target = readTarget(url, false);
  if (!target) return target.error();
  std::optional<Target> via;
  if (!proxy.empty()) {
    auto p = readTarget(proxy, true);
    if (!p) return p.error();
    via = std::move(*p);
  }
  // With a proxy only the proxy's host is resolved: libcurl connects to the proxy alone.
  const Target& connectTo = via ? *via : *target;
  auto addrs = names.add(ctx, resolver, connectTo.host, connectTo.port);
  if (!addrs) return addrs.error();
  if (curl_easy_setopt(easy, CURLOPT_URL, target->text.c_str()) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_PROXY, via ? via->text.c_str() : "") != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "") != CURLE_OK) {
    return durev::Error::New("libcurl recusou o endereço");
  }
  return names.apply(easy);
}

}  // namespace durev::executor
