/*
 * Lists what the rules admit, as the records announced to the gateway: HTTP rules first, then SQL
 * rules, each in list order. It stops adding records once kMaxReach is reached, so the last rule
 * may be cut part way.
 */
#include "allowlist/allowlist.h"
#include "contract/contract.h"

namespace durev::allowlist {

std::vector<contract::Reach> List::Reach() const {
  std::vector<contract::Reach> out;
  for (const auto& r : HTTP) {
    if (out.size() >= kMaxReach) return out;
    // A scheme is named only when the rule lists exactly one. Otherwise it is empty, meaning both
    // schemes.
    std::string scheme = r.Schemes.size() == 1 ? r.Schemes[0] : std::string();
    std::vector<std::string> methods = r.Methods.empty() ? std::vector<std::string>{"GET", "HEAD"} : r.Methods;
    std::vector<int64_t> ports = r.Ports;
    if (ports.empty()) {
      if (scheme == "http") {
        ports = {80};
      } else if (scheme == "https") {
        ports = {443};
      } else {
        // With no scheme and no ports the rule gets two records, 443 first and then 80, matching
        // what admits() accepts.
        ports = {443, 80};
      }
    }
    for (int64_t p : ports) {
      if (out.size() >= kMaxReach) return out;
      contract::Reach e;
      e.kind = "http";
      e.host = r.Host;
      e.port = p;
      e.scheme = scheme;
      e.pathPrefix = r.PathPrefix;
      e.methods = methods;
      out.push_back(std::move(e));
    }
  }
  for (const auto& r : SQL) {
    // A SQL rule gives one record per listed database, so a rule with an empty database list
    // announces nothing.
    int64_t port = r.Port != 0 ? r.Port : defaultPort(r.Engine);
    for (const auto& db : r.Databases) {
      if (out.size() >= kMaxReach) return out;
      contract::Reach e;
      e.kind = "sql";
      e.engine = r.Engine;
      e.host = r.Host;
      e.port = port;
      e.database = db;
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace durev::allowlist
