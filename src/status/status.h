#pragma once

// The status file: what the running agent is doing, for the `status`
// command of another process to show. A report only; nothing reads it back
// into the agent.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace durev::status {

// The state vocabulary.
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kUnpaired = "unpaired";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kAuthFailing = "auth_failing";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kContractUnsupported = "contract_unsupported";
inline constexpr std::string_view kReplaced = "replaced";

// The text people see for a state; a state without a label is its own name.
std::string Label(std::string_view state);

// A file older than this is stale even if the agent is alive.
inline constexpr Duration kStaleAfter = std::chrono::seconds(120);

// The record as stored, fields in file order.
struct Status {
  std::string state;
  std::string version;
  int64_t contract = 0;
  std::string agentId;
  std::string name;
  std::string companyName;
  std::string tunnelUrl;
  // Absent until first set; once set they stay until overwritten.
  std::optional<Time> connectedAt;
  std::optional<Time> lastSeenAt;
  std::optional<Time> disconnectedAt;
  std::string lastError;
  int64_t inFlight = 0;
  bool configBroken = false;
  int64_t pid = 0;
  Time updatedAt;

  // True when more than 120 s passed from updatedAt to now.
  bool Stale(Time now) const;

  bool operator==(const Status&) const = default;
};

// The file form: JSON indented by two spaces, no final line feed.
std::string Encode(const Status& s);
// Reads the file form back.
Result<Status> Decode(std::string_view bytes);

// Reads and parses the file at path.
Result<Status> Read(const std::string& path);

// Keeps the current record and rewrites the whole file on every change.
class Writer {
 public:
  using Clock = std::function<Time()>;
  Writer(std::string path, Status first, Clock now = Time::Now);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Edits the record under the lock, stamps updatedAt and writes the file.
  // The change may take other locks (this lock comes first). A file that
  // cannot be written is left as it was; the record is updated anyway.
  void Update(const std::function<void(Status&)>& change);
  // A copy of the current record.
  Status Get() const;

 private:
  std::string path_;
  mutable std::mutex mu_;
  Status cur_;
  Clock now_;
};

}  // namespace durev::status
