/*
 * Tests for the tunnel client against the harness's scripted gateway: the challenge, signed hello
 * and welcome handshake; how close codes, drain messages and refusals map to the published status,
 * the next wait and the attempt counter; how credentials are kept, switched or marked on refusal
 * and revocation; and the backoff limits. Each test starts the client with opts(), plays the
 * gateway side through accept() or connect() and frames, then reads outcomes from nextWait(), the
 * status writer and the log sink. Tests that need a different gateway mode or option call stop()
 * and rearm() before starting again.
 */
#include "tunnel/client.h"

#include "gateway/gateway_ca.h"
#include "harness.h"

namespace durev::tunnel::testing {
namespace {

// With Reach returning no entries, the hello must still carry a "reach" key holding an empty
// array. The gateway side then drives challenge, hello and welcome in that order before the status
// is checked.
TEST_F(TunnelTest, HandshakeSignsTheNonceAndReportsConnected) {
  Options o = opts();
  o.Reach = [] { return std::vector<contract::Reach>{}; };
  start(o);
  auto g = gw.accept();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->upgrade().userAgent, "durev-iziru/1.1.0");
  EXPECT_EQ(g->upgrade().protocols, "durev-iziru.v1");
  g->challenge("nonce-123");
  auto hello = g->expectHello("nonce-123", pub);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->signatureOk);
  EXPECT_EQ(str(hello->json, "agentId"), "ag-1");
  EXPECT_EQ(str(hello->json, "agentVersion"), "1.1.0");
  EXPECT_EQ(str(hello->json, "os"), "linux");
  EXPECT_EQ(str(hello->json, "arch"), "amd64");
  EXPECT_EQ(str(hello->json, "hostname"), "maquina");
  ASSERT_TRUE(hello->json.if_contains("reach"));
  EXPECT_TRUE(hello->json.at("reach").as_array().empty());
  // The third argument reappears as the status name checked below.
  g->welcome(100, 0, "Nome do Zirod");
  // Waiting for Connects first makes the later exact count of 1 meaningful rather than racing the
  // handshake.
  EXPECT_TRUE(eventually([&] { return client->Connects() != 0; }));
  EXPECT_EQ(client->Connects(), 1);
  EXPECT_TRUE(eventually([&] { return writer->Get().state == "connected"; }));
  auto st = writer->Get();
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.contract, 1);
  EXPECT_EQ(st.name, "Nome do Zirod");
  EXPECT_EQ(st.agentId, "ag-1");
  EXPECT_EQ(st.companyName, "ACME");
  EXPECT_TRUE(st.connectedAt && st.lastSeenAt);
  EXPECT_EQ(st.lastError, "");
  EXPECT_TRUE(eventually([&] { return sink->count("conectado ao Zirod") != 0; }));
  EXPECT_EQ(sink->count("conectado ao Zirod"), 1u);

  // Stopping cancels the client's context, so the returned error both reads as a cancellation and
  // matches ErrCanceled.
  Error err = stopWithResult();
  EXPECT_EQ(err.text(), "túnel encerrado: context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled));
  // The agent's own stop drops the connection without a close message.
  ASSERT_TRUE(g->waitClosed());
  EXPECT_EQ(g->peerCloseCode(), -1);
}

// Trace with the welcome at T: a frame at T+3s sets lastSeenAt to T+3s; a frame at T+6s is only 3
// s after that and is ignored; a frame at T+8s is exactly 5 s after the update and counts. So the
// 5 s bound is inclusive.
TEST_F(TunnelTest, ReceivedFramesRefreshLastSeenAtAtMostEvery5s) {
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  EXPECT_TRUE(eventually([&] { return writer->Get().state == "connected"; }));
  Time welcomed = *writer->Get().lastSeenAt;
  advance(3s);
  g->sendText(R"({"type":"heartbeat_ack"})");  // the first frame always counts
  EXPECT_TRUE(eventually([&] { return *writer->Get().lastSeenAt != welcomed; }));
  EXPECT_EQ(*writer->Get().lastSeenAt, welcomed.Add(3s));
  advance(3s);
  g->sendText(R"({"type":"heartbeat_ack"})");  // too soon after the last update
  // The unsupported request draws an error reply, and reading it proves the heartbeat_ack before
  // it was already handled when lastSeenAt is checked.
  g->sendText(R"({"type":"request","id":"r","kind":"ftp"})");
  ASSERT_TRUE(g->readType("error"));
  EXPECT_EQ(*writer->Get().lastSeenAt, welcomed.Add(3s));
  // Five seconds after the last update, by the agent's clock, the next frame counts again.
  advance(2s);
  g->sendText(R"({"type":"heartbeat_ack"})");
  EXPECT_TRUE(eventually([&] { return *writer->Get().lastSeenAt != welcomed.Add(3s); }));
  EXPECT_EQ(*writer->Get().lastSeenAt, welcomed.Add(8s));
}

TEST_F(TunnelTest, CloseCodesMapToStateWaitAndStatus) {
  struct Case {
    int code;  // 0: the gateway drops the connection
    std::string state;
    Duration minWait, maxWait;
    std::string message;  // empty: only checked to be non-empty
    bool advances;
  };
  std::vector<Case> cases = {
      {1001, "disconnected", 1s, 5s, "", false},
      {4503, "disconnected", 1s, 5s, "", false},
      {4409, "replaced", 5min, 5min, std::string(kMsgReplaced), false},
      {4426, "contract_unsupported", 1h, 1h, std::string(kMsgUnsupported), false},
      {4000, "disconnected", 1ms, 1s + 1ms, "websocket: close 4000", true},
      {0, "disconnected", 1ms, 2s + 1ms, "", true},
  };
  // One client serves every case so attempts accumulates; only the cases marked advances raise it.
  // For 4000 the count becomes 1 and the wait stays within 1 s; for the drop it becomes 2 and the
  // wait stays within 2 s, the ceilings BackoffCeilings checks for 0 and 1.
  start(opts());
  int attempts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto g = connect(pub);
    ASSERT_TRUE(g);
    if (c.code) {
      g->close(c.code);
    } else {
      g->drop();
    }
    auto w = nextWait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->st.state, c.state);
    EXPECT_GE(w->d, c.minWait);
    EXPECT_LE(w->d, c.maxWait);
    // An empty expected message only requires some error text.
    if (!c.message.empty()) {
      EXPECT_EQ(w->st.lastError, c.message);
    } else {
      EXPECT_FALSE(w->st.lastError.empty());
    }
    EXPECT_TRUE(w->st.disconnectedAt);
    EXPECT_TRUE(w->st.connectedAt);
    EXPECT_EQ(w->st.inFlight, 0);
    if (c.advances) ++attempts;
    EXPECT_EQ(w->attempts, attempts);
  }
  // Each case logs the reconnect line at least once.
  EXPECT_GE(sink->count("túnel caiu, reconectando"), cases.size());
  EXPECT_EQ(sink->count(kMsgReplaced), 2u);  // the warning and the status line's reason
}

// A drain's reconnectAfterMs replaces the wait only when 4503 follows; after 4401 the state is
// auth_failing and the usual short wait applies. The maintenance line is logged either way.
TEST_F(TunnelTest, DrainWaitIsUsedOnlyByGoingAway) {
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  g->sendText(R"({"type":"drain","reconnectAfterMs":15000})");
  g->close(4503);
  auto w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->d, Duration(15s));
  EXPECT_EQ(w->st.state, "disconnected");

  g = connect(pub);
  ASSERT_TRUE(g);
  g->sendText(R"({"type":"drain","reconnectAfterMs":15000})");
  g->close(4401);
  w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.state, "auth_failing");
  EXPECT_LE(w->d, Duration(1s + 1ms));
  EXPECT_NE(sink->text().find("Zirod em manutenção: reconecta em seguida"), std::string::npos);
}

// The cap is ten years, 315,360,000 s. Millisecond counts far beyond it, one of them int64's
// maximum, must yield exactly the cap and never a wrapped or negative duration.
TEST_F(TunnelTest, HugeDrainWaitIsClampedNotWrapped) {
  const Duration longest = std::chrono::seconds(int64_t{10} * 365 * 24 * 3600);
  struct Case {
    std::string ms;
    Duration want;
  } cases[] = {{"18446744073710", longest}, {"9223372036854775807", longest}, {"-5", Duration(0)}};
  start(opts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    auto g = connect(pub);
    ASSERT_TRUE(g);
    g->sendText(R"({"type":"drain","reconnectAfterMs":)" + c.ms + "}");
    g->close(4503);
    auto w = nextWait();
    ASSERT_TRUE(w);
    // A zero want marks the negative input, which must fall back to the normal range.
    if (c.want.count() > 0) {
      EXPECT_EQ(w->d, c.want);
    } else {
      // No usable wait from the gateway: the usual 1 to 5 s.
      EXPECT_GE(w->d, Duration(1s));
      EXPECT_LE(w->d, Duration(5s));
    }
  }
}

TEST_F(TunnelTest, RefusedContractAtUpgrade) {
  // For each mode the client must settle on contract_unsupported with a one-hour wait.
  for (auto mode : {testsupport::UpgradeMode::kRefuse426, testsupport::UpgradeMode::kNoSubprotocol,
                    testsupport::UpgradeMode::kOtherSubprotocol}) {
    // A fresh client per mode: the running one retries every few
    // milliseconds, so the gateway is never quiet long enough to switch.
    stop();
    rearm();
    gw.setMode(mode);
    start(opts());
    auto w = nextWait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->st.state, "contract_unsupported");
    EXPECT_EQ(w->st.lastError, kMsgUnsupported);
    EXPECT_EQ(w->d, Duration(1h));
    // In the two subprotocol modes the upgrade itself completes, so a connection is accepted and
    // the client closes it with 1002 "subprotocol"; with kRefuse426 there is no connection to
    // accept.
    if (mode != testsupport::UpgradeMode::kRefuse426) {
      auto g = gw.accept();
      ASSERT_TRUE(g);
      ASSERT_TRUE(g->waitClosed());
      EXPECT_EQ(g->peerCloseCode(), 1002);
      EXPECT_EQ(g->peerCloseReason(), "subprotocol");
    }
    stop();
    while (gw.accept(testsupport::Millis(100))) {}  // stopped: this ends
    // Leftover waits from this mode are discarded so the next mode's nextWait sees only its own.
    clearWaits();
  }
}

// Three attempts, each breaking the handshake differently: a welcome before any challenge, a
// request before the welcome, and a binary frame.
TEST_F(TunnelTest, HandshakeOutOfOrderClosesWith1002) {
  start(opts());
  auto g = gw.accept();
  ASSERT_TRUE(g);
  g->sendText(R"({"type":"welcome"})");
  ASSERT_TRUE(g->waitClosed());
  EXPECT_EQ(g->peerCloseCode(), 1002);
  EXPECT_EQ(g->peerCloseReason(), "expected challenge");
  auto w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.lastError, "o Zirod não mandou o desafio");
  EXPECT_EQ(w->st.state, "disconnected");

  g = gw.accept();
  ASSERT_TRUE(g);
  g->challenge("n1");
  ASSERT_TRUE(g->expectHello("n1", pub));
  g->sendText(R"({"type":"request","id":"x"})");
  ASSERT_TRUE(g->waitClosed());
  EXPECT_EQ(g->peerCloseCode(), 1002);
  EXPECT_EQ(g->peerCloseReason(), "expected welcome");
  w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.lastError, "o Zirod não confirmou a conexão");

  g = gw.accept();
  ASSERT_TRUE(g);
  g->sendBinary("\x01");
  // For the binary frame the error is reported first and the client then drops the connection
  // without a close frame, hence -1.
  w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.lastError, "frame binário inesperado");
  ASSERT_TRUE(g->waitClosed());
  EXPECT_EQ(g->peerCloseCode(), -1);
}

TEST_F(TunnelTest, SilentGatewayDuringHandshakeTimesOut) {
  Options o = opts();
  // The gateway accepts but never sends a challenge, so the 100 ms hello timeout ends the read.
  o.HelloTimeout = 100ms;
  start(o);
  auto g = gw.accept();
  ASSERT_TRUE(g);
  auto w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.state, "disconnected");
  // rfind with position 0 is a prefix test.
  EXPECT_EQ(w->st.lastError.rfind("leitura: ", 0), 0u) << w->st.lastError;
}

// A client is built but never started; only its backoff is sampled. Each n gets 3000 draws, each
// at least 1 ms, and the largest must land between 90% of the ceiling and the ceiling plus 1 ms,
// which shows jitter below a cap. Ceilings double from 1 s (n=5 gives 32 s) and stay at 60 s from
// n=6, also for n=31 and 1000.
TEST_F(TunnelTest, BackoffCeilings) {
  Options o;
  o.CredentialPath = credPath;
  Client c(o);
  auto maxOf = [&](int n) {
    Duration m{};
    for (int i = 0; i < 3000; ++i) {
      Duration d = ClientTestPeer::backoff(c, n);
      EXPECT_GE(d, Duration(1ms));
      m = std::max(m, d);
    }
    return m;
  };
  std::vector<std::pair<int, Duration>> ceilings = {{0, 1s},  {1, 2s},   {2, 4s},   {5, 32s},   {6, 60s},
                                                    {7, 60s}, {30, 60s}, {31, 60s}, {1000, 60s}};
  for (auto [n, ceiling] : ceilings) {
    Duration m = maxOf(n);
    EXPECT_LE(m, ceiling + Duration(1ms)) << n;
    EXPECT_GT(m, ceiling * 9 / 10) << n;
  }
}

TEST_F(TunnelTest, LongConnectionResetsTheCounter) {
  start(opts());
  // Two dropped connections bring the attempt counter to 2.
  for (int i = 0; i < 2; ++i) {
    auto g = gw.accept();
    ASSERT_TRUE(g);
    g->drop();
    ASSERT_TRUE(nextWait());
  }
  // A connection lasting 59 s does not reset the counter, so its failure makes 3; one lasting 60 s
  // resets it, so its failure counts as 1.
  for (auto [lasted, want] : std::vector<std::pair<Duration, int>>{{59s, 3}, {60s, 1}}) {
    SCOPED_TRACE(lasted.count());
    int64_t before = client->Connects();
    auto g = connect(pub);
    ASSERT_TRUE(g);
    // Waiting for Connects to change ensures the clock advance starts after the connection is
    // established.
    EXPECT_TRUE(eventually([&] { return client->Connects() != before; }));
    advance(lasted);
    g->close(4000);
    auto w = nextWait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->attempts, want);
  }
}

// With a pending key saved, each 4401 refusal switches key for the next hello: current, pending,
// current.
TEST_F(TunnelTest, AuthRefusalAlternatesKeysWhileAKeyIsPending) {
  std::string pending = *credential::NewKey();
  std::string pendingPub = credential::PublicKeyB64URL(*credential::PrivateKey(pending));
  cred.pendingKey = pending;
  saveCred();
  start(opts());
  for (const std::string& want : {pub, pendingPub, pub}) {
    auto g = gw.accept();
    ASSERT_TRUE(g);
    g->challenge("n-" + NewUUID());
    auto h = g->expectHello(g->nonce(), want);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->signatureOk);
    g->close(4401);
    auto w = nextWait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->st.state, "auth_failing");
    EXPECT_EQ(w->st.lastError, kMsgAuthRefused);
  }
}

// Without a pending key every hello uses the current key and attempts climbs 1 to 4. The first
// refusal is followed by 24 h and the second by 1 s more, so from the third refusal on the give-up
// message replaces the refusal message.
TEST_F(TunnelTest, AuthRefusalWithoutPendingKeepsTheKeyAndGivesUpAfter24h) {
  start(opts());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto g = gw.accept();
    ASSERT_TRUE(g);
    g->challenge("n-" + NewUUID());
    auto h = g->expectHello(g->nonce(), pub);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->signatureOk);
    g->close(4401);
    auto w = nextWait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->st.state, "auth_failing");
    EXPECT_EQ(w->attempts, i + 1);
    if (i == 0) {
      EXPECT_EQ(w->st.lastError, kMsgAuthRefused);
      advance(24h);
    } else if (i == 1) {
      // Exactly 24 h is not yet more than 24 h.
      EXPECT_EQ(w->st.lastError, kMsgAuthRefused);
      advance(1s);
    } else {
      EXPECT_EQ(w->st.lastError, kMsgAuthGiveUp);
    }
  }
  EXPECT_EQ(sink->count(kMsgAuthGiveUp), 4u);  // error line and reason, twice
}

// 4403 marks the stored credential with revokedAt, drops the bulk work once, and leaves a 5 s poll
// with no reconnect.
TEST_F(TunnelTest, RevocationMarksTheCredentialAndDropsBulk) {
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  g->close(4403);
  auto w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.state, "revoked");
  EXPECT_EQ(w->st.lastError, kMsgRevokedState);
  EXPECT_EQ(w->d, Duration(5s));
  EXPECT_EQ(exec.drops.load(), 1);
  auto loaded = credential::Load(credPath);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->revokedAt);
  EXPECT_EQ(sink->count("agente revogado pelo Zirod: túnel encerrado; pareie de novo para voltar"), 1u);
  // It polls and does not connect again.
  EXPECT_FALSE(gw.accept(100ms));
}

TEST_F(TunnelTest, UnsavedRevocationWaitsBeforeTheNextCycle) {
  Options o = opts();
  o.IdleWait = 7s;
  // Saving always fails here, so the revocation cannot be written.
  o.SaveCredential = [](const std::string&, const credential::Credential&) { return Error::New("disco cheio"); };
  start(o);
  auto g = connect(pub);
  ASSERT_TRUE(g);
  g->close(4403);
  auto w = nextWait();
  ASSERT_TRUE(w);
  // The wait equals the configured IdleWait.
  EXPECT_EQ(w->d, Duration(7s));
  // While it waits the status says what happened, not "connected".
  EXPECT_EQ(w->st.state, "revoked");
  EXPECT_EQ(w->st.lastError, kMsgRevokedState);
  EXPECT_EQ(sink->count("não gravou a revogação"), 1u);
  EXPECT_NE(sink->text().find("disco cheio"), std::string::npos);
}

TEST_F(TunnelTest, RevocationLeavesANewerCredentialAlone) {
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  // "pair --force" while connected: another agent id and key on disk.
  credential::Credential newer = cred;
  newer.agentId = "ag-2";
  newer.key = *credential::NewKey();
  // Save returns an empty Error on success, which tests false.
  ASSERT_FALSE(credential::Save(credPath, newer));
  // The revocation must not mark the newer credential; the next hello uses its agent id and key
  // and the file stays exactly as saved.
  g->close(4403);
  // The next attempt already uses the new pairing, unmarked.
  auto g2 = gw.accept();
  ASSERT_TRUE(g2);
  g2->challenge("n2");
  auto h = g2->expectHello("n2", credential::PublicKeyB64URL(*credential::PrivateKey(newer.key)));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->signatureOk);
  EXPECT_EQ(str(h->json, "agentId"), "ag-2");
  auto onDisk = credential::Load(credPath);
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(*onDisk, newer);
  EXPECT_EQ(sink->count("credencial trocada durante a conexão: a revogação não a altera"), 1u);
}

TEST_F(TunnelTest, RevocationDoesNotRecreateARemovedCredential) {
  start(opts());
  auto g = connect(pub);
  ASSERT_TRUE(g);
  // Without the file the revocation has nothing to mark and must not write a new one; the state
  // becomes unpaired.
  std::filesystem::remove(credPath);  // "unpair" while connected
  g->close(4403);
  auto w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.state, "unpaired");
  EXPECT_FALSE(std::filesystem::exists(credPath));
}

TEST_F(TunnelTest, CorruptPendingKeyIsDroppedOnceAndTheKeyUsed) {
  cred.pendingKey = "isto não é uma chave";
  saveCred();
  start(opts());
  // Three refusals in a row: the unreadable pending key is never tried, it is removed from disk
  // with the current key kept, and the log line appears once.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto g = gw.accept();
    ASSERT_TRUE(g);
    g->challenge("n-" + std::to_string(i));
    // Never the undecodable pending key, also after a refusal.
    auto h = g->expectHello(g->nonce(), pub);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->signatureOk);
    g->close(4401);
    auto w = nextWait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->st.state, "auth_failing");
  }
  auto onDisk = credential::Load(credPath);
  ASSERT_TRUE(onDisk.ok());
  EXPECT_TRUE(onDisk->pendingKey.empty());
  EXPECT_EQ(onDisk->key, key);
  EXPECT_EQ(sink->count("chave pendente ilegível descartada; segue com a chave atual"), 1u);
}

TEST_F(TunnelTest, UnreadableCredentialIsUnpairedWithItsError) {
  { std::ofstream(credPath) << "isto não é json"; }
  start(opts());
  auto w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.state, "unpaired");
  EXPECT_EQ(w->st.lastError.rfind("credencial ilegível: ", 0), 0u) << w->st.lastError;
  EXPECT_EQ(w->d, Duration(5s));
  EXPECT_FALSE(gw.accept(50ms));
}

TEST_F(TunnelTest, PlainAddressOnlyWhenAllowed) {
  testsupport::TestPlainGateway plain(R"({"type":"challenge","nonce":"n"})");
  cred.tunnelUrl = plain.url();
  saveCred();
  Options o = opts();
  o.AllowPlainWS = false;  // what a release build has
  start(o);
  auto w = nextWait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->st.state, "disconnected");
  EXPECT_EQ(w->st.lastError, "não conectou ao Zirod: endereço do túnel precisa ser wss://");
  EXPECT_TRUE(plain.upgrades().empty());
  stop();
  // Drains waits left from the first run before rearming.
  while (nextWait(10ms)) {}

  rearm();
  o.AllowPlainWS = true;  // a development build
  start(o);
  w = nextWait();
  ASSERT_TRUE(w);
  // The echo server answers the hello with the hello itself.
  EXPECT_EQ(w->st.lastError, "o Zirod não confirmou a conexão");
  EXPECT_FALSE(plain.upgrades().empty());
}

TEST_F(TunnelTest, UnpairedAndStopDuringAWait) {
  std::filesystem::remove(credPath);
  Options o = opts();
  // A null Sleep makes the one-hour idle wait real, so stopping within 2 s shows the wait ends on
  // cancellation.
  o.Sleep = nullptr;  // the real wait
  o.IdleWait = 1h;
  start(o);
  EXPECT_TRUE(eventually([&] { return writer->Get().state == "unpaired"; }));
  auto st = writer->Get();
  EXPECT_EQ(st.state, "unpaired");
  EXPECT_EQ(st.lastError, credential::ErrNotPaired.text());
  auto t0 = std::chrono::steady_clock::now();
  Error err = stopWithResult();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(err.text(), "túnel encerrado: context canceled");
}

// A pending key is saved, then the agent id changes on disk during a refused attempt.
TEST_F(TunnelTest, NewAgentIdResetsCounterAndAlternation) {
  cred.pendingKey = *credential::NewKey();
  saveCred();
  start(opts());
  auto g = gw.accept();
  ASSERT_TRUE(g);
  g->challenge("n");
  ASSERT_TRUE(g->expectHello("n", pub));
  // Another pairing lands on disk while this attempt is refused.
  cred.agentId = "ag-2";
  saveCred();
  g->close(4401);
  auto w = nextWait();
  ASSERT_TRUE(w);
  // The refusal still counts as 1 attempt.
  EXPECT_EQ(w->attempts, 1);
  g = gw.accept();
  ASSERT_TRUE(g);
  g->challenge("n2");
  // Without the reset the refusal would have flipped to the pending key.
  auto h = g->expectHello("n2", pub);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->signatureOk);
  EXPECT_EQ(str(h->json, "agentId"), "ag-2");
  g->drop();
  w = nextWait();
  ASSERT_TRUE(w);
  // Still 1: after the new agent id the counter started over, so the drop is the first failure
  // again.
  EXPECT_EQ(w->attempts, 1);
}

}  // namespace
}  // namespace durev::tunnel::testing
