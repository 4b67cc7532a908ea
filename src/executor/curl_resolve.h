#pragma once

// Name lookups for libcurl done by the agent's own resolver.
//
// libcurl looks names up on a thread of its own that nobody can stop: a
// cancelled or expired transfer then waits for the system lookup to end
// (inside curl_multi_remove_handle / curl_easy_cleanup). Every libcurl user
// of the agent therefore resolves the names itself, under its Context, and
// hands the addresses to libcurl through CURLOPT_RESOLVE, so libcurl never
// starts a lookup of its own.
//
// Plain use (pairing, update downloads):
//
//   CurlResolveList names;
//   if (auto err = ResolveForCurl(ctx, *resolver, easy, names, url, proxy)) return err;
//   ... run the transfer; keep `names` alive until the handle is cleaned up ...
//
// Rules for the caller:
//   - do not follow redirects with CURLOPT_FOLLOWLOCATION: a new host would
//     be looked up by libcurl; follow a redirect by hand with a new call;
//   - pass the proxy here (not with CURLOPT_PROXY): the proxy is the only
//     name libcurl then connects to, and libcurl's own reading of the proxy
//     environment variables is switched off.

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "allowlist/allowlist.h"
#include "allowlist/decision.h"
#include "base/context.h"
#include "base/error.h"

namespace durev::executor {

// The CURLOPT_RESOLVE entries of one handle. Owns the list; keep it alive
// while the handle may still connect.
class CurlResolveList {
 public:
  CurlResolveList() = default;
  CurlResolveList(CurlResolveList&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }
  CurlResolveList& operator=(CurlResolveList&& other) noexcept;
  CurlResolveList(const CurlResolveList&) = delete;
  CurlResolveList& operator=(const CurlResolveList&) = delete;
  ~CurlResolveList();

  // Adds "host:port:addr,addr..." for addresses already known (a decision's
  // pinned list). Nothing is added for an empty list.
  void pin(std::string_view host, int64_t port, const std::vector<allowlist::IP>& addrs);
  // Looks host up with resolver under ctx and adds the addresses. A literal
  // address needs no entry and comes back as it is. A failed lookup is a
  // NetOpError wrapping a DNSError (classify: connect_failed with "nome não
  // encontrado"); when ctx ended first, the error is ctx's.
  Result<std::vector<allowlist::IP>> add(const Context& ctx, allowlist::Resolver& resolver, std::string_view host,
                                         int64_t port);
  // Hands the entries to easy (CURLOPT_RESOLVE).
  durev::Error apply(CURL* easy) const;
  bool empty() const { return list_ == nullptr; }

 private:
  curl_slist* list_ = nullptr;
};

// Resolves the host libcurl will connect to for url: the proxy's host when a
// proxy is given ("http://[user:password@]host[:port]"; without a port
// libcurl's default 1080), else the URL's host; then sets CURLOPT_URL,
// CURLOPT_PROXY (empty when there is none) and CURLOPT_RESOLVE on easy.
// User information in either text ends at the last "@" of its authority.
// A host with a non-ASCII character is refused (libcurl would turn it into
// another name and look that one up itself).
durev::Error ResolveForCurl(const Context& ctx, allowlist::Resolver& resolver, CURL* easy, CurlResolveList& names,
                            std::string_view url, std::string_view proxy = {});

}  // namespace durev::executor
