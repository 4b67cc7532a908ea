#pragma once
// The tunnel client: keeps the agent connected to the gateway for the whole
// run, one connection (and one session) per cycle.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/time.h"
#include "contract/contract.h"
#include "credential/credential.h"
#include "logging/logging.h"
#include "status/status.h"
#include "tunnel/executor.h"
#include "tunnel/transport.h"

namespace durev::tunnel {

// How the upgrade reaches the gateway: the proxy and the trusted roots.
struct HTTPClient {
  std::string Proxy;       // explicit CONNECT proxy; empty: the environment's settings
  bool EnvProxy = true;    // look at HTTPS_PROXY/NO_PROXY when Proxy is empty
  std::string RootCAsPEM;  // replaces the system's trusted roots when set
};

struct Options {
  std::string CredentialPath;
  std::string RotateMarkerPath;  // empty: no marker
  std::function<std::vector<contract::Reach>()> Reach;
  Executor* Exec = nullptr;
  logging::Logger Log;
  status::Writer* Status = nullptr;
  tunnel::HTTPClient HTTPClient;
  std::string AgentVersion;
  std::string OS;
  std::string Arch;
  std::string Hostname;
  int MaxInFlight = 0;
  Duration BackoffMin{};
  Duration BackoffMax{};
  Duration HelloTimeout{};
  Duration IdleWait{};
  Duration ReplacedWait{};
  Duration UnsupportedWait{};
  Duration AuthGiveUpAfter{};
  // Bounds of single steps (30 s each unless set).
  Duration DialTimeout{};
  Duration WriteTimeout{};
  // Length of one "second" of the gateway's heartbeatSeconds (tests shrink it).
  Duration HeartbeatUnit{};
  // Plain "ws://" addresses; on by default only for the development version.
  std::optional<bool> AllowPlainWS;
  // Wall clock, for the 24 h rule, key ages and the status file.
  std::function<Time()> Now;
  // Replaces the wait between cycles (tests observe it); default sleep().
  std::function<void(const Context&, Duration)> Sleep;
  // Replaces credential::Save (tests make it fail).
  std::function<Error(const std::string&, const credential::Credential&)> SaveCredential;
  // Replaces the transport (tests); default Dial().
  std::function<Result<std::unique_ptr<Conn>>(const Context&, const DialOptions&)> Dialer;

  // Fills every zero value with its default.
  void defaults();
};

enum class OutcomeKind { kLost, kRevoked, kUnsupported, kReplaced, kGoingAway, kAuthFailed, kStopped };
const char* KindName(OutcomeKind k);

struct Outcome {
  OutcomeKind kind = OutcomeKind::kLost;
  Error err;
  int closeCode = 0;  // -1: the error carries none; 0: the agent ended it
  Duration connectedFor{};
  Duration drainWait{};
};

struct RetryPlan {
  Duration wait{};
  std::string state;
  std::string message;
};

class Session;
struct ClientTestPeer;

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(Options o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error Run(const Context& ctx);
  int64_t Connects() const { return connects_.load(); }

 private:
  friend class Session;
  friend struct ClientTestPeer;

  struct Dialed {
    std::shared_ptr<Conn> conn;
    Outcome out;
  };
  const Options& options() const { return o_; }
  Outcome session(const Context& ctx, credential::Credential& cred);
  Outcome closeResult(const Context& ctx, const Error& err, Duration drainWait) const;
  RetryPlan retryPlan(const Outcome& out, const credential::Credential& cred, int& counter, Time now);
  Duration backoff(int attempt);
  void promotePending(credential::Credential& cred);
  void markRevoked(const Context& ctx, const credential::Credential& used, Time now);
  void dropBadPending(credential::Credential& cred);
  int attempts() const { return attempt_; }
  Dialed dial(const Context& ctx, const credential::Credential& cred);
  void setStatus(const std::function<void(status::Status&)>& change);
  // Starts a request's task; an error when the system refuses the thread.
  Error startTask(std::function<void(const Context&)> fn) { return tasks_.start(std::move(fn)); }

  Options o_;
  bool useAlt_ = false;
  int attempt_ = 0;
  Time authFailSince_;
  std::string badPendingLogged_;  // the undecodable pending key already reported
  std::atomic<int64_t> connects_{0};
  std::mt19937_64 rng_;
  // Last: its destructor joins the request tasks, which use the members above.
  TaskGroup tasks_;
};

// Saves change(c) into the credential file only while the file still holds
// the credential `used` (same agent id, key and pending key): a newer
// pairing, an unpairing or another writer's change is left alone (and a
// removed file is not recreated). ErrCredentialChanged then.
extern const Error ErrCredentialChanged;
Error saveIfCurrent(const Options& o, const credential::Credential& used,
                    const std::function<void(credential::Credential&)>& change,
                    credential::Credential* saved = nullptr);

void sleep(const Context& ctx, Duration d);
// One "durev-iziru.v<N>" per supported contract.
std::vector<std::string> subprotocols();
// Reads one JSON message into target within timeout.
template <class T>
Error readJSON(const Context& ctx, Conn& conn, Duration timeout, T& target) {
  auto m = conn.read(ctx, timeout);
  if (!m) return Wrap("leitura: %w", m.error());
  if (m->binary) return Error::New("frame binário inesperado");
  auto v = contract::Decode<T>(m->data);
  if (!v) return Wrap("frame ilegível: %w", v.error());
  target = std::move(*v);
  return {};
}

// Texts that tests and the agent run compare against.
inline constexpr std::string_view kMsgSilence = "sem notícias do Zirod há 60 s";
inline constexpr std::string_view kMsgRevokedState =
    "agente revogado na tela do Zirod: gere um código novo e rode durev-iziru pair";
inline constexpr std::string_view kMsgAuthRefused = "o Zirod recusou a credencial do agente";
inline constexpr std::string_view kMsgAuthGiveUp =
    "o Zirod recusa a credencial há mais de 24 h: gere um código novo e rode durev-iziru pair";
inline constexpr std::string_view kMsgUnsupported = "o Zirod não aceita mais esta versão do agente: atualize o agente";
inline constexpr std::string_view kMsgReplaced = "outra instância com a mesma credencial conectou (máquina clonada?)";

}  // namespace durev::tunnel
