#pragma once

// User information in a URL's authority ends at its LAST "@", as common URL
// readers take it: a password may hold "@" ("http://svc:Pa@ss@proxy:3128").
// The URL parser we use stops at the first one and would read the rest of
// the password as the host, so the credentials would go to that host.

#include <string>
#include <string_view>

namespace durev {

// url with every "@" of the authority before its last one written as "%40",
// so that any RFC 3986 parser reads the same user information and host. The
// authority follows "//" (after the scheme's ":", or at the very start) and
// ends at the first "/", "?" or "#". A text without such an authority is
// returned unchanged.
inline std::string EscapeUserinfoAt(std::string_view url) {
  size_t start = std::string_view::npos;
  if (auto sep = url.find("://"); sep != std::string_view::npos && url.find_first_of("/?#") > sep) {
    start = sep + 3;
  } else if (url.substr(0, 2) == "//") {
    start = 2;
  }
  if (start == std::string_view::npos) return std::string(url);
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const size_t last = authority.rfind('@');
  if (last == std::string_view::npos || authority.find('@') == last) return std::string(url);
  std::string out(url.substr(0, start));
  for (size_t i = 0; i < authority.size(); i++) {
    if (authority[i] == '@' && i != last) {
      out += "%40";
    } else {
      out += authority[i];
    }
  }
  out += url.substr(end);
  return out;
}

}  // namespace durev
