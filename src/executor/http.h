#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "allowlist/allowlist.h"
#include "allowlist/decision.h"
#include "base/context.h"
#include "base/error.h"
#include "contract/contract.h"
#include "executor/dialer.h"
#include "executor/errors.h"
#include "logging/logging.h"

namespace durev::executor {

// Response cap bounds.
inline constexpr int64_t kDefaultMaxResponseBytes = 5242880;  // 5 MiB
inline constexpr int64_t kMaxResponseBytes = 6291456;         // 6 MiB

// The cap for a caller's maxResponseBytes.
int64_t responseCap(int64_t maxResponseBytes);

// An open response: status and headers are known, the body is still on the
// wire. Owns the whole per-request connection machinery; destroying it
// aborts whatever is left of the transfer and closes the connection.
class Response {
 public:
  virtual ~Response() = default;
  virtual int64_t status() const = 0;
  // Header lines of the final response, names as received, in order.
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  // Reads the rest of the body, at most max bytes: when more arrives the
  // transfer is stopped and *over is set (the bytes returned are then
  // exactly max). Honours ctx.
  virtual Result<std::string> read(const Context& ctx, size_t max, bool* over) = 0;
  // Hands the rest of the body to sink piece by piece as it arrives, until
  // the body ends, sink returns false (the transfer stops there and the rest
  // is never read) or ctx ends. Nothing is kept here.
  virtual durev::Error stream(const Context& ctx, const std::function<bool(std::string_view)>& sink) = 0;
};

// What check admits: the request to send and the decision that allowed it.
struct Checked {
  std::string method;    // upper case
  boost::urls::url url;  // without fragment
  allowlist::Decision decision;
  std::shared_ptr<const allowlist::List> list;  // keeps decision.HTTP alive
};

// Performs the HTTP requests the gateway asks for, each one admitted by the
// allowlist in force and connected only where the decision allows.
class HTTP {
 public:
  // The allowlist in force, asked anew for every request.
  std::function<std::shared_ptr<const allowlist::List>()> Allow;
  std::shared_ptr<allowlist::Resolver> Resolver;
  std::string UserAgent;
  logging::Logger Log;
  // Connect settings; tests shorten them.
  DialerSettings Dialer;
  std::chrono::milliseconds TLSHandshakeTimeout{15000};

  // Exactly one of result and error; the error is always an executor Error.
  Result<contract::HTTPResult> Do(const Context& ctx, const contract::HTTPCall* call) const;

  // Shared with the bulk pager.
  Result<Checked> check(const Context& ctx, const contract::HTTPCall* call) const;
  Result<std::unique_ptr<Response>> send(const Context& ctx, const std::string& method, const boost::urls::url& url,
                                         const contract::HTTPCall& call, const allowlist::Decision& decision) const;
};

// The request body bytes, or a bad_request Error.
Result<std::string> requestBody(const contract::HTTPCall& call);

// Reads the body under the cap and builds the result.
Result<contract::HTTPResult> readResult(const Context& ctx, Response& resp, int64_t maxResponseBytes);

// Status, headers (lower-case names, values joined by ", ", no Set-Cookie)
// and the body as text or Base64.
contract::HTTPResult newResult(int64_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string body);

// scheme://host[:port]/escaped-path, without user, query or fragment.
std::string safeTarget(std::string_view url);

// Canonical header name: "content-type" -> "Content-Type".
std::string canonicalHeaderKey(std::string_view name);

// The TLS settings of a rule, ready for libcurl: the trusted roots (PEM) when
// the rule names a ca_file, and whether to skip verification.
struct TLSConfig {
  bool insecureSkipVerify = false;
  bool customRoots = false;
  std::string rootsPEM;
};
Result<TLSConfig> tlsConfig(const allowlist::HTTPRule* rule);

// The failure of a send as an executor Error.
durev::Error sendError(const Context& ctx, const durev::Error& err);

// A refused server certificate.
struct CertVerifyError final : ErrorNode {
  explicit CertVerifyError(std::string detail) : Detail(std::move(detail)) {}
  std::string text() const override { return Detail; }
  std::string Detail;
};

}  // namespace durev::executor
