#pragma once

// The local allowlist: the only authority on what the agent may reach.
// Rules are plain records; Validate() normalises them in place, so it runs
// only on a private copy (when the file is parsed and before it is saved).
// A published list is never changed again and may be read from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace durev {
class JsonWriter;
}
namespace durev::contract {
struct Reach;  // contract/contract.h
}

namespace durev::allowlist {

// Keys of the configuration file's form, in record order. The file reader
// refuses any other key inside a rule.
namespace yaml_key {
// List
inline constexpr std::string_view kHTTP = "http";
inline constexpr std::string_view kSQL = "sql";
// HTTPRule
inline constexpr std::string_view kHost = "host";
inline constexpr std::string_view kPorts = "ports";
inline constexpr std::string_view kSchemes = "schemes";
inline constexpr std::string_view kPathPrefix = "path_prefix";
inline constexpr std::string_view kMethods = "methods";
inline constexpr std::string_view kCAFile = "ca_file";
inline constexpr std::string_view kInsecureSkipVerify = "insecure_skip_verify";
// DBRule (host and ca_file as above)
inline constexpr std::string_view kEngine = "engine";
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kDatabases = "databases";
inline constexpr std::string_view kEncrypt = "encrypt";
inline constexpr std::string_view kTrustServerCertificate = "trust_server_certificate";
inline constexpr std::string_view kLegacyAuth = "legacy_auth";
}  // namespace yaml_key

// JSON keys where they differ from the YAML keys (DBRule only).
namespace json_key {
inline constexpr std::string_view kTrustServerCertificate = "trustServerCertificate";
inline constexpr std::string_view kCAFile = "caFile";
inline constexpr std::string_view kLegacyAuth = "legacyAuth";
}  // namespace json_key

// File form of each field (what the configuration writer leaves out):
//   HTTPRule: host (always), ports, schemes, path_prefix, methods, ca_file,
//             insecure_skip_verify (each left out when empty / false).
//   DBRule:   engine (always), host (always), port (left out when 0),
//             databases (always, even when empty), encrypt, trust_server_certificate,
//             ca_file, legacy_auth (left out when empty / false).
//   List:     http, sql (left out when empty).

// Admits HTTP(S) requests to one host pattern.
struct HTTPRule {
  std::string Host;                  // host pattern, stored normalised
  std::vector<int64_t> Ports;        // empty: 80 for http, 443 for https
  std::vector<std::string> Schemes;  // "http" / "https"; empty: both
  std::string PathPrefix;            // empty: every path
  std::vector<std::string> Methods;  // upper case; empty: GET and HEAD
  std::string CAFile;                // PEM bundle used instead of the system roots
  bool InsecureSkipVerify = false;

  bool operator==(const HTTPRule&) const = default;
};

// Admits read-only SQL access to databases of one engine on one host/port.
struct DBRule {
  std::string Engine;                   // "sqlserver", "oracle", "firebird"
  std::string Host;                     // host pattern, stored normalised
  int64_t Port = 0;                     // 0: the engine's default port
  std::vector<std::string> Databases;   // "*" admits every database
  std::string Encrypt;                  // "" or "disable"
  bool TrustServerCertificate = false;  // sqlserver only
  std::string CAFile;                   // sqlserver only
  bool LegacyAuth = false;              // firebird only

  // The protections this rule switches off, for people to read.
  std::vector<std::string> OptOuts() const;

  bool operator==(const DBRule&) const = default;
};

inline constexpr size_t kMaxReach = 100;

struct List {
  std::vector<HTTPRule> HTTP;
  std::vector<DBRule> SQL;

  // Normalises every rule in place (HTTP first, then SQL, in order) and
  // returns the first failure as "http[i]: ..." or "sql[i]: ...". Running it
  // again on a list it accepted changes nothing.
  Error Validate();
  bool Empty() const { return HTTP.empty() && SQL.empty(); }
  // What the rules let the gateway ask for, as announced to it: HTTP rules
  // first, one record per port or database, at most kMaxReach records.
  std::vector<contract::Reach> Reach() const;

  bool operator==(const List&) const = default;
};

// Normalisation of single rules; List::Validate wraps their errors.
Error normalize(HTTPRule& r);
Error normalize(DBRule& r);
Error validateTransport(DBRule& r);

// 1433 / 1521 / 3050 for sqlserver / oracle / firebird; 0 for anything else.
int defaultPort(std::string_view engine);

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses are always unmapped by
// the parsers here, so an address equal to 10.0.0.5 has one form only.
struct IP {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  uint8_t family = 0;               // 4, 6, or 0 for "no address"

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& b);

  bool IsValid() const { return family != 0; }
  bool Is4() const { return family == 4; }
  bool Is6() const { return family == 6; }
  // The IPv4 address inside an IPv4-mapped IPv6 address; itself otherwise.
  IP Unmap() const;
  // Dotted quad, or RFC 5952 text for IPv6 ("::1", "2001:db8::7").
  std::string String() const;

  bool operator==(const IP&) const = default;
};

// An address prefix with its host bits cleared.
struct Prefix {
  IP Addr;
  int Bits = 0;

  bool Contains(const IP& ip) const;
  std::string String() const;

  bool operator==(const Prefix&) const = default;
};

// Trims white space, lower-cases, drops one trailing "." and one leading "["
// and trailing "]". Request hosts go through it too.
std::string normHost(std::string_view host);
// Accepts a CIDR prefix, an IP address, "*." + a domain of two or more
// labels, or a host name. The text must already be normalised.
Error validateHostPattern(std::string_view pattern);
// Standard text form of an IPv4/IPv6 address without zone; IPv4-mapped
// addresses come back as IPv4.
std::optional<IP> parseIP(std::string_view s);
// "address/bits" with the host bits cleared. A mapped IPv4 prefix of 96 bits
// or more comes back as the IPv4 prefix it covers.
std::optional<Prefix> parseCIDR(std::string_view s);

// JSON form of the rules (keys in record order, empty values left out).
void WriteJSON(JsonWriter& w, const HTTPRule& r);
void WriteJSON(JsonWriter& w, const DBRule& r);
void WriteJSON(JsonWriter& w, const List& l);
std::string ToJSON(const HTTPRule& r);
std::string ToJSON(const DBRule& r);
std::string ToJSON(const List& l);

}  // namespace durev::allowlist
