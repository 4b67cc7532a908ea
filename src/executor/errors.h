#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace durev::executor {

// Machine codes sent to the gateway. Nothing else is ever put in Error::Code.
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kNotAllowed = "not_allowed";
inline constexpr std::string_view kNotReadOnly = "not_read_only";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kConnectFailed = "connect_failed";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kAuthFailed = "auth_failed";
inline constexpr std::string_view kQueryFailed = "query_failed";

// Every code above, in the order the gateway documents them.
const std::vector<std::string_view>& Codes();

// The one failure record of every executor. Its text is "code: message".
// Found in any error chain with durev::As<executor::Error>(err).
struct Error final : ErrorNode {
  Error(std::string code, std::string message, bool retryable, std::map<std::string, std::string> detail = {})
      : Code(std::move(code)), Message(std::move(message)), Retryable(retryable), Detail(std::move(detail)) {}

  std::string text() const override { return Code + ": " + Message; }

  std::string Code;
  std::string Message;
  bool Retryable;
  // Extra facts for the gateway; values are encoded JSON. Empty means none.
  std::map<std::string, std::string> Detail;
};

// An executor Error as an error value.
durev::Error newError(std::string_view code, std::string message, bool retryable,
                      std::map<std::string, std::string> detail = {});

// A network operation that failed (dial, read, write), naming the remote
// address when there is one. Text: "op net addr: cause".
struct NetOpError final : ErrorNode {
  NetOpError(std::string op, std::string net, std::string addr, durev::Error cause)
      : Op(std::move(op)), Net(std::move(net)), Addr(std::move(addr)), Cause(std::move(cause)) {}
  std::string text() const override;
  const durev::Error* cause() const override { return Cause ? &Cause : nullptr; }

  std::string Op;
  std::string Net;
  std::string Addr;
  durev::Error Cause;
};

// A failed name lookup. Text: "lookup name: err".
struct DNSError final : ErrorNode {
  DNSError(std::string name, std::string err) : Name(std::move(name)), Err(std::move(err)) {}
  std::string text() const override { return "lookup " + Name + ": " + Err; }

  std::string Name;
  std::string Err;
};

// Several errors at once (every pinned address failed). Text: the texts one
// per line. Each error stays reachable through errorTree.
struct JoinError final : ErrorNode {
  explicit JoinError(std::vector<durev::Error> errs) : Errs(std::move(errs)) {}
  std::string text() const override;
  const durev::Error* cause() const override { return Errs.empty() ? nullptr : &Errs.front(); }

  std::vector<durev::Error> Errs;
};

durev::Error joinErrors(std::vector<durev::Error> errs);

// The first node of type T in err, walking wrapped causes and every branch
// of a JoinError, depth first.
template <class T>
const T* findIn(const durev::Error& err);

// True when err, or anything it wraps, is target (also inside joins).
bool isIn(const durev::Error& err, const durev::Error& target);

// The general mapping of a failure to an executor Error; empty when nothing
// applies and the caller must choose the code. Refusals of the allowlist and
// of the SQL guard are recognised by identity, through any wrapping.
durev::Error classify(const Context& ctx, const durev::Error& err);

bool isNetErr(const durev::Error& err);
std::string shortNetErr(const durev::Error& err);

// Removes the secret (when at least 3 bytes) from a foreign error text and
// bounds it to 500 bytes plus "…".
std::string scrub(std::string_view message, std::string_view secret);

// ---- implementation of the template ----
namespace detail {
const durev::Error* findLink(const durev::Error& err, bool (*pred)(const ErrorNode*));
}

// The link of the chain whose node is a T (so the node can be returned as
// the same error value), or nullptr.
template <class T>
const durev::Error* findLinkOf(const durev::Error& err) {
  static_assert(std::is_base_of_v<ErrorNode, T>);
  return detail::findLink(err, [](const ErrorNode* n) { return dynamic_cast<const T*>(n) != nullptr; });
}

template <class T>
const T* findIn(const durev::Error& err) {
  const durev::Error* link = findLinkOf<T>(err);
  return link ? static_cast<const T*>(link->node()) : nullptr;
}

}  // namespace durev::executor
