#pragma once

// The database handle: a small pool of client connections for one target,
// opened on demand through an engine's connector. A query borrows one
// connection for one transaction; the request's context bounds the wait for
// a connection, the connect and every call, and cancels a running statement
// when it ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "sql/clock.h"
#include "sql/engine.h"
#include "sql/value.h"

namespace durev::sql {

// "banco fechado": a handle used after Close.
extern const Error ErrDBClosed;

struct PoolSettings {
  int maxOpen = 0;                                 // 0: no limit
  int maxIdle = 2;                                 // idle connections kept
  Duration maxIdleTime{0};                         // 0: idle connections stay
  Duration cancelGrace = std::chrono::seconds(1);  // before a second, harder cancel
};

class Tx;
class ResultRows;

class DB {
 public:
  // The clock is not owned: its owner outlives every use of it (timers of a
  // destroyed clock are simply not set).
  DB(std::shared_ptr<Connector> connector, std::weak_ptr<Clock> clock);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxIdleTime(Duration d);
  void SetCancelGrace(Duration d);

  // Borrows a connection (an idle one, a new one while fewer than the
  // maximum are open, or the next one released, waiting until ctx ends) and
  // begins a transaction on it. The transaction lives under ctx: when ctx
  // ends, whatever runs on it is cancelled.
  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx, bool readOnly);

  // Closes the idle connections now and every borrowed one when it comes
  // back; waiting and later calls fail with ErrDBClosed.
  void Close();

  struct Stats {
    int open = 0;  // connected or connecting
    int idle = 0;
    int waiting = 0;     // calls waiting for a connection
    int64_t opened = 0;  // connections ever opened
    bool closed = false;
  };
  Stats stats() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// One transaction on a borrowed connection. Never committed: it is rolled
// back by Rollback or when destroyed, and the connection goes back to the
// pool (or is closed when it cannot be trusted any more).
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Error Exec(std::string_view sql);
  // The result must be closed (or destroyed) before the transaction ends.
  Result<std::unique_ptr<ResultRows>> Query(std::string_view sql, const std::vector<ParamValue>& params);
  Error Rollback();

  struct Impl;
  explicit Tx(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  friend class ResultRows;
};

class ResultRows {
 public:
  ~ResultRows();
  ResultRows(const ResultRows&) = delete;
  ResultRows& operator=(const ResultRows&) = delete;

  Result<std::vector<ColumnDesc>> Columns();
  // False at the end of the result or on an error (then Err() tells).
  bool Next(std::vector<NativeValue>& out);
  Error Err() const { return err_; }
  Error Close();

  ResultRows(Tx::Impl* tx, std::unique_ptr<Rows> rows);

 private:
  Tx::Impl* tx_;
  std::unique_ptr<Rows> rows_;
  Error err_;
  bool closed_ = false;
};

}  // namespace durev::sql
