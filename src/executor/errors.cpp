/*
 * Implements the executor's error vocabulary: builds Error records, renders the texts of the
 * network and join nodes, searches error chains, and maps a failure to one code. findLink and isIn
 * follow cause() links and, at a JoinError, search each branch depth first instead of continuing
 * down the chain. classify applies its checks in a fixed order: an existing record, allowlist and
 * SQL-guard refusals by identity, the context, deadlines, then network failures. scrub prepares
 * foreign text before it is sent.
 */
#include "executor/errors.h"

#include "allowlist/decision.h"
#include "sqlguard/sqlguard.h"

namespace durev::executor {

const std::vector<std::string_view>& Codes() {
  static const std::vector<std::string_view> kCodes = {
      kBadRequest, kNotAllowed, kNotReadOnly, kCancelled,   kTimeout,    kConnectFailed,
      kTooLarge,   kBusy,       kInternal,    kUnsupported, kAuthFailed, kQueryFailed,
  };
  return kCodes;
}

durev::Error newError(std::string_view code, std::string message, bool retryable,
                      std::map<std::string, std::string> detail) {
  return MakeError<Error>(std::string(code), std::move(message), retryable, std::move(detail));
}

std::string NetOpError::text() const {
  std::string s = Op;
  if (!Net.empty()) s += " " + Net;
  if (!Addr.empty()) s += " " + Addr;
  if (Cause) s += ": " + Cause.text();
  return s;
}

std::string JoinError::text() const {
  std::string s;
  for (size_t i = 0; i < Errs.size(); ++i) {
    if (i) s += "\n";
    s += Errs[i].text();
  }
  return s;
}

// Empty errors are dropped; none left gives an empty error, one gives that error itself,
// unwrapped.
durev::Error joinErrors(std::vector<durev::Error> errs) {
  std::vector<durev::Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  return MakeError<JoinError>(std::move(kept));
}

namespace detail {

const durev::Error* findLink(const durev::Error& err, bool (*pred)(const ErrorNode*)) {
  for (const durev::Error* e = &err; e && *e; e = e->cause()) {
    if (pred(e->node())) return e;
    if (auto* j = dynamic_cast<const JoinError*>(e->node())) {
      for (const auto& sub : j->Errs) {
        if (auto* n = findLink(sub, pred)) return n;
      }
      // A join's cause() is only its first branch, already searched, so the walk ends here.
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace detail

bool isIn(const durev::Error& err, const durev::Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  for (const durev::Error* e = &err; e && *e; e = e->cause()) {
    if (e->same(target)) return true;
    if (auto* j = dynamic_cast<const JoinError*>(e->node())) {
      for (const auto& sub : j->Errs) {
        if (isIn(sub, target)) return true;
      }
      return false;
    }
  }
  return false;
}

durev::Error classify(const Context& ctx, const durev::Error& err) {
  if (!err) return {};
  if (auto* e = findLinkOf<Error>(err)) return *e;  // the record itself, without the wrapping text
  // Refusals are recognised before the context, so a refusal is never reported as a cancel.
  if (isIn(err, allowlist::ErrNotAllowed)) return newError(kNotAllowed, err.text(), false);
  if (isIn(err, sqlguard::ErrNotReadOnly)) return newError(kNotReadOnly, err.text(), false);
  // The context decides over the error: a transfer aborted by a cancel
  // usually surfaces as some network failure.
  durev::Error cerr = ctx.err();
  // Any context end other than a deadline is "cancelled", not retryable.
  if (cerr && !Is(cerr, ErrDeadlineExceeded)) return newError(kCancelled, "cancelado", false);
  // A deadline in the chain or on ctx is "timeout", retryable.
  if (isIn(err, ErrDeadlineExceeded) || (cerr && Is(cerr, ErrDeadlineExceeded))) {
    return newError(kTimeout, "tempo esgotado", true);
  }
  if (isNetErr(err)) return newError(kConnectFailed, "não conectou: " + shortNetErr(err), true);
  return {};
}

bool isNetErr(const durev::Error& err) {
  return findIn<NetOpError>(err) != nullptr || findIn<DNSError>(err) != nullptr;
}

std::string shortNetErr(const durev::Error& err) {
  // DNSError is looked for first, as it is usually wrapped in a NetOpError with no address.
  if (auto* d = findIn<DNSError>(err)) return "nome não encontrado (" + d->Name + ")";
  if (auto* op = findIn<NetOpError>(err); op && op->Cause) {
    return op->Op + " " + op->Addr + ": " + op->Cause.text();
  }
  return err.text();
}

std::string scrub(std::string_view message, std::string_view secret) {
  std::string out;
  // A secret shorter than 3 bytes is left in the text.
  if (secret.size() >= 3) {
    out.reserve(message.size());
    size_t pos = 0;
    // Matches are replaced left to right without overlap: "pw=abc; abc" with secret "abc" gives
    // "pw=***; ***".
    for (;;) {
      size_t hit = message.find(secret, pos);
      if (hit == std::string_view::npos) break;
      out.append(message.substr(pos, hit - pos));
      out += "***";
      pos = hit + secret.size();
    }
    out.append(message.substr(pos));
  } else {
    out.assign(message);
  }
  constexpr size_t kMax = 500;
  // Counted in bytes: a 600-byte text keeps its first 500 bytes plus "…".
  if (out.size() > kMax) {
    out.resize(kMax);
    out += "\u2026";
  }
  return out;
}

}  // namespace durev::executor
