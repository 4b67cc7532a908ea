#pragma once
// The development gateway: pairs agents by one-time codes, keeps their
// tunnels open and sends them requests on demand. One process on one
// machine; nothing here is meant to face a network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "core/server.h"

namespace durev::devgateway {

struct Options {
  std::string Bind = "127.0.0.1";
  int Port = 0;     // 0: chosen by the system
  bool TLS = true;  // false: plain http:// and ws:// (development agents only)
  // Where the CA, the paired agents and the control file live; empty keeps
  // everything in memory (tests).
  std::string StateDir;
  int HeartbeatSeconds = 20;
  int MaxInFlight = 0;
  std::string FixedCode;  // issued at start instead of a random one
  std::chrono::seconds CodeTTL{30 * 60};
  std::string Company = "Empresa de desenvolvimento";
  // How long an agent may stay silent before its tunnel is dropped; zero:
  // three heartbeat intervals.
  Millis IdleTimeout{0};
  // One line per event (pairings, connections); absent: silent.
  std::function<void(const std::string&)> Log;
};

struct AgentInfo {
  std::string agentId;
  std::string name;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agentVersion;
  bool connected = false;
  bool revoked = false;
  int64_t connections = 0;   // welcomed connections so far
  int64_t heartbeats = 0;    // heartbeats on the current connection
  int64_t reachUpdates = 0;  // hellos and heartbeats that carried a reach summary
  int64_t inFlight = 0;      // from the last heartbeat
  std::string reach = "[]";  // JSON text of the last reach summary
  int lastCloseCode = -1;    // the agent's close status of its last ended connection
};

boost::json::object ToJSON(const AgentInfo& a);

// The outcome of one request sent to an agent.
struct SendResult {
  std::vector<std::string> frames;  // every frame received for it, in order (unless streamed)
  std::string finalType;            // "response", "error", "sql_end"; empty when it did not finish
};

class Gateway {
 public:
  // Starts listening; throws std::runtime_error when it cannot.
  explicit Gateway(Options o);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // "https://127.0.0.1:<port>" (or http://): the pairing address.
  std::string baseURL() const;
  // The tunnel address handed out at pairing.
  std::string tunnelURL() const;
  int port() const;
  // Empty without TLS.
  const std::string& caPEM() const;

  // Issues a one-time code, valid for code_ttl, normalised (8 characters).
  std::string newCode();
  // The code issued at start.
  const std::string& firstCode() const;

  std::vector<AgentInfo> agents() const;
  std::optional<AgentInfo> agent(const std::string& agentId) const;
  // The only connected agent's id, or the most recently connected one;
  // empty when none is connected.
  std::string defaultAgent() const;
  // Waits until pred holds for the agent's info (or, with an empty id, for
  // any agent's); true when it did within timeout.
  bool waitFor(const std::string& agentId, const std::function<bool(const AgentInfo&)>& pred, Millis timeout) const;

  // Sends a request frame to a connected agent: `request` holds kind,
  // deadlineMs and http or sql; type and id are set here. Every answer frame
  // goes to onFrame (return false to cancel the request) or, when
  // onFrame is absent, into the result. Ends at the final frame, when the
  // agent disconnects or when timeout passes (the request is then
  // cancelled).
  Result<SendResult> send(const std::string& agentId, const boost::json::object& request, Millis timeout,
                          const std::function<bool(const std::string& frame)>& onFrame = nullptr);

  // Closes the agent's live tunnel with this status.
  bool close(const std::string& agentId, int code, const std::string& reason);
  // Marks the agent revoked and closes its tunnel with 4403.
  bool revoke(const std::string& agentId);

  // Ends every pending Send and tunnel; the destructor does it too.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The pairing and rotation texts the agent signs.
std::string PairText(const std::string& code, const std::string& publicKey);
std::string RotateText(const std::string& agentId, const std::string& nonce, const std::string& publicKey);

// Upper-cases, drops spaces, tabs and "-", and checks the alphabet; empty
// when the text is not a code.
std::string NormalizeCode(std::string_view text);
// "ABCD-EFGH".
std::string DisplayCode(const std::string& code);

// The loopback control API: a bearer token, one connection per request.
class Control {
 public:
  // Serves gw on 127.0.0.1 with a random token.
  explicit Control(Gateway& gw, int port = 0);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  int port() const;
  const std::string& token() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes data to path readable by the owner only, replacing it whole.
Error WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace durev::devgateway
