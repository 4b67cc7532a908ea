#pragma once

// The worker-thread resolver behind SystemResolver(), with the blocking
// lookup replaceable so that cancellation can be tested.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "allowlist/decision.h"

namespace durev::allowlist {

// family: 0 for IPv4 and IPv6, 4 or 6 for one of them. Runs on a worker
// thread and may block for as long as the system takes.
using BlockingLookup = std::function<Result<std::vector<IP>>(const std::string& name, int family)>;

// At most maxWorkers lookups run at once (abandoned ones included); a lookup
// beyond that fails at once instead of piling up threads.
std::shared_ptr<Resolver> NewWorkerResolver(BlockingLookup lookup, int maxWorkers = 32);

// getaddrinfo: every address of name, in the system's order, duplicates removed.
Result<std::vector<IP>> SystemLookup(const std::string& name, int family);

}  // namespace durev::allowlist
