// Rows per second of a 1,000,000-row, 5-column Firebird result: the
// executor's streaming (fetch, convert, encode, frame) to a sink that drops
// the frames, beside a bare client-library fetch loop of the same query that
// decodes nothing. Also the executor's peak memory: the process's peak
// resident size after streaming 100,000 rows and after 1,000,000.

#include <benchmark/benchmark.h>
#include <firebird/Interface.h>
#include <ibase.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "sql/db.h"
#include "sql/firebird/firebird.h"
#include "sql/sql.h"
#include "tunnel/executor.h"

namespace {

using namespace durev;

// Reads the same five-column query at three depths and reports rows per second of wall time for
// each. BM_BareClientFetch calls the Firebird client API directly, BM_AdapterFetch goes through
// sql::DB and the handle layer's Next, and BM_ExecutorStream adds the executor's stream into a
// DiscardSink. BM_QueryCapped runs whole allowlisted requests. env() reads the connection settings
// once, and target() builds from them a ConnectTarget for durev_bench.fdb beside the configured
// database. Each benchmark opens its own connection and runs every pass in a fresh transaction
// that it rolls back, and passRows() caps each pass when DUREV_BENCH_ROWS is set.
constexpr const char* kQuery = "SELECT id, amount, name, created, ratio FROM bench_rows";

// When a key is absent from the file, port stays 0 and the strings stay empty.
struct Env {
  int64_t port = 0;
  std::string database, user, password;
};

// The file is parsed only on the first call, inside a function-local static, and later calls
// return the cached Env. If the variable is unset the process exits with status 2. If the file
// can't be read, every field keeps its default.
const Env& env() {
  static Env e = [] {
    Env r;
    const char* path = std::getenv("DUREV_FB_ENV");
    if (!path) {
      std::fprintf(stderr, "DUREV_FB_ENV not set: run bench/sql/run.sh\n");
      std::exit(2);
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      // Lines without '=' are skipped. Only the first '=' splits key from value, so a value may
      // itself contain '='.
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), raw = line.substr(eq + 1), v;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        v.push_back(raw[i]);
      }
      // A repeated key overwrites the earlier value. A non-numeric FB_PORT makes std::stoll throw.
      if (k == "FB_PORT") r.port = std::stoll(v);
      if (k == "FB_DATABASE") r.database = v;
      if (k == "FB_USER") r.user = v;
      if (k == "FB_PASSWORD") r.password = v;
    }
    return r;
  }();
  return e;
}

// Accepts every callback and stores nothing, so the measurement covers producing frames, not
// keeping them. frames counts Rows calls, one per frame handed over.
class DiscardSink final : public tunnel::RowSink {
 public:
  Error Columns(const std::vector<contract::Column>&) override { return {}; }
  Error Rows(const std::vector<std::vector<contract::RawJSON>>& rows) override {
    frames += 1;
    // DoNotOptimize on the frame's buffer stops the compiler from treating the frame as dead.
    benchmark::DoNotOptimize(rows.data());
    return {};
  }
  Error End(int64_t, bool) override { return {}; }
  int64_t frames = 0;
};

// ru_maxrss is a high-water mark, so successive readings never decrease. On Linux it is reported
// in kibibytes.
long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Rows per pass: the whole table, or DUREV_BENCH_ROWS of it (for a profiler,
// which runs far slower).
int64_t passRows() {
  // The value is read once. Unset means INT64_MAX, so passes end only at the end of the result. A
  // value of 0 makes the fetch loops read nothing.
  static const int64_t n = [] {
    const char* v = std::getenv("DUREV_BENCH_ROWS");
    return v ? std::stoll(v) : std::numeric_limits<int64_t>::max();
  }();
  return n;
}

sql::ConnectTarget target() {
  sql::ConnectTarget t;
  t.engine = "firebird";
  t.host = "127.0.0.1";
  t.port = env().port;
  // Keeps the directory of the configured database up to and including its last '/', then appends
  // the bench file name: /data/main.fdb becomes /data/durev_bench.fdb. With no '/', rfind gives
  // npos, npos + 1 wraps to 0, and the result is just durev_bench.fdb.
  t.database = env().database.substr(0, env().database.rfind('/') + 1) + "durev_bench.fdb";
  t.username = env().user;
  t.password = env().password;
  t.appName = "durev-iziru-bench";
  return t;
}

// The executor's streaming of the whole result, limits lifted.
int64_t streamRows(sql::SQL& exec, sql::DB& db, int64_t maxRows) {
  // Each pass opens a fresh transaction and query, so every stream starts at the first row. Any
  // failure here ends the process instead of skipping the benchmark.
  auto tx = db.BeginTx(Context::Background(), true);
  if (!tx) {
    std::fprintf(stderr, "begin: %s\n", tx.error().text().c_str());
    std::exit(1);
  }
  auto rows = (*tx)->Query(kQuery, {});
  if (!rows) {
    std::fprintf(stderr, "query: %s\n", rows.error().text().c_str());
    std::exit(1);
  }
  DiscardSink sink;
  // maxRows is the bound that applies; the other limit is set to the largest int64_t.
  auto r = exec.stream("firebird", **rows, sink, maxRows, std::numeric_limits<int64_t>::max());
  if (!r) {
    std::fprintf(stderr, "stream: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  (void)(*rows)->Close();
  (void)(*tx)->Rollback();
  // This is the count the executor actually streamed, which the caller sums for the rate.
  return r->rows;
}

// Runs one capped pass before the timed loop and samples peak RSS around it. After the timed
// passes it samples once more, giving one figure for a 100,000-row stream and one for full-table
// streams.
void BM_ExecutorStream(benchmark::State& state) {
  sql::SQL exec;
  auto engine = sql::firebird::NewEngine();
  auto connector = engine->open(target());
  if (!connector) {
    state.SkipWithError(connector.error().text().c_str());
    return;
  }
  sql::DB db(*connector, exec.Clock);
  int64_t total = 0;
  // Because ru_maxrss only rises, this start figure already includes the benchmarks registered
  // before this one in the same binary. The pass that follows runs outside the state loop, so it
  // is not timed.
  long before = peakRSSKiB();
  (void)streamRows(exec, db, std::min<int64_t>(100000, passRows()));
  long after100k = peakRSSKiB();
  // Every timed pass reuses the one connection.
  for (auto _ : state) total += streamRows(exec, db, passRows());
  state.SetItemsProcessed(total);
  // kIsRate divides total by the elapsed time, which is wall time here because of UseRealTime.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["peak_rss_kib_start"] = static_cast<double>(before);
  state.counters["peak_rss_kib_100k"] = static_cast<double>(after100k);
  // Read after all timed passes, so this is the process's peak so far.
  state.counters["peak_rss_kib_1m"] = static_cast<double>(peakRSSKiB());
}

// The adapter's rows through the handle layer (fetch and native values),
// nothing encoded: what the executor adds splits into this and encoding.
void BM_AdapterFetch(benchmark::State& state) {
  sql::SQL exec;
  auto engine = sql::firebird::NewEngine();
  auto connector = engine->open(target());
  if (!connector) {
    state.SkipWithError(connector.error().text().c_str());
    return;
  }
  sql::DB db(*connector, exec.Clock);
  int64_t total = 0;
  // Declared outside the loop, so the same vector is passed to every Next call.
  std::vector<sql::NativeValue> row;
  for (auto _ : state) {
    auto tx = db.BeginTx(Context::Background(), true);
    if (!tx) {
      // Unlike streamRows, failures here skip the benchmark instead of ending the process.
      state.SkipWithError(tx.error().text().c_str());
      return;
    }
    auto rows = (*tx)->Query(kQuery, {});
    if (!rows) {
      state.SkipWithError(rows.error().text().c_str());
      return;
    }
    // The cap is tested before Next. With a cap of N, a pass fetches at most N rows and never one
    // extra.
    for (int64_t n = 0; n < passRows() && (*rows)->Next(row); ++n) {
      benchmark::DoNotOptimize(row.data());
      ++total;
    }
    (void)(*rows)->Close();
    (void)(*tx)->Rollback();
  }
  state.SetItemsProcessed(total);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// The same query through the client library, no conversion at all.
void BM_BareClientFetch(benchmark::State& state) {
  using namespace Firebird;
  IMaster* master = fb_get_master_interface();
  IStatus* raw = master->getStatus();
  // CheckStatusWrapper reports errors through its state instead of throwing; every call below
  // shares st.
  CheckStatusWrapper st(raw);
  sql::ConnectTarget t = target();
  // Reuses the adapter's attach parameters, so both paths connect with the same user, password,
  // config and attach string.
  auto p = sql::firebird::BuildAttachParams(t);
  IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&st, isc_dpb_user_name, p->user.c_str());
  dpb->insertString(&st, isc_dpb_password, p->password.c_str());
  dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
  dpb->insertString(&st, isc_dpb_config, p->config.c_str());
  // The DPB builder is disposed only after attachDatabase has returned.
  IAttachment* att =
      master->getDispatcher()->attachDatabase(&st, p->attach.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
  dpb->dispose();
  // att is used only when the status reports no error after the attach.
  if (st.getState() & IStatus::STATE_ERRORS) {
    state.SkipWithError("attach failed");
    raw->dispose();
    return;
  }
  // Transaction parameter buffer: version 3, read-only access.
  const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read};
  int64_t total = 0;
  for (auto _ : state) {
    ITransaction* tra = att->startTransaction(&st, sizeof tpb, tpb);
    // Prepared inside the loop, so every pass includes a prepare and a metadata fetch.
    IStatement* stmt = att->prepare(&st, tra, 0, kQuery, SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
    IMessageMetadata* meta = stmt->getOutputMetadata(&st);
    // One buffer sized to the output message. fetchNext overwrites it for every row, and nothing
    // in it is decoded.
    std::string buf(meta->getMessageLength(&st), '\0');
    IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
    // The loop stops at the cap or at any fetch result other than RESULT_OK.
    for (int64_t n = 0; n < passRows() && rs->fetchNext(&st, buf.data()) == IStatus::RESULT_OK; ++n) {
      benchmark::DoNotOptimize(buf.data());
      ++total;
    }
    // The cursor is closed first, then the metadata is released, the statement freed and the
    // transaction rolled back.
    rs->close(&st);
    meta->release();
    stmt->free(&st);
    tra->rollback(&st);
  }
  att->detach(&st);
  raw->dispose();
  state.SetItemsProcessed(total);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// Whole requests through Query (5000 rows, the cap), handle kept warm.
void BM_QueryCapped(benchmark::State& state) {
  // Builds an allowlist with one Firebird rule for any database on the configured port, so
  // exec.Query admits the request.
  sql::SQL exec;
  auto list = std::make_shared<allowlist::List>();
  allowlist::DBRule r;
  r.Engine = "firebird";
  r.Host = "127.0.0.1";
  r.Port = env().port;
  r.Databases = {"*"};
  list->SQL.push_back(r);
  (void)list->Validate();
  std::shared_ptr<const allowlist::List> l = list;
  // Allow returns the same list on every call. The lambda's shared_ptr keeps the list alive as
  // long as exec.
  exec.Allow = [l] { return l; };
  contract::SQLQuery q;
  q.engine = "firebird";
  q.host = "127.0.0.1";
  q.port = env().port;
  q.database = target().database;
  q.username = env().user;
  q.password = env().password;
  q.query = kQuery;
  // total assumes every request returns the full 5000 rows; the sink does not count them.
  q.maxRows = 5000;
  int64_t total = 0;
  for (auto _ : state) {
    // A new sink for each request, since each Query is a whole request with its own columns and
    // end.
    DiscardSink sink;
    if (Error err = exec.Query(Context::Background(), &q, sink)) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    total += 5000;
  }
  state.SetItemsProcessed(total);
}

// Rates per second of wall time: the server works apart from the process.
BENCHMARK(BM_BareClientFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AdapterFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExecutorStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The bare loop is measured again after the executor. Comparing its two figures shows how much the
// server's state changed between the first run and the later ones.
BENCHMARK(BM_BareClientFetch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Name("BM_BareClientFetch/again");
// No fixed iteration count here, so the library chooses how many whole requests to time.
BENCHMARK(BM_QueryCapped)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
