#include <boost/json.hpp>
#include <limits>

#include "base/task_group.h"
#include "harness.h"
#include "tunnel/session.h"

namespace durev::tunnel::testing {
namespace {

// Lets executor calls go one by one, by URL; a call also ends with its context.
class Gate {
 public:
  void release(const std::string& k) {
    std::lock_guard lk(mu_);
    open_.insert(k);
    cv_.notify_all();
  }
  bool wait(const Context& ctx, const std::string& k) {
    Subscription sub = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_.count(k) || ctx.done(); });
    return open_.count(k) > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> open_;
};

std::string httpRequest(const std::string& id, const std::string& url, int64_t deadlineMs = 0) {
  return R"({"type":"request","id":")" + id + R"(","kind":"http","deadlineMs":)" + std::to_string(deadlineMs) +
         R"(,"http":{"method":"GET","url":")" + url + R"("}})";
}

std::string sqlRequest(const std::string& id, const std::string& query) {
  return R"({"type":"request","id":")" + id +
         R"(","kind":"sql","sql":{"engine":"firebird","host":"db","port":3050,"database":"x","username":"u","password":"p","query":")" +
         query + R"(","maxRows":10,"maxBytes":1000,"timeoutMs":1000}})";
}

boost::json::object parse(const std::string& s) { return boost::json::parse(s).as_object(); }

// Reads frames until every id in want has a frame of a final type
// (response or error or sql_end); returns everything read.
std::vector<boost::json::object> collect(GatewayConn& g, std::set<std::string> want, Duration timeout = 5s) {
  std::vector<boost::json::object> out;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!want.empty() && std::chrono::steady_clock::now() < until) {
    auto m = g.read(std::chrono::duration_cast<testsupport::Millis>(until - std::chrono::steady_clock::now()));
    if (!m) break;
    auto o = parse(*m);
    std::string type = str(o, "type");
    if (type == "heartbeat") {
      g.sendText(R"({"type":"heartbeat_ack"})");
      continue;
    }
    auto* id = o.if_contains("id");
    if (id && id->is_string() && (type == "response" || type == "error" || type == "sql_end")) {
      want.erase(std::string(id->as_string()));
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<boost::json::object> framesFor(const std::vector<boost::json::object>& all, const std::string& id) {
  std::vector<boost::json::object> out;
  for (const auto& o : all) {
    if (str(o, "id") == id) out.push_back(o);
  }
  return out;
}

TEST(SessionLimits, WelcomeValues) {
  auto w = [](int64_t hb, int64_t mif) {
    contract::Welcome x;
    x.heartbeatSeconds = hb;
    x.maxInFlight = mif;
    return x;
  };
  EXPECT_EQ(HeartbeatInterval(1s, w(0, 0)), Duration(20s));
  EXPECT_EQ(HeartbeatInterval(1s, w(-3, 0)), Duration(20s));
  EXPECT_EQ(HeartbeatInterval(1s, w(5, 0)), Duration(5s));
  EXPECT_EQ(InFlightLimit(8, w(0, 0)), 8);
  EXPECT_EQ(InFlightLimit(8, w(0, 3)), 3);
  EXPECT_EQ(InFlightLimit(8, w(0, 50)), 8);
  EXPECT_EQ(InFlightLimit(8, w(0, 8)), 8);
  EXPECT_EQ(InFlightLimit(8, w(0, -1)), 8);
  // Absurd values from the gateway must not wrap around into a zero or
  // negative interval (which would send heartbeats in a tight loop).
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  Duration huge = HeartbeatInterval(1s, w(kHuge, 0));
  EXPECT_GE(huge, Duration(24h * 365));
  EXPECT_GT(huge * 3, huge);  // the read limit of three intervals fits too
}

TEST(SessionLimits, RequestBudget) {
  EXPECT_EQ(RequestBudget(30000), Duration(29s));
  EXPECT_EQ(RequestBudget(1200), Duration(500ms));
  EXPECT_EQ(RequestBudget(1500), Duration(500ms));
  EXPECT_EQ(RequestBudget(1501), Duration(501ms));
  EXPECT_EQ(RequestBudget(0), Duration(55s));
  EXPECT_EQ(RequestBudget(-5), Duration(55s));
  // A deadline too large to count in nanoseconds is a very long budget,
  // not a wrapped-around short one.
  EXPECT_GE(RequestBudget(std::numeric_limits<int64_t>::max()), Duration(24h * 365));
}

TEST_F(TunnelTest, DuplicateIgnoredNinthBusyThenAdmitted) {
  Gate gate;
  exec.http = [&](const Context& ctx, const contract::HTTPCall& call) -> Result<contract::HTTPResult> {
    if (!gate.wait(ctx, call.url)) return execError("cancelled", "cancelado", false);
    return contract::HTTPResult{200, {}, "body-" + call.url, "utf8"};
  };
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  for (int i = 1; i <= 9; ++i) g->sendText(httpRequest("r" + std::to_string(i), "u" + std::to_string(i)));
  auto busy = collect(*g, {"r9"});
  auto r9 = framesFor(busy, "r9");
  ASSERT_EQ(r9.size(), 1u);
  EXPECT_EQ(str(r9[0], "type"), "error");
  EXPECT_EQ(str(r9[0], "code"), "busy");
  EXPECT_EQ(str(r9[0], "message"), "agente ocupado");
  EXPECT_TRUE(r9[0].at("retryable").as_bool());

  g->sendText(httpRequest("r1", "dup"));  // same id while in flight: no answer
  // Frames are dispatched in order: once r11 is refused, the duplicate was seen.
  g->sendText(httpRequest("r11", "u11"));
  auto r11 = framesFor(collect(*g, {"r11"}), "r11");
  ASSERT_EQ(r11.size(), 1u);
  EXPECT_EQ(str(r11[0], "code"), "busy");
  gate.release("u1");
  auto first = collect(*g, {"r1"});
  auto r1 = framesFor(first, "r1");
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(
      boost::json::serialize(r1[0]),
      R"({"type":"response","id":"r1","http":{"status":200,"headers":{},"body":"body-u1","bodyEncoding":"utf8"}})");

  // r1 leaves the table right after its answer is written; until then a
  // newcomer is still refused.
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    g->sendText(httpRequest("r10", "u10"));
    auto f = framesFor(collect(*g, {"r10"}, 100ms), "r10");
    admitted = f.empty();
    if (!admitted) {
      EXPECT_EQ(str(f[0], "code"), "busy");
    }
  }
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(eventually([&] { return exec.calls.load() >= 9; }));
  EXPECT_EQ(exec.calls.load(), 9);  // r1..r8 and r10; never r9, r11 or the duplicate
  for (const char* u : {"u2", "u3", "u4", "u5", "u6", "u7", "u8", "u10", "dup"}) gate.release(u);
  auto rest = collect(*g, {"r2", "r3", "r4", "r5", "r6", "r7", "r8", "r10"});
  for (const char* id : {"r2", "r3", "r4", "r5", "r6", "r7", "r8", "r10"}) {
    auto f = framesFor(rest, id);
    ASSERT_EQ(f.size(), 1u) << id;
    EXPECT_EQ(str(f[0], "type"), "response");
  }
  EXPECT_TRUE(framesFor(rest, "r1").empty());
  stop();  // before the locals the executor and reach functions use go away
}

TEST_F(TunnelTest, WelcomeLowersTheInFlightLimit) {
  Gate gate;
  exec.http = [&](const Context& ctx, const contract::HTTPCall& call) -> Result<contract::HTTPResult> {
    gate.wait(ctx, call.url);
    return contract::HTTPResult{200, {}, "", "utf8"};
  };
  start(opts());
  auto g = connect(pub, 100, 3);
  ASSERT_TRUE(g);
  for (int i = 1; i <= 4; ++i) g->sendText(httpRequest("r" + std::to_string(i), "u"));
  auto f = framesFor(collect(*g, {"r4"}), "r4");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(str(f[0], "code"), "busy");
  gate.release("u");
  stop();  // before the locals the executor and reach functions use go away
}

TEST_F(TunnelTest, RequestBudgetFollowsTheDeadline) {
  std::mutex mu;
  std::map<std::string, Duration> left;
  exec.http = [&](const Context& ctx, const contract::HTTPCall& call) -> Result<contract::HTTPResult> {
    std::lock_guard lk(mu);
    left[call.url] = ctx.remaining().value_or(Duration::max());
    return contract::HTTPResult{200, {}, "", "utf8"};
  };
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  g->sendText(httpRequest("a", "30000", 30000));
  g->sendText(httpRequest("b", "1200", 1200));
  g->sendText(httpRequest("c", "0", 0));
  g->sendText(httpRequest("d", "-5", -5));
  collect(*g, {"a", "b", "c", "d"});
  std::lock_guard lk(mu);
  auto near = [&](const std::string& k, Duration want) {
    ASSERT_TRUE(left.count(k)) << k;
    EXPECT_LE(left[k], want) << k;
    EXPECT_GT(left[k], want - Duration(400ms)) << k;
  };
  near("30000", 29s);
  near("1200", 500ms);
  near("0", 55s);
  near("-5", 55s);
  stop();  // before the locals the executor and reach functions use go away
}

TEST_F(TunnelTest, NothingIsSentAfterACancel) {
  std::atomic<bool> returned{false};
  exec.http = [&](const Context& ctx, const contract::HTTPCall& call) -> Result<contract::HTTPResult> {
    if (call.url == "slow") {
      ctx.wait();
      returned = true;
      return contract::HTTPResult{200, {}, "tarde demais", "utf8"};
    }
    return contract::HTTPResult{200, {}, "ok", "utf8"};
  };
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  g->sendText(httpRequest("r1", "slow"));
  ASSERT_TRUE(eventually([&] { return exec.calls.load() >= 1; }));
  g->sendText(R"({"type":"cancel","id":"nobody"})");
  // A key that would not fit a request does not stop a cancel.
  g->sendText(R"({"type":"cancel","id":"r1","kind":7})");
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  // Its task is over, a wrongly sent late answer included.
  ASSERT_TRUE(eventually([&] { return ClientTestPeer::runningTasks(*client) == 0; }));
  // A later request is answered; the cancelled one never is.
  g->sendText(httpRequest("r2", "fast"));
  auto all = collect(*g, {"r2"});
  EXPECT_EQ(framesFor(all, "r2").size(), 1u);
  EXPECT_TRUE(framesFor(all, "r1").empty());
  stop();  // before the locals the executor and reach functions use go away
}

TEST_F(TunnelTest, ResponseOverEightMiBBecomesTooLarge) {
  contract::Response probe;
  probe.id = "big";
  probe.http = contract::HTTPResult{200, {}, "", "utf8"};
  size_t overhead = contract::Encode(probe).size();  // same for "big" and "fit"
  exec.http = [&](const Context&, const contract::HTTPCall& call) -> Result<contract::HTTPResult> {
    size_t n = contract::kMaxFrameBytes - overhead + (call.url == "big" ? 1 : 0);
    return contract::HTTPResult{200, {}, std::string(n, 'a'), "utf8"};
  };
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  g->sendText(httpRequest("big", "big"));
  g->sendText(httpRequest("fit", "fit"));
  auto all = collect(*g, {"big", "fit"}, 10s);
  auto big = framesFor(all, "big");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(str(big[0], "type"), "error");
  EXPECT_EQ(str(big[0], "code"), "too_large");
  EXPECT_EQ(str(big[0], "message"), "resposta não cabe num frame de 8 MiB");
  EXPECT_FALSE(big[0].at("retryable").as_bool());
  auto fit = framesFor(all, "fit");
  ASSERT_EQ(fit.size(), 1u);
  EXPECT_EQ(str(fit[0], "type"), "response");
  EXPECT_EQ(boost::json::serialize(fit[0]).size(), contract::kMaxFrameBytes);
  stop();  // before the locals the executor and reach functions use go away
}

TEST_F(TunnelTest, SqlFramesAndExecutorErrors) {
  exec.sql = [&](const Context&, const contract::SQLQuery& q, RowSink& rows) -> Error {
    if (auto e = rows.Columns({{"n", "int", "INTEGER"}})) return e;
    if (q.query == "fail") return execError("query_failed", "tabela não existe", true, {{"sqlState", "\"42S02\""}});
    if (auto e = rows.Rows({{"1"}, {"2"}})) return e;
    if (auto e = rows.End(2, false)) return e;
    // An error after End has nothing left to report.
    return execError("internal", "tarde", false);
  };
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  g->sendText(sqlRequest("q1", "ok"));
  g->sendText(sqlRequest("q2", "fail"));
  g->sendText(R"({"type":"request","id":"q3","kind":"sql"})");
  g->sendText(R"({"type":"request","id":"q4","kind":"http"})");
  g->sendText(R"({"type":"request","id":"q5","kind":"ftp"})");
  g->sendText(R"({"type":"request","id":"q6","kind":7})");
  g->sendText(R"({"type":"request","kind":"http"})");
  auto all = collect(*g, {"q1", "q2", "q3", "q4", "q5", "q6"});
  auto q1 = framesFor(all, "q1");
  ASSERT_EQ(q1.size(), 3u);
  EXPECT_EQ(boost::json::serialize(q1[0]),
            R"({"type":"sql_columns","id":"q1","columns":[{"name":"n","type":"int","dbType":"INTEGER"}]})");
  EXPECT_EQ(boost::json::serialize(q1[1]), R"({"type":"sql_rows","id":"q1","rows":[[1],[2]]})");
  EXPECT_EQ(boost::json::serialize(q1[2]), R"({"type":"sql_end","id":"q1","rowCount":2,"truncated":false})");
  auto q2 = framesFor(all, "q2");
  ASSERT_EQ(q2.size(), 2u);
  EXPECT_EQ(
      boost::json::serialize(q2[1]),
      R"({"type":"error","id":"q2","code":"query_failed","message":"tabela não existe","retryable":true,"detail":{"sqlState":"42S02"}})");
  auto msg = [&](const char* id) {
    auto f = framesFor(all, id);
    return f.size() == 1 ? str(f[0], "code") + "/" + str(f[0], "message") : std::string("?");
  };
  EXPECT_EQ(msg("q3"), "bad_request/pedido sql sem corpo");
  EXPECT_EQ(msg("q4"), "bad_request/pedido http sem corpo");
  EXPECT_EQ(msg("q5"), "unsupported/tipo de pedido não suportado por esta versão do agente");
  EXPECT_EQ(msg("q6"), "bad_request/pedido malformado");
  // Nothing more arrives for q1 (the late error) or for the request without id.
  g->sendText(httpRequest("last", "x"));
  auto tail = collect(*g, {"last"});
  EXPECT_TRUE(framesFor(tail, "q1").empty());
  for (const auto& o : tail) EXPECT_NE(str(o, "type"), "error");
  stop();  // before the locals the executor and reach functions use go away
}

TEST_F(TunnelTest, HeartbeatsCarryReachOnlyWhenItChanges) {
  std::mutex mu;
  contract::Reach r1{"http", "", "api.local", 443, "", "https", "/v1", {"GET"}};
  contract::Reach r2{"sql", "firebird", "db.local", 3050, "ERP", "", "", {}};
  std::vector<contract::Reach> current = {r1};
  Options o = opts();
  o.Reach = [&] {
    std::lock_guard lk(mu);
    return current;
  };
  start(o);
  auto g = gw.accept();
  ASSERT_TRUE(g);
  g->challenge("n");
  auto h = g->expectHello("n", pub);
  ASSERT_TRUE(h && h->signatureOk);
  EXPECT_EQ(boost::json::serialize(h->json.at("reach")),
            R"([{"kind":"http","host":"api.local","port":443,"scheme":"https","pathPrefix":"/v1","methods":["GET"]}])");
  g->welcome(
      10);  // 100 ms here: three silent intervals end the session, so keep them longer than a busy machine stalls

  auto nextHeartbeat = [&]() -> boost::json::object {
    auto hb = g->readType("heartbeat", testsupport::Millis(2000));
    if (!hb) ADD_FAILURE() << "no heartbeat";
    g->sendText(R"({"type":"heartbeat_ack"})");
    return hb.value_or(boost::json::object{});
  };
  auto hb = nextHeartbeat();
  EXPECT_FALSE(hb.contains("reach"));
  EXPECT_EQ(str(hb, "agentVersion"), "1.1.0");
  EXPECT_EQ(hb.at("inFlight").as_int64(), 0);
  EXPECT_EQ(str(hb, "sentAt").back(), 'Z');
  EXPECT_FALSE(nextHeartbeat().contains("reach"));

  {
    std::lock_guard lk(mu);
    current = {r2};
  }
  // Heartbeats already being built may still miss the change; then exactly one carries it.
  int carried = 0;
  boost::json::object withReach;
  for (int i = 0; i < 6; ++i) {
    auto b = nextHeartbeat();
    if (b.contains("reach")) {
      ++carried;
      withReach = b;
    }
  }
  EXPECT_EQ(carried, 1);
  EXPECT_EQ(boost::json::serialize(withReach.at("reach")),
            R"([{"kind":"sql","engine":"firebird","host":"db.local","port":3050,"database":"ERP"}])");
  {
    std::lock_guard lk(mu);
    current.clear();
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(nextHeartbeat().contains("reach"));
  {
    std::lock_guard lk(mu);
    current = {r2};
  }
  carried = 0;
  for (int i = 0; i < 6; ++i) carried += nextHeartbeat().contains("reach") ? 1 : 0;
  EXPECT_EQ(carried, 1);
  stop();  // before the locals the executor and reach functions use go away
}

TEST_F(TunnelTest, SilenceEndsTheSessionAfterThreeIntervals) {
  start(opts());
  auto g = connect(pub, 5);  // 50 ms intervals here
  ASSERT_TRUE(g);
  auto w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.state, "disconnected");
  EXPECT_EQ(w->st.lastError, kMsgSilence);
  ASSERT_TRUE(g->waitClosed());
  EXPECT_EQ(g->peerCloseCode(), -1);
  int heartbeats = 0;
  for (const auto& m : g->drainInbox()) heartbeats += parse(m).at("type").as_string() == "heartbeat";
  EXPECT_GE(heartbeats, 1);
  EXPECT_NE(sink->text().find("\"code\":0"), std::string::npos);
  stop();  // before the locals the executor and reach functions use go away
}

TEST_F(TunnelTest, RefusedRequestThreadIsAnsweredBusyAndReleasesItsSlot) {
  start(opts());
  auto g = connect(pub, 10);  // 100 ms heartbeats: three silent ones end the session
  ASSERT_TRUE(g);
  // The heartbeat thread is running once its first frame arrives.
  ASSERT_TRUE(g->readType("heartbeat"));
  taskdetail::failNextStarts(1);
  g->sendText(httpRequest("r1", "u1"));
  auto f = framesFor(collect(*g, {"r1"}), "r1");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(str(f[0], "type"), "error");
  EXPECT_EQ(str(f[0], "code"), "busy");
  EXPECT_TRUE(f[0].at("retryable").as_bool());
  EXPECT_EQ(exec.calls.load(), 0);
  // The id and the slot are free again: the same id is now served.
  g->sendText(httpRequest("r1", "u1"));
  f = framesFor(collect(*g, {"r1"}), "r1");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(str(f[0], "type"), "response");
  EXPECT_EQ(sink->count("não iniciou o pedido; respondido como ocupado"), 1u);
  stop();
}

TEST_F(TunnelTest, RefusedHeartbeatThreadEndsTheSessionCleanly) {
  start(opts());
  taskdetail::failNextStarts(1);  // the heartbeat is the first thread the session starts
  auto g = connect(pub, 1);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->waitClosed());
  EXPECT_EQ(g->peerCloseCode(), 1011);
  auto w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.state, "disconnected");
  EXPECT_NE(w->st.lastError.find("heartbeat"), std::string::npos) << w->st.lastError;
  // The next session starts its heartbeats as usual.
  g = connect(pub, 1);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->readType("heartbeat"));
  stop();
}

// A connection whose writes each take a while, one at a time, and give up
// (like the real one, which then drops the connection) when their context
// ends or their time limit runs out first.
class SlowConn : public Conn {
 public:
  explicit SlowConn(Duration perWrite) : perWrite_(perWrite) {}
  std::string subprotocol() const override { return "durev-iziru.v1"; }
  Result<Message> read(const Context& ctx, Duration) override {
    ctx.wait();
    return ctx.err();
  }
  Error writeText(const Context& ctx, std::string_view, Duration timeout) override {
    std::lock_guard lk(mu_);
    if (ctx.done()) {
      ++givenUp;
      return ctx.err();
    }
    if (timeout.count() > 0 && timeout < perWrite_) {
      (void)ctx.sleepFor(timeout);  // either way the write is given up
      ++givenUp;
      return ErrDeadlineExceeded;
    }
    if (ctx.sleepFor(perWrite_)) {
      ++givenUp;
      return ctx.err();
    }
    ++written;
    return {};
  }
  void close(int, std::string_view) override {}
  void drop() override {}

  std::atomic<int> written{0};
  std::atomic<int> givenUp{0};

 private:
  Duration perWrite_;
  std::mutex mu_;
};

TEST_F(TunnelTest, FramesQueuedForTheWriteLockKeepTheirWholeTimeLimit) {
  // 16 frames of 20 ms each queue for 320 ms in all, beyond a 200 ms limit:
  // counted from before the lock, the last ones would be given up unwritten
  // on a connection that stays open.
  Options o = opts();
  o.WriteTimeout = 200ms;
  Client c(o);
  auto conn = std::make_shared<SlowConn>(20ms);
  auto s = std::make_shared<Session>(c, conn, cred, "n", "[]");
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&] {
      if (s->send(Context::Background(), R"({"type":"heartbeat_ack"})")) ++failed;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(conn->written.load(), 16);
  EXPECT_EQ(conn->givenUp.load(), 0);
}

TEST_F(TunnelTest, GatewayErrorIsOnlyLogged) {
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  g->sendText(R"({"type":"error","id":null,"code":"bad_frame","message":"quadro ruim","retryable":false})");
  g->sendText("não é json");
  g->sendBinary("\x00\x01");
  g->sendText(R"({"type":"whatever"})");
  g->sendText(httpRequest("r", "x"));
  auto all = collect(*g, {"r"});
  EXPECT_EQ(framesFor(all, "r").size(), 1u);
  EXPECT_TRUE(eventually([&] { return sink->count("Zirod recusou uma mensagem do agente") != 0; }));
  EXPECT_NE(sink->text().find("quadro ruim"), std::string::npos);
  stop();  // before the locals the executor and reach functions use go away
}

}  // namespace
}  // namespace durev::tunnel::testing
