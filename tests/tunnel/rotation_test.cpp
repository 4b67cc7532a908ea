/*
 * Tests agent key rotation against the test gateway. A marker file, or a key older than the
 * maximum age, makes the client send one rotate_key per connection, carrying a pending key that is
 * stored on disk and signs a text built from the agent id, the connection nonce and that key. A
 * rotate_key_ok with the matching id marks the pending key accepted and removes the marker. The
 * next connection's hello is then signed with the new key, which is promoted.
 */
#include <boost/json.hpp>

#include "gateway/gateway_ca.h"
#include "harness.h"

namespace durev::tunnel::testing {
namespace {

bool fileExists(const std::string& p) { return std::filesystem::exists(p); }

TEST_F(TunnelTest, MarkerRotationAcceptedThenPromotedOnNextConnection) {
  { std::ofstream(markerPath) << ""; }
  Options o = opts();
  o.RotateMarkerPath = markerPath;
  start(o);
  auto g = connect(pub, 2);  // 20 ms heartbeats
  ASSERT_TRUE(g);
  auto rk = g->readType("rotate_key");
  ASSERT_TRUE(rk);
  std::string id = str(*rk, "id");
  std::string newPub = str(*rk, "publicKey");
  EXPECT_EQ(id.size(), 36u);
  // 43 unpadded base64url characters hold 32 bytes, the Ed25519 public key size.
  EXPECT_EQ(newPub.size(), 43u);
  EXPECT_NE(newPub, pub);
  std::string text = contract::RotationText("ag-1", g->nonce(), newPub);
  EXPECT_TRUE(testsupport::VerifyEd25519(newPub, text, str(*rk, "signature")));
  // Only the new key verifies, so the frame proves the agent holds the pending private key.
  EXPECT_FALSE(testsupport::VerifyEd25519(pub, text, str(*rk, "signature")));
  auto onDisk = credential::Load(credPath);
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(credential::PublicKeyB64URL(*credential::PrivateKey(onDisk->pendingKey)), newPub);
  EXPECT_FALSE(onDisk->pendingAccepted);

  // However many heartbeats follow, no second rotate_key on this connection.
  int heartbeats = 0, rotations = 0;
  // Heartbeats are acked while reading so the session does not end for silence; at 20 ms each, 300
  // ms leaves room for far more than three.
  auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    auto m = g->read(testsupport::Millis(100));
    if (!m) continue;
    auto t = boost::json::parse(*m).as_object().at("type").as_string();
    heartbeats += t == "heartbeat";
    rotations += t == "rotate_key";
    if (t == "heartbeat") g->sendText(R"({"type":"heartbeat_ack"})");
  }
  EXPECT_GE(heartbeats, 3);
  EXPECT_EQ(rotations, 0);

  // Another id, or none, changes nothing.
  g->sendText(R"({"type":"rotate_key_ok","id":"outro"})");
  g->sendText(R"({"type":"rotate_key_ok"})");
  // Frames are handled in order: once this one is answered, those were seen.
  g->sendText(R"({"type":"request","id":"probe","kind":"ftp"})");
  // An unsupported kind is answered with an error at once, which marks where the earlier frames
  // were already handled.
  ASSERT_TRUE(g->readType("error"));
  EXPECT_TRUE(fileExists(markerPath));
  EXPECT_FALSE(credential::Load(credPath)->pendingAccepted);

  g->sendText(R"({"type":"rotate_key_ok","id":")" + id + R"("})");
  EXPECT_TRUE(eventually([&] { return !fileExists(markerPath); }));
  EXPECT_FALSE(fileExists(markerPath));
  onDisk = credential::Load(credPath);
  EXPECT_TRUE(onDisk->pendingAccepted);
  EXPECT_EQ(onDisk->key, key);  // the old key stays for this connection

  // Taken before the reconnect, so the promoted key's creation time must be no earlier.
  Time before = now();
  g->close(4000);
  auto g2 = gw.accept();
  ASSERT_TRUE(g2);
  g2->challenge("n2");
  // The accepted pending key, not the old one, must sign this hello.
  auto h = g2->expectHello("n2", newPub);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->signatureOk);
  g2->welcome(100);
  // Promotion only follows the welcome, so the file is polled.
  EXPECT_TRUE(eventually([&] { return credential::Load(credPath)->pendingKey.empty(); }));
  onDisk = credential::Load(credPath);
  EXPECT_EQ(credential::PublicKeyB64URL(*credential::PrivateKey(onDisk->key)), newPub);
  EXPECT_TRUE(onDisk->pendingKey.empty());
  EXPECT_FALSE(onDisk->pendingAccepted);
  EXPECT_GE(onDisk->keyCreatedAt, before);
  // Nothing due any more: no rotate_key on the new connection.
  EXPECT_FALSE(g2->readType("rotate_key", testsupport::Millis(150)));
  EXPECT_EQ(sink->count("pedido de troca de chave enviado"), 1u);
  EXPECT_EQ(sink->count("Zirod aceitou a chave nova; passa a valer na próxima conexão"), 1u);
  EXPECT_EQ(sink->count("chave do agente trocada"), 1u);
}

TEST_F(TunnelTest, RotationByAgeOnlyWhenTheAgeIsKnown) {
  // A zero creation time never rotates by age.
  cred.keyCreatedAt = Time();
  saveCred();
  start(opts());
  auto g = connect(pub, 2);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->readType("rotate_key", testsupport::Millis(150)));
  stop();
  rearm();
  // One second past the maximum age makes a rotation due by age alone.
  cred.keyCreatedAt = Time::Now().Add(-credential::kKeyMaxAge - Duration(1s));
  saveCred();
  start(opts());
  g = connect(pub, 100);
  ASSERT_TRUE(g);
  auto rk = g->readType("rotate_key");
  ASSERT_TRUE(rk);
  EXPECT_TRUE(testsupport::VerifyEd25519(
      str(*rk, "publicKey"), contract::RotationText("ag-1", g->nonce(), str(*rk, "publicKey")), str(*rk, "signature")));
}

TEST_F(TunnelTest, UnansweredPendingKeyIsReusedWithANewId) {
  { std::ofstream(markerPath) << ""; }
  Options o = opts();
  o.RotateMarkerPath = markerPath;
  start(o);
  auto g = connect(pub);
  ASSERT_TRUE(g);
  auto rk1 = g->readType("rotate_key");
  ASSERT_TRUE(rk1);
  g->close(4000);
  // Without rotate_key_ok the pending key stays unaccepted, so the next connection asks again.
  g = connect(pub);  // not accepted: the old key still signs
  ASSERT_TRUE(g);
  auto rk2 = g->readType("rotate_key");
  ASSERT_TRUE(rk2);
  EXPECT_EQ(str(*rk1, "publicKey"), str(*rk2, "publicKey"));
  EXPECT_NE(str(*rk1, "id"), str(*rk2, "id"));
  EXPECT_NE(str(*rk1, "signature"), str(*rk2, "signature"));  // bound to each connection's nonce
}

}  // namespace
}  // namespace durev::tunnel::testing
