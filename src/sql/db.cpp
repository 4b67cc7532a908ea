/*
 * Pools client connections for one target and runs transactions on them that are only ever rolled
 * back. DB::State keeps the counts, the idle deque and the settings under one mutex: acquire hands
 * out an idle connection, reserves a slot for a new connect or waits on the condition variable,
 * and release keeps a returned connection or closes it. Tx::Impl ties its borrowed connection to
 * the request's context through a shared CancelToken, which cancels the connection when the
 * context ends and once more after the grace period, through the clock. ResultRows reports its
 * failures through the transaction's Impl, so a failure after a cancel reads as the context's end.
 */
#include "sql/db.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace durev::sql {

const Error ErrDBClosed = Error::New("banco fechado");

namespace {

// Null once the clock is destroyed; callers then set no timer, and now() falls back to the steady
// clock.
std::shared_ptr<Clock> lockClock(const std::weak_ptr<Clock>& w) { return w.lock(); }

// Shared by a transaction, the context's done-callback and the timer that
// cancels a second time when the first cancel was not enough.
struct CancelToken : std::enable_shared_from_this<CancelToken> {
  // Guards conn and fired, which the context's callback and the grace timer touch from other
  // threads.
  std::mutex mu;
  Conn* conn = nullptr;  // null once the transaction gave the connection back
  bool fired = false;
  // Read without the mutex by the transaction's calls; set together with fired, so a cancelled
  // token has always fired.
  std::atomic<bool> cancelled{false};
  std::weak_ptr<Clock> clock;
  // Copied from the pool's settings when the transaction begins.
  Duration grace{0};

  // Cancels at most once per token and never after release. With a grace of 1 s, the connection is
  // cancelled when the context ends and again 1 s later if the transaction still holds it; the
  // timer holds the token through shared_from_this, so it stays valid even if the transaction is
  // gone.
  void fire() {
    std::lock_guard lk(mu);
    if (!conn || fired) return;
    fired = true;
    cancelled.store(true);
    conn->cancel();
    if (auto c = lockClock(clock)) {
      c->after(grace, [self = shared_from_this()] {
        std::lock_guard lk2(self->mu);
        if (self->conn) self->conn->cancel();
      });
    }
  }

  // After this, neither fire nor a pending grace timer touches the connection, which the pool may
  // then close.
  void release() {
    std::lock_guard lk(mu);
    conn = nullptr;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The pool

struct DB::State : std::enable_shared_from_this<DB::State> {
  struct Idle {
    std::unique_ptr<Conn> conn;
    // When the connection went idle; expiry is measured from here.
    Clock::TimePoint since;
  };

  std::shared_ptr<Connector> connector;
  std::weak_ptr<Clock> clock;

  mutable std::mutex mu;
  std::condition_variable cv;
  PoolSettings settings;
  // Counts connections being opened as well: a slot is reserved before the connect starts.
  int open = 0;
  int waiting = 0;
  int64_t opened = 0;
  bool closed = false;
  std::deque<Idle> idle;  // the most recently used at the back
  // At most one sweep timer is armed at a time.
  bool sweepPending = false;

  Clock::TimePoint now() const {
    if (auto c = lockClock(clock)) return c->now();
    return std::chrono::steady_clock::now();
  }

  bool expired(const Idle& i, Clock::TimePoint t) const {
    // A zero or negative maxIdleTime turns expiry off. With maxIdleTime 30 s, a connection idle
    // since t expires at exactly t+30 s, because the test is >=.
    return settings.maxIdleTime > Duration::zero() && t - i.since >= settings.maxIdleTime;
  }

  // Moves every idle connection past its idle time into out.
  void expireLocked(std::vector<std::unique_ptr<Conn>>& out) {
    // Each connection removed gives back its slot in open; the caller closes them after dropping
    // the lock.
    if (settings.maxIdleTime <= Duration::zero() || idle.empty()) return;
    const auto t = now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(*it, t)) {
        out.push_back(std::move(it->conn));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }

  // Arms one timer for when the oldest idle connection reaches maxIdleTime: with 60 s allowed and
  // the oldest idle for 45 s, the wait is 15 s; one already past its time gives a wait of 0. The
  // timer holds only a weak pointer, so it never keeps the pool alive.
  void scheduleSweepLocked() {
    if (sweepPending || idle.empty() || settings.maxIdleTime <= Duration::zero()) return;
    auto c = lockClock(clock);
    if (!c) return;
    Clock::TimePoint oldest = idle.front().since;
    for (const auto& i : idle) oldest = std::min(oldest, i.since);
    Duration wait = settings.maxIdleTime - std::chrono::duration_cast<Duration>(now() - oldest);
    if (wait < Duration::zero()) wait = Duration::zero();
    sweepPending = true;
    c->after(wait, [w = weak_from_this()] {
      if (auto s = w.lock()) s->sweep();
    });
  }

  // Clears the pending flag first, so re-arming for the next oldest connection can happen; waiters
  // are woken because expired connections freed slots.
  void sweep() {
    std::vector<std::unique_ptr<Conn>> toClose;
    {
      std::lock_guard lk(mu);
      sweepPending = false;
      expireLocked(toClose);
      scheduleSweepLocked();
      if (!toClose.empty()) cv.notify_all();
    }
    toClose.clear();  // closed outside the lock
  }

  // Each pass checks, in this order, closed, the context's end, expiry, an idle connection (the
  // most recently used), then a free slot, and only then waits. It leaves the loop with an error,
  // a connection, or a reserved slot, which is filled by connecting outside the lock.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
    std::vector<std::unique_ptr<Conn>> toClose;
    std::unique_ptr<Conn> got;
    Error err;
    Subscription sub;
    bool subscribed = false;
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) {
        err = ErrDBClosed;
        break;
      }
      if (ctx.done()) {
        err = Wrap("aguardando conexão livre: %w", ctx.err());
        break;
      }
      expireLocked(toClose);
      if (!idle.empty()) {
        got = std::move(idle.back().conn);
        idle.pop_back();
        break;
      }
      // A maxOpen of zero or less means no limit.
      if (settings.maxOpen <= 0 || open < settings.maxOpen) {
        ++open;
        ++opened;
        break;
      }
      // Subscribed once; the loop then runs again under the lock, so a context that ended while
      // unlocked is seen by the done() check.
      if (!subscribed) {
        subscribed = true;
        // Registered without the lock: an ended context runs the callback
        // at once, on this thread, and it takes the lock.
        lk.unlock();
        sub = ctx.onDone([this] {
          std::lock_guard g(mu);
          cv.notify_all();
        });
        lk.lock();
        continue;
      }
      ++waiting;
      // Woken by a release, a close, a setting change, a sweep or the context's end.
      cv.wait(lk);
      --waiting;
    }
    if (!toClose.empty()) cv.notify_all();
    lk.unlock();
    // Dropped outside the lock, because the callback takes the mutex.
    sub.reset();
    toClose.clear();
    if (err) return err;
    if (got) return got;

    // Done without the lock, since connecting can be slow.
    auto r = connector->connect(ctx);
    if (!r) {
      std::lock_guard g(mu);
      // Gives back the slot reserved for this connect and lets a waiter use it.
      --open;
      cv.notify_all();
      return r.error();
    }
    std::unique_ptr<Conn> c = std::move(*r);
    {
      std::lock_guard g(mu);
      // If the pool closed during the connect, the new connection is dropped and its slot freed.
      if (!closed) return c;
      --open;
      cv.notify_all();
    }
    c.reset();
    return ErrDBClosed;
  }

  // Keeps the connection only if it is reusable, the pool is open and fewer than maxIdle are idle;
  // a maxIdle of 0 keeps none. Otherwise the slot is freed. In both cases a waiter is woken.
  void release(std::unique_ptr<Conn> c, bool reusable) {
    {
      std::lock_guard lk(mu);
      int maxIdle = settings.maxIdle;
      if (reusable && !closed && maxIdle > 0 && static_cast<int>(idle.size()) < maxIdle) {
        idle.push_back(Idle{std::move(c), now()});
        scheduleSweepLocked();
      } else {
        --open;
      }
      cv.notify_all();
    }
    c.reset();  // a connection not kept is closed outside the lock
  }

  // Only idle connections are closed here; borrowed ones are closed on release, since closed is
  // then set.
  void close() {
    std::vector<std::unique_ptr<Conn>> toClose;
    {
      std::lock_guard lk(mu);
      closed = true;
      for (auto& i : idle) toClose.push_back(std::move(i.conn));
      open -= static_cast<int>(idle.size());
      idle.clear();
      cv.notify_all();
    }
    toClose.clear();
  }
};

DB::DB(std::shared_ptr<Connector> connector, std::weak_ptr<Clock> clock) : s_(std::make_shared<State>()) {
  s_->connector = std::move(connector);
  s_->clock = std::move(clock);
}

// Borrowed transactions hold the State themselves, so they can still release after the handle is
// gone.
DB::~DB() { Close(); }

void DB::SetMaxOpenConns(int n) {
  std::lock_guard lk(s_->mu);
  s_->settings.maxOpen = n;
  // A raised limit lets waiters open connections at once.
  s_->cv.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lk(s_->mu);
    s_->settings.maxIdle = n;
    // Drops the oldest idle connections first; a negative n counts as 0. They are closed when
    // toClose goes out of scope, after the lock.
    while (static_cast<int>(s_->idle.size()) > std::max(n, 0)) {
      toClose.push_back(std::move(s_->idle.front().conn));
      s_->idle.pop_front();
      --s_->open;
    }
    s_->cv.notify_all();
  }
}

void DB::SetConnMaxIdleTime(Duration d) {
  std::lock_guard lk(s_->mu);
  s_->settings.maxIdleTime = d;
  // Arms a sweep when none is pending and connections are idle.
  s_->scheduleSweepLocked();
}

void DB::SetCancelGrace(Duration d) {
  std::lock_guard lk(s_->mu);
  // Affects only transactions begun afterwards, since the token copies it at BeginTx.
  s_->settings.cancelGrace = d;
}

void DB::Close() { s_->close(); }

DB::Stats DB::stats() const {
  std::lock_guard lk(s_->mu);
  Stats st;
  st.open = s_->open;
  st.idle = static_cast<int>(s_->idle.size());
  st.waiting = s_->waiting;
  st.opened = s_->opened;
  st.closed = s_->closed;
  return st;
}

// ---------------------------------------------------------------------------
// Transactions

struct Tx::Impl {
  // Shared, so the pool outlives the handle while this transaction exists.
  std::shared_ptr<DB::State> db;
  std::unique_ptr<Conn> conn;
  Context ctx;
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  Subscription sub;
  bool done = false;

  Impl(std::shared_ptr<DB::State> d, std::unique_ptr<Conn> c, const Context& cx)
      : db(std::move(d)), conn(std::move(c)), ctx(cx) {}

  // Relaxed: the flag orders no other data.
  bool cancelled() const { return token->cancelled.load(std::memory_order_relaxed); }

  // A failure after the context ended is reported as the context's end, so
  // it reads as a cancel or a time-out whatever the client said.
  Error failure(const Error& e) const {
    // If the context ended with a time-out and the client said "x", the result has the text "x"
    // with the time-out as its cause; with no client error it takes the cause's own text. A
    // cancelled token with no context error reports ErrCanceled.
    if (!cancelled() && !ctx.done()) return e;
    Error cause = ctx.err() ? ctx.err() : ErrCanceled;
    return WrapAs(e ? e.text() : cause.text(), cause);
  }

  // Runs once; later calls return no error.
  Error end() {
    if (done) return {};
    done = true;
    Error err;
    // Skipped after a cancel; the connection is then closed anyway, because fired is set.
    if (!cancelled()) err = conn->rollback();
    // The subscription is dropped before the token is released, so no cancel can start afterwards
    // and none can reach the connection once it is back in the pool.
    sub.reset();  // after this no cancel can start
    token->release();
    // A failed rollback, a cancel or a connection that reports itself unusable makes the pool
    // close it.
    bool reusable = !err && !token->fired && conn->usable();
    db->release(std::move(conn), reusable);
    return err ? failure(err) : Error();
  }
};

Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tx::~Tx() {
  if (impl_) (void)impl_->end();
}

Error Tx::Exec(std::string_view sql) {
  if (impl_->done) return Error::New("transação encerrada");
  if (impl_->cancelled()) return impl_->failure({});
  if (auto err = impl_->conn->exec(sql)) return impl_->failure(err);
  return {};
}

Result<std::unique_ptr<ResultRows>> Tx::Query(std::string_view sql, const std::vector<ParamValue>& params) {
  if (impl_->done) return Error::New("transação encerrada");
  if (impl_->cancelled()) return impl_->failure({});
  auto r = impl_->conn->query(sql, params);
  if (!r) return impl_->failure(r.error());
  // The rows keep a raw pointer to this Impl.
  return std::make_unique<ResultRows>(impl_.get(), std::move(*r));
}

Error Tx::Rollback() { return impl_->end(); }

Result<std::unique_ptr<Tx>> DB::BeginTx(const Context& ctx, bool readOnly) {
  auto c = s_->acquire(ctx);
  if (!c) return c.error();
  auto impl = std::make_unique<Tx::Impl>(s_, std::move(*c), ctx);
  {
    std::lock_guard lk(s_->mu);
    // Read under the mutex, since SetCancelGrace may run concurrently.
    impl->token->grace = s_->settings.cancelGrace;
  }
  impl->token->clock = s_->clock;
  // Set before subscribing, so a context already ended has a connection to cancel.
  impl->token->conn = impl->conn.get();
  impl->sub = ctx.onDone([t = impl->token] { t->fire(); });
  // An already ended context runs the callback during onDone, so the token has fired and the
  // transaction ends at once.
  if (impl->cancelled()) {
    Error err = impl->failure({});
    (void)impl->end();
    return err;
  }
  // No transaction to roll back, so end() is not used; the connection is closed rather than kept.
  if (auto err = impl->conn->begin(readOnly)) {
    Error f = impl->failure(err);
    impl->done = true;
    impl->sub.reset();
    impl->token->release();
    s_->release(std::move(impl->conn), false);
    return f;
  }
  return std::make_unique<Tx>(std::move(impl));
}

// ---------------------------------------------------------------------------
// Results

ResultRows::ResultRows(Tx::Impl* tx, std::unique_ptr<Rows> rows) : tx_(tx), rows_(std::move(rows)) {}

ResultRows::~ResultRows() { (void)Close(); }

Result<std::vector<ColumnDesc>> ResultRows::Columns() {
  auto r = rows_->columns();
  if (!r) return tx_->failure(r.error());
  return r;
}

bool ResultRows::Next(std::vector<NativeValue>& out) {
  // After an error or a close, every later call returns false.
  if (closed_ || err_) return false;
  // Checked before reading, so a cancel seen between rows stops without calling the client.
  if (tx_->cancelled()) {
    err_ = tx_->failure({});
    return false;
  }
  auto r = rows_->next(out);
  if (!r) {
    err_ = tx_->failure(r.error());
    return false;
  }
  return *r;
}

Error ResultRows::Close() {
  // The destructor calls it too; only the first call closes the client's result.
  if (closed_) return {};
  closed_ = true;
  Error err = rows_->close();
  rows_.reset();
  return err ? tx_->failure(err) : Error();
}

}  // namespace durev::sql
