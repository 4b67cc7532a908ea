#pragma once
// An engine without a server, for the pool and handle rules: connections
// count themselves, queries return n integer rows, and a test can hold
// queries until it lets them go (or until they are cancelled).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/engine.h"

namespace durev::sql::testing {

struct FakeWorld {
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0;                   // connections made
  int live = 0;                       // connections not yet closed
  int running = 0;                    // queries inside query()
  int cancels = 0;                    // cancel() calls
  bool hold = false;                  // queries wait while this is set ...
  int ignoreCancels = 0;              // ... and the first n cancels do not free them
  std::vector<ConnectTarget> opened;  // Engine::open calls
  std::vector<std::string> statements;
  int64_t failAt = 0;    // reading this row (counted from 1) fails
  int64_t rowsRead = 0;  // rows the results handed out, and the failed read

  template <class P>
  bool waitFor(P pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), pred);
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
};

class FakeRows final : public Rows {
 public:
  FakeRows(std::shared_ptr<FakeWorld> w, int64_t n) : w_(std::move(w)), n_(n) {}
  Result<std::vector<ColumnDesc>> columns() override {
    ColumnDesc c;
    c.name = "N";
    c.typeName = "BIGINT";
    return std::vector<ColumnDesc>{c};
  }
  Result<bool> next(std::vector<NativeValue>& out) override {
    if (i_ >= n_) return false;
    {
      std::lock_guard lk(w_->mu);
      ++w_->rowsRead;
      if (i_ + 1 == w_->failAt) return Error::New("conexão perdida");
    }
    out.assign(1, NativeValue(++i_));
    return true;
  }
  Error close() override { return {}; }

 private:
  std::shared_ptr<FakeWorld> w_;
  int64_t n_;
  int64_t i_ = 0;
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
  ~FakeConn() override {
    std::lock_guard lk(w_->mu);
    --w_->live;
    w_->cv.notify_all();
  }
  Error begin(bool) override { return {}; }
  Error exec(std::string_view sql) override {
    std::lock_guard lk(w_->mu);
    w_->statements.emplace_back(sql);
    return {};
  }
  Result<std::unique_ptr<Rows>> query(std::string_view sql, const std::vector<ParamValue>&) override {
    std::unique_lock lk(w_->mu);
    w_->statements.emplace_back(sql);
    ++w_->running;
    w_->cv.notify_all();
    w_->cv.wait(lk, [&] { return !w_->hold || freed_; });
    --w_->running;
    w_->cv.notify_all();
    if (freed_) return Error::New("operação cancelada");
    int64_t n = 0;
    for (char c : sql) {
      if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
    }
    return std::unique_ptr<Rows>(new FakeRows(w_, n));
  }
  Error rollback() override { return {}; }
  void cancel() override {
    std::lock_guard lk(w_->mu);
    ++w_->cancels;
    ++cancelled_;
    if (cancelled_ > w_->ignoreCancels) freed_ = true;
    w_->cv.notify_all();
  }
  bool usable() const override { return cancelled_ == 0; }

 private:
  std::shared_ptr<FakeWorld> w_;
  int cancelled_ = 0;
  bool freed_ = false;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override {
    if (ctx.done()) return ctx.err();
    std::lock_guard lk(w_->mu);
    ++w_->connects;
    ++w_->live;
    w_->cv.notify_all();
    return std::unique_ptr<Conn>(new FakeConn(w_));
  }

 private:
  std::shared_ptr<FakeWorld> w_;
};

class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
  Result<std::shared_ptr<Connector>> open(const ConnectTarget& t) override {
    std::lock_guard lk(w_->mu);
    w_->opened.push_back(t);
    return std::shared_ptr<Connector>(std::make_shared<FakeConnector>(w_));
  }

 private:
  std::shared_ptr<FakeWorld> w_;
};

}  // namespace durev::sql::testing
