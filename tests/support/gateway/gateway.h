#pragma once
// A real gateway for tunnel tests: the development gateway's WebSocket server
// over TLS on 127.0.0.1 with a port chosen by the system and a certificate
// from a CA made at test time. Each accepted connection is driven from the
// test's own thread.

#include <memory>
#include <string>
#include <vector>

#include "core/server.h"
#include "gateway/gateway_ca.h"

namespace durev::testsupport {

using Millis = devgateway::Millis;
using UpgradeMode = devgateway::UpgradeMode;
using UpgradeRequest = devgateway::UpgradeRequest;
using GatewayConn = devgateway::Conn;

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
  const std::string& caPEM() const;
  void setMode(UpgradeMode mode);

  // The next upgraded connection, nullptr when none came within the timeout.
  std::shared_ptr<GatewayConn> accept(Millis timeout = Millis(5000));
  // Upgrade requests seen so far, accepted or not.
  std::vector<UpgradeRequest> upgrades() const;

 private:
  GatewayCA ca_;
  std::unique_ptr<devgateway::Server> server_;
};

}  // namespace durev::testsupport
