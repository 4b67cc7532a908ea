#pragma once
// The gateway side of the tunnel: a WebSocket server (TLS, or plain ws:// for
// development builds) on a loopback address with a port chosen by the system.
// Each upgraded connection is a Conn driven synchronously from any thread but
// the server's own; plain HTTP requests (pairing) go to a handler.
//
// The development gateway and the tunnel tests both stand on this.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace durev::devgateway {

using Millis = std::chrono::milliseconds;

// How the server answers the upgrade.
enum class UpgradeMode {
  kNormal,            // selects the first offered subprotocol
  kRefuse426,         // HTTP 426 Upgrade Required
  kNoSubprotocol,     // accepts without selecting any subprotocol
  kOtherSubprotocol,  // selects "durev-iziru.v99"
  kHangup,            // reads the upgrade request and drops the connection
};

struct UpgradeRequest {
  std::string target;
  std::string userAgent;
  std::string protocols;   // Sec-WebSocket-Protocol as offered
  std::string extensions;  // Sec-WebSocket-Extensions as offered
};

// A request that is not a WebSocket upgrade.
struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
struct HttpReply {
  int status = 404;
  std::string contentType = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const UpgradeRequest& upgrade() const;

  bool sendText(const std::string& text);
  bool sendBinary(const std::string& data);
  bool sendJson(const boost::json::object& o);
  // Starts a write without waiting for it (an oversize frame that the agent
  // will refuse mid-way would otherwise block the caller).
  void sendTextNowait(std::string text);

  // The next message from the agent (text or binary), or nullopt when none
  // came within the timeout or the connection ended.
  std::optional<std::string> read(Millis timeout = Millis(5000));
  // The next message of this type, skipping others (heartbeats, ...).
  std::optional<boost::json::object> readType(const std::string& type, Millis timeout = Millis(5000));
  // Every message received and not yet read, without waiting.
  std::vector<std::string> drainInbox();
  // Offers each later message to take on the server's thread before it is
  // queued for read(); a message it takes (returns true for) is not queued.
  // Keep it short: it holds up the connection's reading.
  void onMessage(std::function<bool(const std::string&)> take);

  // Waits for the connection to end; true when it did.
  bool waitClosed(Millis timeout = Millis(5000));
  bool ended() const;
  // The close status the agent sent, -1 when it dropped without one.
  int peerCloseCode() const;
  std::string peerCloseReason() const;

  void close(int code, const std::string& reason = "");
  void drop();

  // Protocol steps.
  void challenge(const std::string& nonce);
  struct Hello {
    boost::json::object json;
    bool signatureOk = false;
  };
  // Reads the hello and checks its signature over the tunnel text with the
  // given public key; nullopt when no hello came.
  std::optional<Hello> expectHello(const std::string& nonce, const std::string& publicKeyB64URL,
                                   Millis timeout = Millis(5000));
  void welcome(int heartbeatSeconds = 20, int maxInFlight = 0, const std::string& name = "Agente de teste");
  // challenge + hello + welcome in one go; true when the hello verified.
  bool handshake(const std::string& publicKeyB64URL, int heartbeatSeconds = 20, int maxInFlight = 0);
  const std::string& nonce() const;
  // The agent id of the hello read by expectHello.
  const std::string& agentId() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The bytes the agent signs in its hello.
std::string TunnelText(const std::string& agentId, const std::string& nonce);

struct ServerOptions {
  bool tls = true;
  std::string certPEM;  // with tls
  std::string keyPEM;
  std::string bind = "127.0.0.1";
  int port = 0;  // 0: chosen by the system
  UpgradeMode mode = UpgradeMode::kNormal;
  // Upgrades to other paths are answered 404; empty takes any path.
  std::string tunnelPath;
  size_t maxMessage = 64u << 20;
  // Answers plain requests; runs on the server's thread, so it must not
  // wait on a Conn. Absent: 404 for every plain request.
  std::function<HttpReply(const HttpRequest&)> http;
  // Receives each upgraded connection on the server's thread (start a
  // thread to drive it). Absent: connections queue for accept().
  std::function<void(std::shared_ptr<Conn>)> onConn;
};

class Server {
 public:
  // Binds and starts serving; throws std::runtime_error when the address
  // cannot be bound.
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "wss://<bind>:<port>" (or "ws://"), no path.
  std::string baseURL() const;
  void setMode(UpgradeMode mode);

  // The next upgraded connection, nullptr when none came within the timeout.
  std::shared_ptr<Conn> accept(Millis timeout = Millis(5000));
  // Upgrade requests seen so far, accepted or not.
  std::vector<UpgradeRequest> upgrades() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace durev::devgateway
