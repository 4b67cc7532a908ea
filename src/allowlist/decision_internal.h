#pragma once

// The steps of the decisions, open to the tests and the fuzz target.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "allowlist/decision.h"

namespace durev::allowlist {

// A refusal: "fora da lista local do agente: " + detail, wrapping ErrNotAllowed.
Error denied(std::string_view detail);
template <class... Args>
Error denied(fmt::format_string<Args...> format, Args&&... args) {
  return denied(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

enum class Admit { kYes, kNo, kNoWithReason };

// Whether rule admits scheme/port/method/path, its host aside. A method the
// rule does not list sets reason.
Admit admits(const HTTPRule& rule, std::string_view scheme, int64_t port, std::string_view method,
             std::string_view path, std::string* reason);

// The addresses to pin when target matches pattern; nullopt when it does
// not. The target is already normalised.
std::optional<std::vector<IP>> matchHost(const Context& ctx, Resolver* resolver, std::string_view pattern,
                                         std::string_view target);

std::optional<std::vector<IP>> resolveInto(const Context& ctx, Resolver* resolver, std::string_view name,
                                           const std::function<bool(const IP&)>& keep);

// The URL's port, or the scheme's default; a refusal for a bad port text.
Result<int64_t> portOf(const boost::urls::url_view& u);
// The decoded path to decide on ("/" when empty), or a refusal.
Result<std::string> canonicalPath(std::string_view escapedPath, std::string_view decodedPath);
bool hasDotSegment(std::string_view path);

bool dbAllowed(const DBRule& rule, std::string_view database);

// Splits "host:port"; an IPv6 host must be in brackets, which are removed.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace durev::allowlist
