#pragma once
// A real gateway for tunnel tests: a TLS WebSocket server on 127.0.0.1 with a
// port chosen by the system and a certificate from a CA made at test time.
// Each accepted connection is driven from the test's own thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "gateway/gateway_ca.h"

namespace durev::testsupport {

using Millis = std::chrono::milliseconds;

// How the gateway answers the upgrade.
enum class UpgradeMode {
  kNormal,            // selects the first offered subprotocol
  kRefuse426,         // HTTP 426 Upgrade Required
  kNoSubprotocol,     // accepts without selecting any subprotocol
  kOtherSubprotocol,  // selects "durev-iziru.v99"
  kHangup,            // reads the upgrade request and drops the connection
};

struct UpgradeRequest {
  std::string target;
  std::string user_agent;
  std::string protocols;   // Sec-WebSocket-Protocol as offered
  std::string extensions;  // Sec-WebSocket-Extensions as offered
};

class GatewayConn {
 public:
  struct Impl;
  explicit GatewayConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const UpgradeRequest& upgrade() const;

  bool send_text(const std::string& text);
  bool send_binary(const std::string& data);
  bool send_json(const boost::json::object& o);
  // Starts a write without waiting for it (an oversize frame that the agent
  // will refuse mid-way would otherwise block the test).
  void send_text_nowait(std::string text);

  // The next message from the agent (text or binary), or nullopt when none
  // came within the timeout or the connection ended.
  std::optional<std::string> read(Millis timeout = Millis(5000));
  // The next message of this type, skipping others (heartbeats, ...).
  std::optional<boost::json::object> read_type(const std::string& type, Millis timeout = Millis(5000));
  // Every message received and not yet read, without waiting.
  std::vector<std::string> drain_inbox();

  // Waits for the connection to end; true when it did.
  bool wait_closed(Millis timeout = Millis(5000));
  // The close status the agent sent, -1 when it dropped without one.
  int peer_close_code() const;
  std::string peer_close_reason() const;

  void close(int code, const std::string& reason = "");
  void drop();

  // Protocol steps.
  void challenge(const std::string& nonce);
  // Reads the hello and checks its signature over the tunnel text with the
  // given public key; nullopt when no hello came.
  struct Hello {
    boost::json::object json;
    bool signature_ok = false;
  };
  std::optional<Hello> expect_hello(const std::string& nonce, const std::string& public_key_b64url,
                                    Millis timeout = Millis(5000));
  void welcome(int heartbeat_seconds = 20, int max_in_flight = 0, const std::string& name = "Agente de teste");
  // challenge + hello + welcome in one go; true when the hello verified.
  bool handshake(const std::string& public_key_b64url, int heartbeat_seconds = 20, int max_in_flight = 0);
  const std::string& nonce() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A bare HTTP CONNECT proxy on 127.0.0.1 that records what it was asked.
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;
  int port() const;
  std::string url(const std::string& userinfo = "") const;
  // Sends every tunnel to 127.0.0.1:port whatever host was asked for, so a
  // test can reach the gateway under a name its certificate does not carry.
  void set_upstream_port(int port);
  // Request heads ("CONNECT ... \r\n...") received so far.
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A plain "ws://" WebSocket server (development builds only speak to it):
// accepts connections, selects the first offered subprotocol, sends
// `greeting` and echoes back every text message.
class TestPlainGateway {
 public:
  explicit TestPlainGateway(std::string greeting);
  ~TestPlainGateway();
  TestPlainGateway(const TestPlainGateway&) = delete;
  TestPlainGateway& operator=(const TestPlainGateway&) = delete;
  std::string url() const;  // "ws://127.0.0.1:<port>/agent/v1/tunnel"
  std::vector<UpgradeRequest> upgrades() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class TestGateway {
 public:
  explicit TestGateway(UpgradeMode mode = UpgradeMode::kNormal);
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  int port() const;
  // "wss://127.0.0.1:<port>/agent/v1/tunnel": no name lookup needed, and the
  // certificate carries the address
  std::string url() const;
  const std::string& ca_pem() const;
  void set_mode(UpgradeMode mode);

  // The next upgraded connection (or, for the refusing modes, upgrade
  // attempt), nullptr when none came within the timeout.
  std::shared_ptr<GatewayConn> accept(Millis timeout = Millis(5000));
  // Upgrade requests seen so far, accepted or not.
  std::vector<UpgradeRequest> upgrades() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace durev::testsupport
