/*
 * Test helpers for the SQL executor. RecordingSink turns each streaming call into a string in
 * calls so tests can compare the whole sequence, and keeps the columns, rows, frame sizes and end
 * values. execError pulls the executor error out of a result, and DBRuleFor and ListOf build
 * validated allowlists. MapResolver answers lookups from a table the test can change while queries
 * run. FakeClock keeps timers ordered by due time and order of scheduling, and runs them only
 * inside advance(), on the caller's thread.
 */
#pragma once
// Helpers of the SQL executor tests: a recording row sink, allowlists, a
// clock moved by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "allowlist/decision.h"
#include "base/strings.h"
#include "contract/contract.h"
#include "executor/errors.h"
#include "sql/clock.h"
#include "tunnel/executor.h"

namespace durev::sql::testing {

// Records every call in order.
class RecordingSink final : public tunnel::RowSink {
 public:
  std::vector<std::string> calls;  // "columns", "rows:<n>", "end:<count>:<truncated>"
  std::vector<contract::Column> columns;
  std::vector<std::vector<contract::RawJSON>> rows;
  std::vector<size_t> frames;
  int64_t endCount = -1;
  bool endTruncated = false;
  // Each of these is returned by its matching method, so a test can make the run fail at that
  // step; left unset, the methods return them as they are in ordinary runs.
  Error failColumns, failRows, failEnd;

  Error Columns(const std::vector<contract::Column>& cols) override {
    calls.push_back("columns");
    columns = cols;
    return failColumns;
  }
  Error Rows(const std::vector<std::vector<contract::RawJSON>>& r) override {
    calls.push_back("rows:" + std::to_string(r.size()));
    frames.push_back(r.size());
    rows.insert(rows.end(), r.begin(), r.end());
    return failRows;
  }
  Error End(int64_t count, bool truncated) override {
    calls.push_back("end:" + std::to_string(count) + ":" + (truncated ? "true" : "false"));
    endCount = count;
    endTruncated = truncated;
    return failEnd;
  }
};

// The executor error in err (the test fails when there is none).
inline executor::Error execError(const Error& err) {
  // Returns null when err holds no executor error, which the expectation below reports.
  auto* e = As<executor::Error>(err);
  EXPECT_NE(e, nullptr) << err.text();
  // With no error, a blank value is returned, so the caller's field checks fail instead of reading
  // through a null pointer.
  return e ? *e : executor::Error("", "", false);
}

inline allowlist::DBRule DBRuleFor(std::string engine, std::string host, int64_t port,
                                   std::vector<std::string> dbs = {"*"}) {
  allowlist::DBRule r;
  r.Engine = std::move(engine);
  r.Host = std::move(host);
  r.Port = port;
  r.Databases = std::move(dbs);
  return r;
}

inline std::shared_ptr<const allowlist::List> ListOf(std::vector<allowlist::DBRule> rules) {
  auto l = std::make_shared<allowlist::List>();
  l->SQL = std::move(rules);
  // An invalid rule set fails the calling test here but the list is still returned.
  Error err = l->Validate();
  EXPECT_TRUE(err.ok()) << err.text();
  return l;
}

// Answers from a table the test changes; unknown names fail.
class MapResolver final : public allowlist::Resolver {
 public:
  void set(const std::string& name, std::vector<allowlist::IP> ips) {
    std::lock_guard lk(mu_);
    // Names are stored lower-cased and looked up lower-cased, so "DB.Example" and "db.example" get
    // the same answer.
    names_[ToLowerASCII(name)] = std::move(ips);
  }
  Result<std::vector<allowlist::IP>> LookupNetIP(const Context&, std::string_view, std::string_view host) override {
    std::lock_guard lk(mu_);
    auto it = names_.find(ToLowerASCII(host));
    // A name never set fails the lookup, and the executor has to cope with that error.
    if (it == names_.end()) return Error::New("lookup " + std::string(host) + ": no such host");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<allowlist::IP>> names_;
};

// A clock that moves only when advance() is called; due timers run then, on
// the caller's thread.
class FakeClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void after(Duration d, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    // The sequence number separates timers due at the same instant, so they run in the order they
    // were scheduled.
    timers_.emplace(std::make_pair(now_ + d, next_++), std::move(fn));
  }
  void advance(Duration d) {
    std::unique_lock lk(mu_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    // The map is checked again after each callback, so a timer that a callback schedules and that
    // is already due runs in the same advance.
    while (!timers_.empty() && timers_.begin()->first.first <= now_) {
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      // The lock is dropped around the callback because callbacks may call now() or after(), which
      // lock the same non-recursive mutex.
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  size_t pending() const {
    std::lock_guard lk(mu_);
    return timers_.size();
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> timers_;
  uint64_t next_ = 1;
};

}  // namespace durev::sql::testing
