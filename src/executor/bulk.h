#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "contract/contract.h"
#include "executor/bulk_decode.h"
#include "executor/http.h"

namespace durev::executor {

// Limits of the bulk pager; the run command uses defaultBulkLimits().
struct bulkLimits {                                // NOLINT(readability-identifier-naming): the design's name
  std::chrono::milliseconds timeout{360000};       // one whole background load
  int64_t maxBytes = 125829120;                    // largest upstream body decoded (120 MiB)
  int64_t errBodyMax = 1048576;                    // kept of a non-2xx body (1 MiB)
  std::chrono::milliseconds idle{30 * 60 * 1000};  // unused entry dropped after
  std::chrono::milliseconds afterLast{120000};     // after the last page, unused entry dropped after
  std::chrono::milliseconds sweepEvery{60000};     // period of the janitor
  int maxEntries = 2;                              // entries held at once
  int64_t maxPage = 6291456;                       // largest page, as a JSON string (6 MiB)
  std::chrono::milliseconds waitMargin{3000};      // answer the placeholder this long before the deadline
};
inline bulkLimits defaultBulkLimits() { return {}; }

// Largest page a call may ask for.
inline constexpr int64_t kBulkMaxLimit = 10000;

// Loads a very large JSON list from an internal API once, in the background,
// and serves it page by page to repeated calls of the same request.
class Bulk {
 public:
  using Clock = std::function<Context::Clock::time_point()>;

  // Use newBulk.
  Bulk(const Context& base, std::shared_ptr<const HTTP> http, Clock now, bulkLimits lim);
  // Stops the janitor and every load, and waits for them.
  ~Bulk();
  Bulk(const Bulk&) = delete;
  Bulk& operator=(const Bulk&) = delete;

  // Exactly one of result and error; the error is always an executor Error.
  Result<contract::HTTPResult> Do(const Context& ctx, const contract::HTTPCall* call);

  // Drops every entry, stopping unfinished loads, and waits for those loads.
  void DropAll(const std::string& reason);

  // Entries held (loading or loaded).
  size_t entryCount() const;
  // Loads whose task has not returned.
  int loadsRunning() const { return loads_.running(); }

 private:
  struct bulkEntry;
  using EntryPtr = std::shared_ptr<bulkEntry>;

  // NOLINTNEXTLINE(readability-identifier-naming): the design's `do`, a keyword in C++
  Result<contract::HTTPResult> do_(const Context& ctx, const contract::HTTPCall* call);
  Result<EntryPtr> acquire(const Context& ctx, const std::string& key, const Checked& checked,
                           const contract::HTTPCall& call);
  Result<bool> wait(const Context& ctx, const EntryPtr& e);
  Result<contract::HTTPResult> serve(const EntryPtr& e, int64_t offset, int64_t limit);
  void fetch(const Context& loadCtx, const EntryPtr& e, const Checked& checked, const contract::HTTPCall& call);
  durev::Error load(const Context& loadCtx, const EntryPtr& e, const Checked& checked, const contract::HTTPCall& call,
                    int64_t& bytes);
  durev::Error loadError(const Context& loadCtx, const durev::Error& err) const;
  void touch(const EntryPtr& e);
  void drop(const EntryPtr& e, const std::string& reason);
  void dropLocked(const EntryPtr& e, const std::string& reason);
  void sweep();
  void sweepLocked(Context::Clock::time_point now);
  void janitor(const Context& ctx);

  std::shared_ptr<const HTTP> http_;
  logging::Logger log_;
  bulkLimits lim_;
  Clock now_;
  Context base_;
  mutable std::mutex mu_;
  std::map<std::string, EntryPtr> entries_;
  uint64_t seq_ = 0;
  // Declared last: destroyed first, so their tasks end before the rest goes.
  TaskGroup loads_;
  TaskGroup janitor_;
};

std::unique_ptr<Bulk> newBulk(const Context& base, std::shared_ptr<const HTTP> http, Bulk::Clock now, bulkLimits lim);

// The hash that makes every page request of one listing find the same entry.
std::string bulkKey(const std::string& method, const boost::urls::url& url, const contract::HTTPCall& call);

// The placeholder answered while the list loads.
contract::HTTPResult loadingResult(std::chrono::milliseconds elapsed);

// {"itens":[...],"total":T,"offset":O,"proximo":P|null}
std::string encodePage(std::string_view items, size_t total, int64_t offset, std::optional<size_t> next);

// Decodes the list at path from a body given whole (tests, tools).
Result<BulkItems> decodeArray(std::string_view body, std::string_view path);

// The too-large sentinel of a load.
extern const durev::Error ErrBulkTooLarge;

}  // namespace durev::executor
