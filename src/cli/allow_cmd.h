#pragma once

// The `allow` command group: reads and changes the local allowlist in the
// configuration file and tests targets against it. The rule descriptions
// are shared with the `status` command.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "allowlist/allowlist.h"
#include "base/error.h"
#include "cli/commands.h"
#include "config/config.h"

namespace durev::cli {

// Loads the configuration, applies change, saves it (validated, atomically),
// all under the configuration's edit lock.
Error editConfig(const Globals& globals, const std::function<Error(config::Config&)>& change);

// Fills host, scheme, port and path prefix of rule from a URL text.
Error ruleFromURL(allowlist::HTTPRule& rule, std::string_view text);
// "get, post" + "PUT" -> GET, POST, PUT.
std::vector<std::string> splitMethods(const std::vector<std::string>& values);

// Merges the databases of rule into an existing rule for the same engine,
// host, effective port and transport; otherwise appends it. True when merged.
bool addDBRule(allowlist::List& list, const allowlist::DBRule& rule);
bool sameTransport(const allowlist::DBRule& a, const allowlist::DBRule& b);
int64_t effPort(std::string_view engine, int64_t port);

// kind is "http" or "sql".
Result<int> removeByNumber(allowlist::List& list, std::string_view kind, std::string_view number);
int removeByHost(allowlist::List& list, std::string_view kind, std::string_view host);

void printAllow(std::ostream& out, const allowlist::List& list);
std::string describeHTTP(const allowlist::HTTPRule& rule);
std::string describeSQL(const allowlist::DBRule& rule);

}  // namespace durev::cli
