/*
 * Runs one read-only SQL query for a request and streams its rows to a sink. Query times and logs
 * each call around query. query validates the request, consults the allowlist, checks the
 * statement and parameters, takes a pooled DB handle, and opens a read-only transaction suited to
 * the engine. stream plans the columns, converts and encodes each row, and feeds a Batcher that
 * cuts frames by rows and bytes, while ReadAhead fetches rows on a second thread. The pool map is
 * guarded by mu_, idle entries are reaped on each lookup, and handles are closed outside the lock.
 */
#include "sql/sql.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "allowlist/allowlist.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "executor/dialer.h"
#include "executor/errors.h"
#include "sql/params.h"
#include "sql/db_errors.h"
#include "sql/values.h"
#include "sqlguard/sqlguard.h"

namespace durev::sql {
namespace {

constexpr std::string_view kDefaultAppName = "durev-iziru";

// Used when the request's port is 0. The final 0 is unreachable from query, which checks
// knownEngine first.
int64_t defaultPort(std::string_view engine) {
  if (engine == "sqlserver") return 1433;
  if (engine == "oracle") return 1521;
  if (engine == "firebird") return 3050;
  return 0;
}

bool knownEngine(std::string_view engine) {
  return engine == "oracle" || engine == "firebird" || engine == "sqlserver";
}

Error unsupportedEngine(std::string_view engine) {
  return executor::newError(executor::kUnsupported, "engine " + Quote(engine) + " não suportada", false);
}

// Used for the password digest and the rule key, so neither kind of secret or detail appears raw
// in a pool key.
std::string hexSha256(std::string_view data) { return HexEncode(Sha256(data)); }

// ScanText into a holder whose buffer serves again: text and exact numbers
// are swapped in (the client refills the buffer it gets back), integers
// written in place.
void scanText(NativeValue& v, ScannedString& out) {
  if (auto* t = std::get_if<Text>(&v)) {
    if (!out) out.emplace();
    out->swap(t->value);
  } else if (auto* n = std::get_if<Numeric>(&v)) {
    if (!out) out.emplace();
    out->swap(n->value);
  } else if (std::holds_alternative<NarrowInt>(v) || std::holds_alternative<int64_t>(v)) {
    // NarrowInt is widened to int64, so one formatting path serves both.
    int64_t i = std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : std::get<NarrowInt>(v).value;
    // Room for the longest int64, "-9223372036854775808", which is 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    if (!out) out.emplace();
    out->assign(buf, r.ptr);
  } else {
    // Every other kind goes through ScanText, which replaces the holder's contents.
    out = ScanText(v);
  }
}

// Rows read ahead on a second thread, so that fetching the next rows from
// the client overlaps encoding these. They are handed over in batches (no
// frame leaves before 500 rows or the end anyway); what waits is bounded by
// rows and by bytes; the reader never reads past `limit` rows, so a result
// cut at the row limit is not read further than the one row that tells it
// was cut.
class ReadAhead {
 public:
  ReadAhead(ResultRows& rows, int64_t limit) : rows_(rows), limit_(limit) {}
  ~ReadAhead() { stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // False when no thread could be started: read the rows directly then.
  bool start() {
    // run captures this, so the thread must not outlive the object; the destructor's stop() joins
    // it.
    return StartThread(thread_, [this] { run(); }).ok();
  }

  // The next row, swapped into out; false at the end of what was read.
  bool next(std::vector<NativeValue>& out) {
    // Rows of the current batch are served without taking the lock.
    if (cur_ < batch_.rows.size()) {
      out.swap(batch_.rows[cur_++]);
      return true;
    }
    std::unique_lock lk(mu_);
    // The used batch goes to free_ so that run can refill its row vectors. It is empty only before
    // the first batch.
    if (!batch_.rows.empty()) free_.push_back(std::move(batch_));
    batch_ = Batch{};
    cur_ = 0;
    cv_.notify_all();
    // Waits for a queued batch or for run to finish; done_ with nothing queued means the end.
    cv_.wait(lk, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return false;
    batch_ = std::move(ready_.front());
    ready_.pop_front();
    // Releasing the bytes as the batch is taken lets run queue more.
    readyBytes_ -= batch_.bytes;
    cv_.notify_all();
    // run never queues an empty batch (it pushes only when n > 0), so index 0 exists.
    out.swap(batch_.rows[cur_++]);
    return true;
  }

  // Asks the reader to stop and waits for it (a fetch under way ends first).
  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // The signal is stop_, not the jthread's own stop token. Joining here waits out any rows_.Next
    // already under way.
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kBatchRows = 64;
  static constexpr size_t kMaxBatches = 4;
  // The byte check runs before a batch is added, so one batch larger than 1 MiB still gets queued.
  static constexpr size_t kMaxBytes = 1 << 20;

  struct Batch {
    std::vector<std::vector<NativeValue>> rows;
    size_t bytes = 0;
  };

  // An estimate of a row's size: the variant size of each value plus the payload length of text,
  // bytes, numeric and other values.
  static size_t sizeOf(const std::vector<NativeValue>& row) {
    size_t n = 0;
    for (const auto& v : row) {
      n += sizeof v;
      if (const auto* t = std::get_if<Text>(&v)) n += t->value.size();
      if (const auto* b = std::get_if<Bytes>(&v)) n += b->value.size();
      if (const auto* x = std::get_if<Numeric>(&v)) n += x->value.size();
      if (const auto* o = std::get_if<Other>(&v)) n += o->value.size();
    }
    return n;
  }

  void run() {
    int64_t read = 0;
    Batch b;
    bool more = true;
    while (more) {
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
        // Takes back a handed-out batch whose row vectors still hold their buffers.
        if (!free_.empty() && b.rows.empty()) {
          b = std::move(free_.back());
          free_.pop_back();
        }
      }
      // Buffers of rows handed out earlier serve again.
      size_t n = 0;
      b.bytes = 0;
      while (n < kBatchRows) {
        // read counts across batches, so limit_ bounds the total. stop_ is checked for each row,
        // so stop() is seen between fetches.
        if (read >= limit_ || stopRequested()) {
          more = false;
          break;
        }
        // The batch grows only past the rows it already has, so reused row vectors are refilled in
        // place.
        if (b.rows.size() <= n) b.rows.emplace_back();
        if (!rows_.Next(b.rows[n])) {
          more = false;
          break;
        }
        ++read;
        b.bytes += sizeOf(b.rows[n]);
        ++n;
      }
      // Drops any slots of a reused batch beyond the rows just read.
      b.rows.resize(n);
      std::unique_lock lk(mu_);
      if (n > 0) {
        // Back-pressure: waits while 4 batches or 1 MiB are queued. A stop releases the wait, and
        // the batch is then dropped.
        cv_.wait(lk, [&] { return stop_ || (ready_.size() < kMaxBatches && readyBytes_ < kMaxBytes); });
        if (stop_) break;
        readyBytes_ += b.bytes;
        ready_.push_back(std::move(b));
        b = Batch{};
        cv_.notify_all();
      }
    }
    // done_ is set on every way out of the loop, so next never waits forever.
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  bool stopRequested() {
    std::lock_guard lk(mu_);
    return stop_;
  }

  ResultRows& rows_;
  const int64_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> ready_;
  std::vector<Batch> free_;
  size_t readyBytes_ = 0;
  bool stop_ = false;
  bool done_ = false;
  Batch batch_;  // the one being handed out, and where
  size_t cur_ = 0;
  std::jthread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Pools

SQL::SQL() = default;

SQL::~SQL() {
  Close();
  Clock.reset();  // pending delayed closes run now, unless a test still holds the clock
}

// Hashes the list's address, the matched rule as JSON (or "null"), and the sorted pinned
// addresses, separated by NUL bytes. A reloaded list or a change in pinning therefore yields a new
// key. The buffer holds a "0x"-prefixed hex pointer and the terminator.
std::string SQL::ruleKey(const allowlist::Decision& decision, const allowlist::List* list) {
  char addr[2 + 2 * sizeof(void*) + 1];
  std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(list));
  std::string text = addr;
  text.push_back('\0');
  text += decision.DB ? allowlist::ToJSON(*decision.DB) : std::string("null");
  text.push_back('\0');
  std::vector<std::string> pinned;
  pinned.reserve(decision.Pinned.size());
  for (const auto& ip : decision.Pinned) pinned.push_back(ip.String());
  // Sorting makes the key independent of the order of decision.Pinned.
  std::sort(pinned.begin(), pinned.end());
  text += Join(pinned, ",");
  return hexSha256(text);
}

// The caller holds mu_. Entries idle longer than kPoolIdle are moved into closing, so their Close
// runs after the lock is released.
void SQL::reapLocked(std::vector<std::shared_ptr<DB>>& closing) {
  const auto now = Clock->now();
  for (auto it = pools_->begin(); it != pools_->end();) {
    if (now - it->second.lastUsed > kPoolIdle) {
      closing.push_back(std::move(it->second.db));
      it = pools_->erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::shared_ptr<DB>> SQL::pool(const std::string& engine, const contract::SQLQuery& req, int64_t port,
                                      const std::shared_ptr<const allowlist::List>& list,
                                      const allowlist::Decision& decision) {
  const std::string digest = hexSha256(req.password);
  std::string target = engine;
  // The host is lower-cased, so "DB1" and "db1" share a pool. NUL separators keep database "ab"
  // with user "c" distinct from "a" with "bc".
  for (const std::string& part : {ToLowerASCII(req.host), std::to_string(port), req.database, req.username, digest}) {
    target.push_back('\0');
    target += part;
  }
  // target names the login, and key adds the rule, so the same login under another rule gets its
  // own handle.
  const std::string key = target + std::string(1, '\0') + ruleKey(decision, list.get());

  std::vector<std::shared_ptr<DB>> closing;  // closed after the mutex is released
  std::shared_ptr<DB> handle;
  Error err;
  {
    std::lock_guard lk(mu_);
    if (!pools_) pools_.emplace();
    // Reaping first means an expired entry for this very key is replaced rather than reused.
    reapLocked(closing);
    if (auto it = pools_->find(key); it != pools_->end()) {
      it->second.lastUsed = Clock->now();
      handle = it->second.db;
    } else {
      // open runs while mu_ is held, so pools are created one at a time.
      auto opened = open(engine, req, port, list, decision);
      if (!opened) {
        err = opened.error();
      } else {
        handle = *opened;
        handle->SetMaxOpenConns(kMaxOpenConns);
        handle->SetMaxIdleConns(kMaxIdleConns);
        handle->SetConnMaxIdleTime(kConnMaxIdleTime);
        handle->SetCancelGrace(CancelGrace);
        // Any other entry for the same target under a different rule key is retired, leaving one
        // live handle per login.
        for (auto jt = pools_->begin(); jt != pools_->end();) {
          if (jt->second.target == target) {
            // Retired: queries still running on it finish first.
            std::shared_ptr<DB> old = std::move(jt->second.db);
            Clock->after(kRetireDelay, [old] { old->Close(); });
            jt = pools_->erase(jt);
          } else {
            ++jt;
          }
        }
        // The entry keeps the list alive as long as the handle is pooled.
        pools_->emplace(key, PoolEntry{handle, Clock->now(), target, list});
      }
    }
  }
  // Handles are closed only after the lock is released, so a slow close does not block other
  // lookups.
  for (auto& db : closing) db->Close();
  closing.clear();
  if (err) return err;
  return handle;
}

Result<std::shared_ptr<DB>> SQL::open(const std::string& engine, const contract::SQLQuery& req, int64_t port,
                                      const std::shared_ptr<const allowlist::List>& list,
                                      const allowlist::Decision& decision) {
  auto it = Engines.find(engine);
  if (it == Engines.end() || !it->second) return unsupportedEngine(engine);
  ConnectTarget t;
  t.engine = engine;
  t.host = req.host;
  t.port = port;
  t.database = req.database;
  t.username = req.username;
  t.password = req.password;
  t.appName = AppName.empty() ? std::string(kDefaultAppName) : AppName;
  if (decision.DB) t.rule = *decision.DB;
  t.decision = decision;
  t.list = list;
  t.resolver = Resolver;
  t.connectTimeout = ConnectTimeout;
  auto connector = it->second->open(t);
  if (!connector) return connector.error();
  return std::make_shared<DB>(std::move(*connector), std::weak_ptr<sql::Clock>(Clock));
}

void SQL::Close() {
  std::vector<std::shared_ptr<DB>> closing;
  {
    std::lock_guard lk(mu_);
    if (pools_) {
      for (auto& [key, p] : *pools_) closing.push_back(std::move(p.db));
      pools_->clear();
    }
  }
  for (auto& db : closing) db->Close();
}

std::vector<SQL::PoolInfo> SQL::pools() const {
  std::lock_guard lk(mu_);
  std::vector<PoolInfo> out;
  if (!pools_) return out;
  for (const auto& [key, p] : *pools_) out.push_back(PoolInfo{key, p.target, p.lastUsed, p.db});
  return out;
}

// ---------------------------------------------------------------------------
// One run

Error wrapTx(const Error& err) { return Wrap("transação: %w", err); }

// Oracle runs SET TRANSACTION READ ONLY after beginning. Firebird passes true to BeginTx and runs
// no statement. Every other engine, in practice sqlserver, gets a plain transaction plus a
// TEXTSIZE limit.
Result<std::unique_ptr<Tx>> beginReadOnly(const Context& ctx, DB& handle, std::string_view engine, int64_t maxBytes) {
  if (engine == "oracle") {
    auto tx = handle.BeginTx(ctx, false);
    if (!tx) return wrapTx(tx.error());
    if (auto err = (*tx)->Exec("SET TRANSACTION READ ONLY")) {
      (void)(*tx)->Rollback();  // the statement's failure is what the caller needs
      return Wrap("transação só leitura: %w", err);
    }
    return tx;
  }
  if (engine == "firebird") {
    auto tx = handle.BeginTx(ctx, true);
    if (!tx) return wrapTx(tx.error());
    return tx;
  }
  // sqlserver: read committed, and every large value capped by the server.
  auto tx = handle.BeginTx(ctx, false);
  if (!tx) return wrapTx(tx.error());
  // TEXTSIZE caps each large value the server sends. With maxBytes 1000, the cap is 2002.
  if (auto err = (*tx)->Exec("SET TEXTSIZE " + std::to_string(2 * maxBytes + 2))) {
    (void)(*tx)->Rollback();  // the statement's failure is what the caller needs
    return Wrap("limite de tamanho por valor: %w", err);
  }
  return tx;
}

Error Batcher::add(std::vector<contract::RawJSON>&& row, int64_t size) {
  // Flushes before adding when the frame is full by row count or would pass the byte limit. The
  // first row of a frame is always taken, so a row larger than bytesPerFrame forms a frame of its
  // own. Example: with bytesPerFrame 1000, 900 bytes pending and a 200-byte row, the frame is
  // flushed and the row starts a new one.
  if (!pending_.empty() &&
      (static_cast<int64_t>(pending_.size()) >= rowsPerFrame_ || pendingBytes_ + size > bytesPerFrame_)) {
    if (auto err = flush()) return err;
  }
  pending_.push_back(std::move(row));
  pendingBytes_ += size;
  return {};
}

Error Batcher::flush() {
  if (pending_.empty()) return {};
  // The sink's error is returned, but recycling and clearing still happen, so nothing stays
  // pending after any flush.
  Error err = sink_.Rows(pending_);
  recycle();
  pending_.clear();
  pendingBytes_ = 0;
  return err;
}

void Batcher::recycle() {
  // Buffers kept are at most about two frames' worth, whatever the values.
  const auto limit = static_cast<size_t>(2 * bytesPerFrame_);
  for (auto& row : pending_) {
    size_t bytes = 0;
    for (const auto& v : row) bytes += v.capacity();
    // Stops at the first row that would pass the limit; that row and all later ones are freed by
    // pending_.clear().
    if (spareBytes_ + bytes > limit) break;
    spareBytes_ += bytes;
    spare_.push_back(Spare{std::move(row), bytes});
  }
}

std::vector<contract::RawJSON> Batcher::spareRow() {
  // Returns an empty row when there is no spare, so the encoder allocates afresh.
  if (spare_.empty()) return {};
  Spare s = std::move(spare_.back());
  spare_.pop_back();
  spareBytes_ -= s.bytes;
  return std::move(s.row);
}

Result<SQL::QueryResult> SQL::stream(const std::string& engine, ResultRows& rows, tunnel::RowSink& sink,
                                     int64_t maxRows, int64_t maxBytes) {
  auto descs = rows.Columns();
  if (!descs) return Wrap("colunas: %w", descs.error());
  PlannedColumns planned = planColumns(engine, *descs);
  if (auto err = sink.Columns(planned.columns)) return err;

  // Configured frame sizes outside 1..default fall back to the default, so a zero or negative
  // setting cannot stall framing.
  const int64_t rowsPerFrame =
      RowsPerFrame >= 1 && RowsPerFrame <= kDefaultRowsPerFrame ? RowsPerFrame : kDefaultRowsPerFrame;
  const int64_t bytesPerFrame =
      BytesPerFrame >= 1 && BytesPerFrame <= kDefaultBytesPerFrame ? BytesPerFrame : kDefaultBytesPerFrame;
  Batcher b(sink, rowsPerFrame, bytesPerFrame);

  const size_t ncols = planned.plans.size();
  std::vector<bool> asString(ncols);
  // Decided once per column, not once per row.
  for (size_t i = 0; i < ncols; ++i) asString[i] = ScansAsString(planned.plans[i]);

  QueryResult res;
  int64_t total = 0;
  std::vector<NativeValue> native;
  std::vector<Scanned> scanned(ncols);
  for (size_t i = 0; i < ncols; ++i) {
    // String-scanned columns keep one ScannedString that is reused for every row.
    if (asString[i]) scanned[i] = ScannedString();
  }
  EncodedRow encoded;
  // The one row beyond the row limit tells that the result was cut.
  ReadAhead ahead(rows, maxRows < std::numeric_limits<int64_t>::max() ? maxRows + 1 : maxRows);
  // If no thread starts, the same loop reads the rows directly from rows.
  const bool overlapped = ahead.start();
  bool cut = false;
  while (overlapped ? ahead.next(native) : rows.Next(native)) {
    // With maxRows 10, the 11th row read lands here and only marks the result as truncated.
    if (res.rows >= maxRows) {
      res.truncated = true;
      cut = true;
      break;
    }
    if (native.size() != ncols) {
      return Wrap("linha " + std::to_string(res.rows + 1) + ": %w",
                  Error::New("a linha não tem uma coluna por descrição"));
    }
    for (size_t i = 0; i < ncols; ++i) {
      if (asString[i]) {
        scanText(native[i], std::get<ScannedString>(scanned[i]));
      } else {
        // Swapped, not moved: the client refills the buffers it gets back.
        std::swap(std::get<NativeValue>(scanned[i]), native[i]);
      }
    }
    // Reuses the value buffers of a row that has already been sent.
    encoded.values = b.spareRow();
    if (auto err = encodeRow(planned.plans, scanned, encoded)) return err;
    total += encoded.size;
    // The row that crosses maxBytes is not sent. With maxBytes 100 and 40-byte rows, the third row
    // brings the total to 120, so only two rows go out.
    if (total > maxBytes) {
      res.truncated = true;
      cut = true;
      break;
    }
    // Checked after the total, so this error arises only when maxBytes has not already cut the
    // result.
    if (encoded.size > kMaxRowBytes) {
      return executor::newError(executor::kTooLarge,
                                "a linha " + std::to_string(res.rows + 1) + " tem " + std::to_string(encoded.size) +
                                    " bytes, acima do limite de " + std::to_string(kMaxRowBytes) + " por frame",
                                false);
    }
    if (auto err = b.add(std::move(encoded.values), encoded.size)) return err;
    ++res.rows;
  }
  // The reader must be stopped before rows.Err is read, since it may still be using rows.
  ahead.stop();
  // Rows read ahead past the cut, and their errors, do not count.
  if (!cut) {
    if (auto err = rows.Err()) return Wrap("leitura: %w", err);
  }
  // Buffered rows go out before End, which carries the row count and the cut flag.
  if (auto err = b.flush()) return err;
  if (auto err = sink.End(res.rows, res.truncated)) return err;
  return res;
}

Result<SQL::QueryResult> SQL::query(const Context& ctx, const contract::SQLQuery* req, tunnel::RowSink& sink) {
  // A null request is refused before anything else is done.
  if (!req) return executor::newError(executor::kBadRequest, "pedido sql vazio", false);
  const std::string engine = ToLowerASCII(req->engine);
  if (!knownEngine(engine)) return unsupportedEngine(req->engine);
  if (req->host.empty() || req->database.empty() || req->username.empty()) {
    return executor::newError(executor::kBadRequest, "host, database e username são obrigatórios", false);
  }
  const int64_t port = req->port != 0 ? req->port : defaultPort(engine);

  // No list supplier, or a null list from it, leaves an empty list that admits nothing.
  std::shared_ptr<const allowlist::List> list = Allow ? Allow() : nullptr;
  if (!list) list = std::make_shared<const allowlist::List>();  // nothing admitted
  auto decision = allowlist::CheckDB(*list, ctx, Resolver.get(), engine, req->host, port, req->database);
  if (!decision) return decision.error();
  // The statement is checked before any connection is made.
  if (auto err = sqlguard::CheckEngine(engine, req->query)) return err;
  auto params = decodeParams(engine, req->params);
  // Parameter errors become bad_request errors carrying their text.
  if (!params) return executor::newError(executor::kBadRequest, params.error().text(), false);

  // Zero or negative values take the defaults; larger ones are held to the caps.
  int64_t maxRows = req->maxRows <= 0 ? kDefaultMaxRows : std::min(req->maxRows, kMaxRowsCap);
  int64_t maxBytes = req->maxBytes <= 0 ? kDefaultMaxBytes : std::min(req->maxBytes, kMaxBytesCap);
  // A time-out longer than the clock can count is as good as none.
  std::chrono::milliseconds timeout =
      req->timeoutMs <= 0 ? kDefaultTimeout : std::chrono::milliseconds(std::min(req->timeoutMs, kMaxTimeout.count()));

  // The time-out lives in qctx, and CancelOnExit releases it on every return.
  auto [qctx, cancel] = WithTimeout(ctx, timeout);
  CancelOnExit releaseTimeout{cancel};

  auto handle = pool(engine, *req, port, list, *decision);
  if (!handle) return handle.error();

  // Begun under qctx, so the time-out covers the transaction and the query.
  auto tx = beginReadOnly(qctx, **handle, engine, maxBytes);
  if (!tx) return tx.error();
  // From here the transaction is rolled back on every way out (its
  // destructor), after the result is closed.
  auto rows = (*tx)->Query(req->query, *params);
  if (!rows) return Wrap("consulta: %w", rows.error());
  auto res = stream(engine, **rows, sink, maxRows, maxBytes);
  (void)(*rows)->Close();   // a close failure changes nothing: the transaction is rolled back next
  (void)(*tx)->Rollback();  // nothing was written; the connection is dropped if it failed
  return res;
}

Error SQL::Query(const Context& ctx, const contract::SQLQuery* req, tunnel::RowSink& sink) {
  // Timing spans the whole of query, including any rejection that happens before connecting.
  const auto start = std::chrono::steady_clock::now();
  auto res = query(ctx, req, sink);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  static const contract::SQLQuery kEmpty;
  // A null request is logged with empty fields.
  const contract::SQLQuery& r = req ? *req : kEmpty;
  // r.port is the port as requested, so a defaulted port is logged as 0.
  std::string target = executor::hostPort(r.host, r.port);
  std::string fp = logging::Fingerprint(r.query);
  if (!res) {
    // classify is tried first. When it yields nothing, classifyDB receives the lower-cased engine,
    // the error and the password.
    Error e = executor::classify(ctx, res.error());
    if (!e) e = classifyDB(ToLowerASCII(r.engine), res.error(), r.password);
    // The logged code is kInternal when the error is not an executor::Error.
    const auto* xe = As<executor::Error>(e);
    Log.Info("sql recusado ou falhou", {{"engine", r.engine},
                                        {"target", target},
                                        {"database", r.database},
                                        {"query_fp", fp},
                                        {"ms", ms},
                                        {"code", xe ? xe->Code : std::string(executor::kInternal)}});
    return e;
  }
  Log.Info("sql ok", {{"engine", r.engine},
                      {"target", target},
                      {"database", r.database},
                      {"query_fp", fp},
                      {"ms", ms},
                      {"rows_count", res->rows},
                      {"truncated", res->truncated}});
  return {};
}

}  // namespace durev::sql
