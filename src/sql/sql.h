#pragma once

// The SQL executor: runs the gateway's read-only queries against SQL Server,
// Oracle and Firebird. Each query is admitted by the allowlist in force and
// the SQL guard, runs on a pooled database handle inside a transaction that
// is never committed, and streams its result to a row sink in frames.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allowlist/allowlist.h"
#include "allowlist/decision.h"
#include "base/context.h"
#include "base/error.h"
#include "contract/contract.h"
#include "logging/logging.h"
#include "sql/clock.h"
#include "sql/db.h"
#include "sql/engine.h"
#include "tunnel/executor.h"

namespace durev::sql {

// Limits of one run.
inline constexpr int64_t kDefaultMaxRows = 1000;
inline constexpr int64_t kMaxRowsCap = 5000;
inline constexpr int64_t kDefaultMaxBytes = 5242880;
inline constexpr int64_t kMaxBytesCap = 5242880;
inline constexpr std::chrono::milliseconds kDefaultTimeout{110000};
// Longer time-outs are cut to this (about a century), which the clocks can
// still add to the present.
inline constexpr std::chrono::milliseconds kMaxTimeout{int64_t{100} * 365 * 24 * 3600 * 1000};
inline constexpr int64_t kDefaultRowsPerFrame = 500;
inline constexpr int64_t kDefaultBytesPerFrame = 524288;
inline constexpr int64_t kMaxRowBytes = 524288;

// Pool rules.
inline constexpr std::chrono::minutes kPoolIdle{5};      // unused pools are reaped after this
inline constexpr std::chrono::seconds kRetireDelay{30};  // a replaced pool closes this much later
inline constexpr int kMaxOpenConns = 2;
inline constexpr int kMaxIdleConns = 2;
inline constexpr std::chrono::minutes kConnMaxIdleTime{5};

// Engines by lower-case engine name: firebird, and the ones not built into
// this agent yet, which refuse to open.
std::map<std::string, std::shared_ptr<Engine>> DefaultEngines();

class SQL {
 public:
  SQL();
  ~SQL();  // Close, then pending delayed closes run at once
  SQL(const SQL&) = delete;
  SQL& operator=(const SQL&) = delete;

  // The allowlist in force, asked once per query; every reload is a new object.
  std::function<std::shared_ptr<const allowlist::List>()> Allow;
  std::shared_ptr<allowlist::Resolver> Resolver;
  logging::Logger Log;
  std::string AppName;        // "" means "durev-iziru"
  int64_t RowsPerFrame = 0;   // 0 (or outside 1..500) means 500
  int64_t BytesPerFrame = 0;  // 0 (or outside 1..524288) means 524288

  // Injected for tests; the defaults serve the agent.
  std::shared_ptr<sql::Clock> Clock = NewSystemClock();
  std::map<std::string, std::shared_ptr<Engine>> Engines = DefaultEngines();
  std::chrono::milliseconds ConnectTimeout{15000};
  Duration CancelGrace = std::chrono::seconds(1);

  // Runs one query and streams its result into sink. None means the whole
  // result went out and End was called; otherwise the error carries an
  // executor::Error. req may be null (a request without its sql part).
  Error Query(const Context& ctx, const contract::SQLQuery* req, tunnel::RowSink& sink);

  // Closes every handle. Handles waiting for their delayed close keep it.
  void Close();

  struct QueryResult {
    int64_t rows = 0;
    bool truncated = false;
  };
  Result<QueryResult> query(const Context& ctx, const contract::SQLQuery* req, tunnel::RowSink& sink);

  Result<std::shared_ptr<DB>> pool(const std::string& engine, const contract::SQLQuery& req, int64_t port,
                                   const std::shared_ptr<const allowlist::List>& list,
                                   const allowlist::Decision& decision);
  static std::string ruleKey(const allowlist::Decision& decision, const allowlist::List* list);
  Result<std::shared_ptr<DB>> open(const std::string& engine, const contract::SQLQuery& req, int64_t port,
                                   const std::shared_ptr<const allowlist::List>& list,
                                   const allowlist::Decision& decision);
  Result<QueryResult> stream(const std::string& engine, ResultRows& rows, tunnel::RowSink& sink, int64_t maxRows,
                             int64_t maxBytes);

  // What the pool map holds, for tests and status.
  struct PoolInfo {
    std::string key;
    std::string target;
    Clock::TimePoint lastUsed;
    std::shared_ptr<DB> db;
  };
  std::vector<PoolInfo> pools() const;

 private:
  struct PoolEntry {
    std::shared_ptr<DB> db;
    Clock::TimePoint lastUsed;
    std::string target;
    std::shared_ptr<const allowlist::List> list;  // keeps the rule the key names alive
  };
  // Removes the pools unused for more than kPoolIdle; their handles are
  // returned to be closed once the mutex is released.
  void reapLocked(std::vector<std::shared_ptr<DB>>& closing);

  mutable std::mutex mu_;
  std::optional<std::map<std::string, PoolEntry>> pools_;
};

// Transactions per engine; both never commit.
Result<std::unique_ptr<Tx>> beginReadOnly(const Context& ctx, DB& handle, std::string_view engine, int64_t maxBytes);
Error wrapTx(const Error& err);

// Collects rows into frames for a sink.
class Batcher {
 public:
  Batcher(tunnel::RowSink& sink, int64_t rowsPerFrame, int64_t bytesPerFrame)
      : sink_(sink), rowsPerFrame_(rowsPerFrame), bytesPerFrame_(bytesPerFrame) {}
  Error add(std::vector<contract::RawJSON>&& row, int64_t size);
  Error flush();
  // A row of an earlier frame to encode the next row into, so its buffers
  // serve again; empty when none is kept.
  std::vector<contract::RawJSON> spareRow();

 private:
  void recycle();

  tunnel::RowSink& sink_;
  int64_t rowsPerFrame_;
  int64_t bytesPerFrame_;
  std::vector<std::vector<contract::RawJSON>> pending_;
  int64_t pendingBytes_ = 0;
  // Rows handed to the sink already, kept for their buffers; bounded by
  // spareBytes_ so that one frame of wide values is not held on to.
  struct Spare {
    std::vector<contract::RawJSON> row;
    size_t bytes = 0;  // capacity of its buffers when it was kept
  };
  std::vector<Spare> spare_;
  size_t spareBytes_ = 0;
};

}  // namespace durev::sql
