// The SQL executor's request checks, pool rules, handle layer and
// streaming, over an engine without a server and a clock moved by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "base/context.h"
#include "sql/db.h"
#include "sql/sql.h"
#include "fake_engine.h"
#include "sql_test_util.h"
#include "support/eventually.h"

namespace durev::sql::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh executor wired to one shared fake engine, a resolver table and a lazily
// built allowlist. The engine records connections, statements and cancels in world, and timers
// fire only when the test advances clock.
class SQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver->set("db.example", {*allowlist::parseIP("10.0.0.5")});
    // An address rule: the name is resolved and its admitted addresses pinned.
    rules = {DBRuleFor("firebird", "10.0.0.0/24", 3050), DBRuleFor("sqlserver", "10.0.0.0/24", 1433),
             DBRuleFor("oracle", "10.0.0.0/24", 1521)};
    exec.Clock = clock;
    exec.Resolver = resolver;
    auto engine = std::make_shared<FakeEngine>(world);
    // One engine object serves all three names, so every engine's connections show up in the same
    // world.
    exec.Engines = {{"firebird", engine}, {"sqlserver", engine}, {"oracle", engine}};
    // The list is built once and cached under mu, so every query between reloads sees the same
    // list object; handles are keyed by it (see RuleKeyNamesListRulePinnedAddresses).
    exec.Allow = [this] {
      std::lock_guard lk(mu);
      if (!list) list = ListOf(rules);
      return list;
    };
  }

  void reload() {
    std::lock_guard lk(mu);
    // Dropping the cache makes the next Allow call build a new object from unchanged rules, and
    // that alone gives a new rule key.
    list = nullptr;  // the same rules in a new list object
  }

  contract::SQLQuery request(std::string query = "SELECT 3") const {
    contract::SQLQuery q;
    q.engine = "firebird";
    q.host = "db.example";
    q.database = "/data/x.fdb";
    q.username = "sysdba";
    q.password = "senha";
    q.query = std::move(query);
    return q;
  }

  // A fresh sink is used per call and then discarded; tests that inspect the stream build their
  // own sink.
  Error run(const contract::SQLQuery& q, const Context& ctx = Context::Background()) {
    RecordingSink sink;
    return exec.Query(ctx, &q, sink);
  }

  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
  std::mutex mu;
  std::vector<allowlist::DBRule> rules;
  std::shared_ptr<const allowlist::List> list;
  SQL exec;
};

TEST_F(SQLTest, RequestChecksComeFirst) {
  RecordingSink sink;
  // A null request is rejected before any engine or pool is involved.
  const auto e0 = execError(exec.Query(Context::Background(), nullptr, sink));
  EXPECT_EQ(e0.Code, "bad_request");
  EXPECT_EQ(e0.Message, "pedido sql vazio");

  auto q = request();
  q.engine = "mysql";
  const auto e1 = execError(run(q));
  EXPECT_EQ(e1.Code, "unsupported");
  EXPECT_EQ(e1.Message, "engine \"mysql\" não suportada");

  // Each of the three fields is cleared in turn through a member pointer, and all three give the
  // same message.
  for (auto field : {&contract::SQLQuery::host, &contract::SQLQuery::database, &contract::SQLQuery::username}) {
    q = request();
    q.*field = "";
    const auto e = execError(run(q));
    EXPECT_EQ(e.Code, "bad_request");
    EXPECT_EQ(e.Message, "host, database e username são obrigatórios");
  }
  q = request();
  q.password = "";  // allowed
  EXPECT_TRUE(run(q).ok());

  q = request();
  q.engine = "SQLServer";  // lower-cased
  EXPECT_TRUE(run(q).ok());
  // The lower-cased name selects the sqlserver rule, so its port 1433 is used.
  ASSERT_FALSE(world->opened.empty());
  EXPECT_EQ(world->opened.back().engine, "sqlserver");
  EXPECT_EQ(world->opened.back().port, 1433);
  // The session setting is the statement just before the query. The size check makes the expected
  // value an empty string, rather than an index before the start, when fewer than two statements
  // were recorded.
  EXPECT_EQ(world->statements.size() >= 2 ? world->statements[world->statements.size() - 2] : "",
            "SET TEXTSIZE 10485762");
  q.maxBytes = 1000;
  // The password changes too, so this run uses a new handle and connection, and the setup
  // statement is issued again, now derived from maxBytes 1000.
  q.password = "outra";
  EXPECT_TRUE(run(q).ok());
  EXPECT_EQ(world->statements[world->statements.size() - 2], "SET TEXTSIZE 2002");

  q = request();
  q.engine = "oracle";
  EXPECT_TRUE(run(q).ok());
  // Oracle gets a read-only transaction statement in place of a text-size setting.
  EXPECT_EQ(world->statements[world->statements.size() - 2], "SET TRANSACTION READ ONLY");
}

TEST_F(SQLTest, ATimeOutTooLongForTheClockIsNoTimeOut) {
  // Milliseconds beyond what the clock can add to now: the query runs.
  for (int64_t ms : {int64_t{10000000000000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(ms);
    auto q = request();
    q.timeoutMs = ms;
    Error err = run(q);
    EXPECT_TRUE(err.ok()) << err.text();
  }
}

TEST_F(SQLTest, TheTargetHandedToTheEngine) {
  // An empty AppName falls back to the name checked below.
  exec.AppName = "";
  ASSERT_TRUE(run(request()).ok());
  ASSERT_EQ(world->opened.size(), 1u);
  const ConnectTarget& t = world->opened[0];
  EXPECT_EQ(t.engine, "firebird");
  EXPECT_EQ(t.host, "db.example");
  EXPECT_EQ(t.port, 3050);  // the engine's default for port 0
  EXPECT_EQ(t.appName, "durev-iziru");
  ASSERT_EQ(t.decision.Pinned.size(), 1u);
  EXPECT_EQ(t.decision.Pinned[0].String(), "10.0.0.5");
  EXPECT_EQ(t.rule.Host, "10.0.0.0/24");
}

TEST_F(SQLTest, HostLetterCaseSharesAHandle) {
  ASSERT_TRUE(run(request()).ok());
  auto q = request();
  q.host = "DB.Example";
  ASSERT_TRUE(run(q).ok());
  // Hosts that differ only in letter case map to one handle.
  EXPECT_EQ(exec.pools().size(), 1u);
  EXPECT_EQ(world->opened.size(), 1u);
  EXPECT_EQ(world->connects, 1);  // the idle connection was used again
}

TEST_F(SQLTest, ANewPasswordOpensAnotherHandleAndTheOldOneIsReapedNotRetired) {
  ASSERT_TRUE(run(request()).ok());
  // The handle is kept so its closed state can still be checked after it leaves the pool list.
  auto first = exec.pools().at(0).db;
  auto q = request();
  q.password = "nova";
  ASSERT_TRUE(run(q).ok());
  EXPECT_EQ(exec.pools().size(), 2u);
  EXPECT_FALSE(first->stats().closed);
  EXPECT_EQ(clock->pending(), 2u);  // idle-connection sweeps only: no delayed close

  // Timeline: at 3 min the second handle is used again; at 5.5 min the first has been unused past
  // the limit while the second has been idle only 2.5 min.
  clock->advance(3min);
  ASSERT_TRUE(run(q).ok());
  clock->advance(2min + 30s);           // the first is now 5.5 minutes unused
  EXPECT_FALSE(first->stats().closed);  // no timer reaps; the next lookup does
  ASSERT_TRUE(run(q).ok());
  auto pools = exec.pools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_NE(pools[0].db, first);
  EXPECT_TRUE(first->stats().closed);
}

TEST_F(SQLTest, AReloadRetiresTheOldHandleThirtySecondsLater) {
  ASSERT_TRUE(run(request()).ok());
  auto first = exec.pools().at(0).db;
  reload();
  ASSERT_TRUE(run(request()).ok());
  auto pools = exec.pools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_NE(pools[0].db, first);
  EXPECT_FALSE(first->stats().closed);
  // 29 s leaves the old handle open; the retire timer fires at exactly 30 s, and the new handle
  // stays open.
  clock->advance(29s);
  EXPECT_FALSE(first->stats().closed);
  clock->advance(1s);
  EXPECT_TRUE(first->stats().closed);
  EXPECT_FALSE(pools[0].db->stats().closed);
}

TEST_F(SQLTest, ChangedPinnedAddressesRetireTheOldHandle) {
  ASSERT_TRUE(run(request()).ok());
  auto first = exec.pools().at(0).db;
  // A change in the pinned addresses changes the key as a reload does: one handle remains, and the
  // old one is retired on the same 30-second timer.
  resolver->set("db.example", {*allowlist::parseIP("10.0.0.6")});
  ASSERT_TRUE(run(request()).ok());
  ASSERT_EQ(exec.pools().size(), 1u);
  EXPECT_EQ(world->opened.back().decision.Pinned.at(0).String(), "10.0.0.6");
  clock->advance(30s);
  EXPECT_TRUE(first->stats().closed);
}

TEST_F(SQLTest, RuleKeyNamesListRulePinnedAddresses) {
  auto l = ListOf({DBRuleFor("firebird", "db.example", 3050)});
  allowlist::Decision d;
  d.DB = &l->SQL[0];
  d.Pinned = {*allowlist::parseIP("10.0.0.9"), *allowlist::parseIP("10.0.0.10")};
  std::string k = SQL::ruleKey(d, l.get());
  // The key is 64 characters long.
  EXPECT_EQ(k.size(), 64u);
  allowlist::Decision reordered = d;
  std::swap(reordered.Pinned[0], reordered.Pinned[1]);
  EXPECT_EQ(SQL::ruleKey(reordered, l.get()), k);  // sorted
  allowlist::Decision noRule = d;
  noRule.DB = nullptr;
  // The key also depends on whether a rule matched, and on the list object itself: an equal list
  // built separately gives another key.
  EXPECT_NE(SQL::ruleKey(noRule, l.get()), k);
  auto other = ListOf({DBRuleFor("firebird", "db.example", 3050)});
  EXPECT_NE(SQL::ruleKey(d, other.get()), k);
}

TEST_F(SQLTest, AThirdQueryWaitsForOneOfTheTwoConnections) {
  // hold keeps every statement running until release(), so the connections stay busy.
  world->hold = true;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      if (run(request()).ok()) ++ok;
    });
  }
  // Two statements run at once and the third waits on the handle instead of opening a third
  // connection.
  ASSERT_TRUE(world->waitFor([&] { return world->running == 2; }));
  ASSERT_TRUE(support::eventually([&] {
    auto p = exec.pools();
    return !p.empty() && p[0].db->stats().waiting == 1;
  }));
  EXPECT_EQ(world->connects, 2);
  world->release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 3);
  // After release the waiter takes a freed connection, so no new connect happens.
  EXPECT_EQ(world->connects, 2);
}

TEST_F(SQLTest, AWaitingQueryEndsWithItsDeadline) {
  world->hold = true;
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) ts.emplace_back([&] { (void)run(request()); });
  ASSERT_TRUE(world->waitFor([&] { return world->running == 2; }));
  auto q = request();
  // With both connections held, this query can only wait; its 50 ms limit ends the wait with
  // "timeout", although the fake clock never moves.
  q.timeoutMs = 50;
  const auto e = execError(run(q));
  EXPECT_EQ(e.Code, "timeout");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel is sent only once the query is seen waiting, so "cancelled" comes from the wait and
  // not from an earlier check.
  std::thread c([&, cancel = cancel] {
    support::eventually([&] { return exec.pools().at(0).db->stats().waiting == 1; });
    cancel();
  });
  EXPECT_EQ(execError(run(request(), ctx)).Code, "cancelled");
  c.join();
  world->release();
  for (auto& t : ts) t.join();
}

TEST_F(SQLTest, ARunningStatementIsCancelledAndASecondCancelFollowsWhenTheFirstIsNotEnough) {
  world->hold = true;
  // The fake ignores the first cancel, so the statement keeps running until the executor sends
  // another.
  world->ignoreCancels = 1;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  std::atomic<bool> done{false};
  std::thread t([&] {
    err = run(request(), ctx);
    done = true;
  });
  ASSERT_TRUE(world->waitFor([&] { return world->running == 1; }));
  cancel();
  ASSERT_TRUE(world->waitFor([&] { return world->cancels == 1; }));
  // One cancel has reached the engine, but the run is still blocked.
  EXPECT_FALSE(done.load());
  clock->advance(1s);  // the grace before the harder cancel
  // After the 1-second grace the second cancel reaches the engine and the run returns.
  ASSERT_TRUE(support::eventually([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(world->cancels, 2);
  EXPECT_EQ(execError(err).Code, "cancelled");
  // The cancelled connection is dropped; the handle opens another.
  EXPECT_TRUE(world->waitFor([&] { return world->live == 0; }));
  world->hold = false;
  EXPECT_TRUE(run(request()).ok());
  // The dropped connection is not reused, so a second connect serves the next query.
  EXPECT_EQ(world->connects, 2);
}

TEST_F(SQLTest, IdleConnectionsCloseAfterFiveMinutes) {
  ASSERT_TRUE(run(request()).ok());
  EXPECT_EQ(world->live, 1);
  // 4:59 after the query the idle connection is still open; the last second of the five minutes
  // closes it.
  clock->advance(4min + 59s);
  EXPECT_EQ(world->live, 1);
  clock->advance(1s);
  EXPECT_EQ(world->live, 0);
  ASSERT_TRUE(run(request()).ok());  // the handle itself stays
  EXPECT_EQ(world->connects, 2);
  EXPECT_EQ(exec.pools().size(), 1u);
}

TEST_F(SQLTest, CloseClosesEveryHandleAndDelayedClosesStillHappen) {
  ASSERT_TRUE(run(request()).ok());
  auto first = exec.pools().at(0).db;
  reload();
  ASSERT_TRUE(run(request()).ok());
  auto second = exec.pools().at(0).db;
  // Close closes and drops the current handle at once; the retired first handle waits for its
  // pending 30-second timer.
  exec.Close();
  EXPECT_TRUE(exec.pools().empty());
  EXPECT_TRUE(second->stats().closed);
  EXPECT_FALSE(first->stats().closed);
  clock->advance(30s);
  EXPECT_TRUE(first->stats().closed);
  EXPECT_EQ(world->live, 0);
}

TEST_F(SQLTest, FramesFollowTheRowAndByteLimits) {
  struct Case {
    int64_t rowsPerFrame, bytesPerFrame, rows;
    std::vector<size_t> frames;
  };
  // Rows 1..9 are "[1]": 2 + 1 + 1 = 4 bytes; 10..99 are 5 bytes.
  const Case cases[] = {
      {0, 0, 1200, {500, 500, 200}}, {600, 0, 1200, {500, 500, 200}},  // outside 1..500: the default
      {3, 0, 7, {3, 3, 1}},          {0, 8, 5, {2, 2, 1}},
      {0, 9, 5, {2, 2, 1}},          {0, 700000, 5, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rowsPerFrame) + "/" + std::to_string(c.bytesPerFrame));
    // With bytesPerFrame 8, two 4-byte rows fill a frame; with 9, a third row would make 12 > 9.
    // Both give frames of 2, 2, 1. With 700000, all five rows fit in one frame.
    exec.RowsPerFrame = c.rowsPerFrame;
    exec.BytesPerFrame = c.bytesPerFrame;
    auto q = request("SELECT " + std::to_string(c.rows));
    // maxRows is raised so the default row cut does not end the 1200-row cases first.
    q.maxRows = 5000;
    RecordingSink sink;
    ASSERT_TRUE(exec.Query(Context::Background(), &q, sink).ok());
    EXPECT_EQ(sink.frames, c.frames);
    // End counts every row, since none of these runs reaches a cut.
    EXPECT_EQ(sink.endCount, c.rows);
  }
}

TEST_F(SQLTest, ReadingStopsAtTheCutAndWhatLiesBeyondItDoesNotCount) {
  // The row limit: one row past it is read, no more.
  auto q = request("SELECT 1200");
  RecordingSink sink;
  ASSERT_TRUE(exec.Query(Context::Background(), &q, sink).ok());
  // Without maxRows the run stops at 1000 rows in two frames of 500 and ends truncated, having
  // read 1001 of the 1200 rows.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns", "rows:500", "rows:500", "end:1000:true"}));
  EXPECT_EQ(world->rowsRead, 1001);

  // The byte limit: rows 1..9 take 4 bytes, 10.. take 5; the 22nd crosses
  // 100. A failure further on in the result is never reported.
  world->rowsRead = 0;
  world->failAt = 60;
  q = request("SELECT 2000");
  // Trace: rows 1..9 take 36 bytes and rows 10..21 add 60, for 96; row 22 would bring it to 101.
  // So 21 rows go out, and row 60, where the failure is set, is never reached.
  q.maxBytes = 100;
  RecordingSink cut;
  Error err = exec.Query(Context::Background(), &q, cut);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(cut.calls, (std::vector<std::string>{"columns", "rows:21", "end:21:true"}));

  // A failure before the end fails the run, after the rows before it went.
  world->failAt = 510;
  q = request("SELECT 2000");
  // maxRows is raised so reading gets to row 510. The first full frame of 500 went out before the
  // failure; the partial second frame and End are never sent.
  q.maxRows = 5000;
  RecordingSink failed;
  const auto e = execError(exec.Query(Context::Background(), &q, failed));
  EXPECT_EQ(e.Code, "query_failed");
  EXPECT_NE(e.Message.find("leitura: conexão perdida"), std::string::npos) << e.Message;
  EXPECT_EQ(failed.calls, (std::vector<std::string>{"columns", "rows:500"}));
}

TEST_F(SQLTest, ASinkErrorStopsTheRunAndNothingMoreIsCalled) {
  {
    RecordingSink sink;
    // An error from Columns stops the run before any row reaches the sink.
    sink.failColumns = Error::New("sessão fechada");
    auto q = request();
    Error err = exec.Query(Context::Background(), &q, sink);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns"}));
    EXPECT_FALSE(err.ok());
  }
  {
    RecordingSink sink;
    sink.failRows = Error::New("sessão fechada");
    auto q = request("SELECT 1200");
    q.maxRows = 5000;
    Error err = exec.Query(Context::Background(), &q, sink);
    // The first frame's error stops reading: no second frame and no End call.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns", "rows:500"}));
    EXPECT_FALSE(err.ok());
  }
  {
    RecordingSink sink;
    sink.failEnd = Error::New("sessão fechada");
    auto q = request("SELECT 2");
    Error err = exec.Query(Context::Background(), &q, sink);
    // End is still called, with truncated false for a 2-row result, and its error becomes the
    // run's error.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"columns", "rows:2", "end:2:false"}));
    EXPECT_FALSE(err.ok());
  }
}

TEST_F(SQLTest, AnEngineWithoutAClientFailsWithoutTheNetworkAndStoresNothing) {
  SQL plain;
  plain.Clock = clock;
  plain.Resolver = resolver;
  plain.Allow = exec.Allow;
  // With no engines registered, each supported name is rejected as unsupported before any resolve
  // or pooling, and the sink is never called.
  plain.Engines = {};
  for (const char* engine : {"sqlserver", "oracle", "firebird"}) {
    auto q = request();
    q.engine = engine;
    RecordingSink sink;
    const auto e = execError(plain.Query(Context::Background(), &q, sink));
    EXPECT_EQ(e.Code, "unsupported");
    EXPECT_EQ(e.Message, "engine \"" + std::string(engine) + "\" não suportada");
    EXPECT_TRUE(plain.pools().empty());
    EXPECT_TRUE(sink.calls.empty());
  }
}

// The handle layer on its own.
TEST(DBTest, AtMostTheOpenLimitAndWaitersGetTheReleasedConnection) {
  auto world = std::make_shared<FakeWorld>();
  auto clock = std::make_shared<FakeClock>();
  // The handle layer alone, with a connector over the same kind of fake world.
  DB db(std::make_shared<FakeConnector>(world), clock);
  db.SetMaxOpenConns(2);
  auto a = db.BeginTx(Context::Background(), true);
  auto b = db.BeginTx(Context::Background(), true);
  ASSERT_TRUE(a.ok() && b.ok());
  // Both connections are taken, so this third begin can only wait until its 30 ms deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto c = db.BeginTx(ctx, true);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded));
  // The rollback happens only once d is waiting, so d gets a's connection instead of a new one,
  // and connects stays 2.
  std::thread rel([&] {
    support::eventually([&] { return db.stats().waiting == 1; });
    (void)(*a)->Rollback();
  });
  auto d = db.BeginTx(Context::Background(), true);
  rel.join();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(world->connects, 2);
  db.Close();
  // After Close, begin fails with ErrDBClosed instead of opening a connection.
  auto e = db.BeginTx(Context::Background(), true);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(e.error(), ErrDBClosed));
}

}  // namespace
}  // namespace durev::sql::testing
