#pragma once

// Decisions against the allowlist: admit or refuse an HTTP target, a
// database, or one network dial of a database client, and say which
// addresses the caller may connect to (DNS pinning).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "allowlist/allowlist.h"
#include "base/context.h"
#include "base/error.h"

namespace durev::allowlist {

// Every refusal wraps this; its text is "fora da lista local do agente".
// Recognise a refusal with Is(err, ErrNotAllowed), never by its text.
extern const Error ErrNotAllowed;

struct Decision {
  // When not empty, the only addresses the caller may connect to, in this
  // order, with the decided port. When empty, connect by the name (or
  // address) as given. The host name stays the TLS name and Host header.
  std::vector<IP> Pinned;
  // The admitting rule; points into the list that was asked, so that list
  // must outlive the decision (published lists are never changed).
  const HTTPRule* HTTP = nullptr;  // CheckHTTP only
  const DBRule* DB = nullptr;      // CheckDB only
};

// Name resolution used by the decisions. Must be safe for concurrent use.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of host for network "ip" (IPv4 and IPv6 together), in the
  // resolver's order. Fails when the lookup fails or ctx ends first.
  virtual Result<std::vector<IP>> LookupNetIP(const Context& ctx, std::string_view network, std::string_view host) = 0;
};

// The system's resolver (getaddrinfo on worker threads). A lookup returns as
// soon as ctx ends; the abandoned query finishes in the background.
std::shared_ptr<Resolver> SystemResolver();

// URLs come the way people write them: "?nome=João", "/a b", "?f={x}".
// Such bytes after the authority are percent-encoded so the URL parses; the
// host is left alone, so anything odd there still makes the URL invalid.
// Apply it before parsing a URL for CheckHTTP and before fetching it, so
// what is decided is what is fetched.
// User information ends at the last "@" of the authority (every "@" before
// it is escaped), so a password holding "@" never becomes the host.
std::string EscapeLooseURL(std::string_view url);

// EscapeLooseURL, then the URL parser, with one of its faults mended: a host
// that begins like an IPv4 address and goes on ("127.0.0.2.",
// "10.1.2.3.nip.io") would be cut after the address and the rest read as
// the path; it is read whole, as a name. reference: relative references
// parse too. Every reader of a URL for a decision uses this.
boost::system::result<boost::urls::url> ParseLooseURL(std::string_view text, bool reference = false);

// Decides an HTTP request. u is the parsed absolute URL (an empty url_view
// means "no URL"). Every error wraps ErrNotAllowed. resolver may be null:
// names then never match address rules.
Result<Decision> CheckHTTP(const List& l, const Context& ctx, Resolver* resolver, std::string_view method,
                           const boost::urls::url_view& u);

// Decides a query to database on host:port of engine (port 0: the engine's
// default).
Result<Decision> CheckDB(const List& l, const Context& ctx, Resolver* resolver, std::string_view engine,
                         std::string_view host, int64_t port, std::string_view database);

// Decides one network dial of a database client to address ("host:port",
// IPv6 in brackets). engine is compared as given (stored lower-case form).
Result<Decision> CheckDial(const List& l, const Context& ctx, Resolver* resolver, std::string_view engine,
                           std::string_view address);

// Host and port as printed in messages: "host:port", "[v6]:port".
std::string hostPortText(std::string_view host, int64_t port);

}  // namespace durev::allowlist
