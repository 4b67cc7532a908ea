/*
 * Keeps the agent connected to the gateway in a loop. Each cycle loads the credential from disk
 * and waits IdleWait when it is missing or marked revoked; otherwise it dials, signs the gateway's
 * challenge with the current or pending key, and hands the connection to a Session until it
 * closes. retryPlan turns the session's Outcome into a status state, a message and a wait, using
 * jittered exponential backoff for ordinary losses. Every credential write goes through
 * saveIfCurrent, so it lands only if the file still holds the credential the cycle started with.
 * useAlt_, authFailSince_ and the attempt counter carry over between cycles and reset when the
 * agent id changes.
 */
#include "tunnel/client.h"

#include <algorithm>
#include <limits>

#include "tunnel/session.h"
#include "version/version.h"

namespace durev::tunnel {

using namespace std::chrono_literals;

namespace {

// Only an exact zero counts as unset; a negative duration is kept as given.
template <class D>
void setDefault(D& v, D def) {
  if (v.count() == 0) v = def;
}

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Drops the connection on every way out of the handshake.
struct DropOnExit {
  std::shared_ptr<Conn> conn;
  ~DropOnExit() {
    if (conn) conn->drop();
  }
};

}  // namespace

// The final "?" is reached only for a value outside the listed enumerators.
const char* KindName(OutcomeKind k) {
  switch (k) {
    case OutcomeKind::kLost: return "lost";
    case OutcomeKind::kRevoked: return "revoked";
    case OutcomeKind::kUnsupported: return "unsupported";
    case OutcomeKind::kReplaced: return "replaced";
    case OutcomeKind::kGoingAway: return "goingAway";
    case OutcomeKind::kAuthFailed: return "authFailed";
    case OutcomeKind::kStopped: return "stopped";
  }
  return "?";
}

void Options::defaults() {
  if (!Reach) Reach = [] { return std::vector<contract::Reach>{}; };
  // Zero or negative caps fall back to 8; for example, -3 becomes 8.
  if (MaxInFlight <= 0) MaxInFlight = 8;
  setDefault(BackoffMin, Duration(1s));
  setDefault(BackoffMax, Duration(60s));
  setDefault(HelloTimeout, Duration(10s));
  setDefault(IdleWait, Duration(5s));
  setDefault(ReplacedWait, Duration(5min));
  setDefault(UnsupportedWait, Duration(1h));
  setDefault(AuthGiveUpAfter, Duration(24h));
  setDefault(DialTimeout, Duration(30s));
  setDefault(WriteTimeout, Duration(30s));
  setDefault(HeartbeatUnit, Duration(1s));
  // The optional is tested for presence, so an explicit false is kept and only an unset value
  // follows version::IsDev().
  if (!AllowPlainWS) AllowPlainWS = version::IsDev();
  if (!Now) Now = Time::Now;
  if (!Sleep) Sleep = [](const Context& ctx, Duration d) { sleep(ctx, d); };
  if (!SaveCredential)
    SaveCredential = [](const std::string& p, const credential::Credential& c) { return credential::Save(p, c); };
  if (!Dialer) Dialer = [](const Context& ctx, const DialOptions& d) { return Dial(ctx, d); };
}

// A zero or negative wait returns at once without consulting ctx.
void sleep(const Context& ctx, Duration d) {
  if (d.count() <= 0) return;
  ctx.sleepFor(d);
}

std::vector<std::string> subprotocols() { return contract::subprotocols(); }

// defaults() runs on the moved-in options, so every member function sees filled values.
Client::Client(Options o) : o_(std::move(o)), rng_(std::random_device{}()) { o_.defaults(); }

Client::~Client() = default;

const Error ErrCredentialChanged = Error::New("a credencial no disco mudou desde a conexão");

// Reloads the file and compares only agentId, key and pendingKey. ErrNotPaired is reported as a
// change, so a removed file is not written back, and *saved is set only after a successful save.
Error saveIfCurrent(const Options& o, const credential::Credential& used,
                    const std::function<void(credential::Credential&)>& change, credential::Credential* saved) {
  auto onDisk = credential::Load(o.CredentialPath);
  if (!onDisk) {
    if (Is(onDisk.error(), credential::ErrNotPaired)) return ErrCredentialChanged;
    return Wrap("não releu a credencial: %w", onDisk.error());
  }
  if (onDisk->agentId != used.agentId || onDisk->key != used.key || onDisk->pendingKey != used.pendingKey) {
    return ErrCredentialChanged;
  }
  // change is applied to the on-disk copy rather than to used, so fields outside the three
  // compared ones keep the file's values.
  credential::Credential next = std::move(*onDisk);
  change(next);
  if (auto err = o.SaveCredential(o.CredentialPath, next)) return err;
  if (saved) *saved = std::move(next);
  return {};
}

void Client::setStatus(const std::function<void(status::Status&)>& change) {
  if (o_.Status) o_.Status->Update(change);
}

Error Client::Run(const Context& ctx) {
  // counter aliases attempt_, so attempts() reads the live count.
  int& counter = attempt_;
  counter = 0;
  std::string lastAgent;
  while (!ctx.done()) {
    auto loaded = credential::Load(o_.CredentialPath);
    if (!loaded) {
      std::string text = loaded.error().text();
      setStatus([&](status::Status& s) {
        s.state = status::kUnpaired;
        s.lastError = text;
        s.agentId.clear();
      });
      o_.Sleep(ctx, o_.IdleWait);
      continue;
    }
    credential::Credential cred = std::move(*loaded);
    // lastAgent starts empty, so the first load also resets. A new agent id restarts backoff and
    // forgets the alternate-key and auth-failure state of the old credential.
    if (cred.agentId != lastAgent) {
      lastAgent = cred.agentId;
      counter = 0;
      useAlt_ = false;
      authFailSince_ = Time();
    }
    // A revoked credential is never dialed. Rereading after IdleWait lets a new pairing be picked
    // up.
    if (cred.revokedAt) {
      setStatus([&](status::Status& s) {
        s.state = status::kRevoked;
        s.agentId = cred.agentId;
        s.lastError = kMsgRevokedState;
      });
      o_.Sleep(ctx, o_.IdleWait);
      continue;
    }
    setStatus([&](status::Status& s) {
      s.state = status::kConnecting;
      s.agentId = cred.agentId;
      s.name = cred.name;
      s.companyName = cred.companyName;
      s.tunnelUrl = cred.tunnelUrl;
    });
    Outcome out = session(ctx, cred);
    // A session that lasted a minute or more lets the retry start again from the smallest backoff
    // range.
    if (out.connectedFor >= 60s) counter = 0;
    Time now = o_.Now();
    // No retry wait here: the mark written by markRevoked makes the next cycle idle as revoked.
    if (out.kind == OutcomeKind::kRevoked) {
      markRevoked(ctx, cred, now);
      continue;
    }
    if (out.kind == OutcomeKind::kStopped) break;
    RetryPlan plan = retryPlan(out, cred, counter, now);
    setStatus([&](status::Status& s) {
      s.state = plan.state;
      s.lastError = plan.message;
      s.disconnectedAt = now;
      s.inFlight = 0;
    });
    o_.Log.Info("túnel caiu, reconectando",
                {{"code", out.closeCode}, {"wait_ms", millis(plan.wait)}, {"reason", plan.message}});
    o_.Sleep(ctx, plan.wait);
  }
  // Waits for the request tasks sessions started, then wraps the context's error, or ErrCanceled
  // if it has none.
  tasks_.wait();
  Error cause = ctx.err() ? ctx.err() : ErrCanceled;
  return Wrap("túnel encerrado: %w", cause);
}

RetryPlan Client::retryPlan(const Outcome& out, const credential::Credential& cred, int& counter, Time now) {
  std::string message = out.err ? out.err.text() : std::string();
  // Resetting on any other outcome makes the 24 h window measure only consecutive refusals.
  if (out.kind != OutcomeKind::kAuthFailed) authFailSince_ = Time();
  std::string state;
  switch (out.kind) {
    case OutcomeKind::kUnsupported:
      o_.Log.Error(kMsgUnsupported);
      // The unsupported, replaced and going-away cases return fixed waits and leave counter
      // unchanged; only auth failures and the default case consume a backoff step.
      return {o_.UnsupportedWait, std::string(status::kContractUnsupported), std::string(kMsgUnsupported)};
    case OutcomeKind::kReplaced:
      o_.Log.Warn(kMsgReplaced);
      return {o_.ReplacedWait, std::string(status::kReplaced), std::string(kMsgReplaced)};
    case OutcomeKind::kGoingAway: {
      Duration wait = out.drainWait;
      if (wait.count() <= 0) {
        // Without a drain hint the wait is 1 s plus a uniform 0 to just under 4 s, for example 1 s
        // + 2.3 s = 3.3 s.
        std::uniform_int_distribution<int64_t> jitter(0, Duration(4s).count() - 1);
        wait = Duration(1s) + Duration(jitter(rng_));
      }
      return {wait, std::string(status::kDisconnected), message};
    }
    case OutcomeKind::kAuthFailed:
      // With a pending key, each refusal flips which key the next session signs with.
      if (!cred.pendingKey.empty()) useAlt_ = !useAlt_;
      if (authFailSince_.IsZero()) authFailSince_ = now;
      state = status::kAuthFailing;
      message = kMsgAuthRefused;
      // Past the limit only the message changes; retries keep going with backoff.
      if (now.Sub(authFailSince_) > o_.AuthGiveUpAfter) {
        o_.Log.Error(kMsgAuthGiveUp);
        message = kMsgAuthGiveUp;
      }
      break;
    default: state = status::kDisconnected; break;
  }
  Duration wait = backoff(counter);
  ++counter;
  return {wait, state, message};
}

// Full jitter: uniform in [1 ms, ceiling), where ceiling is BackoffMin << attempt capped at
// BackoffMax. With 1 s and 60 s, attempt 3 gives ceiling 8 s and attempt 6 gives 60 s instead of
// 64 s.
Duration Client::backoff(int attempt) {
  int n = std::clamp(attempt, 0, 30);
  int64_t min = o_.BackoffMin.count();
  int64_t ceiling = 0;
  // The clamp to 30 and the shift check keep min << n from overflowing; if the guard fails,
  // ceiling stays 0 and falls back to BackoffMax below.
  if (min > 0 && min <= (std::numeric_limits<int64_t>::max() >> n)) ceiling = min << n;
  if (ceiling <= 0 || ceiling > o_.BackoffMax.count()) ceiling = o_.BackoffMax.count();
  std::uniform_int_distribution<int64_t> dist(0, ceiling - 1);
  return Duration(dist(rng_)) + Duration(1ms);
}

Outcome Client::closeResult(const Context& ctx, const Error& err, Duration drainWait) const {
  // A finished context wins over any close code, so shutting down is never retried.
  if (ctx.done()) return Outcome{OutcomeKind::kStopped, {}, 0, {}, {}};
  int code = CloseStatusOf(err);
  OutcomeKind kind = OutcomeKind::kLost;
  // Unknown codes stay kLost with the code kept for logging; drainWait is used only when retryPlan
  // sees kGoingAway.
  switch (code) {
    case 1001:
    case 4503: kind = OutcomeKind::kGoingAway; break;
    case 4401: kind = OutcomeKind::kAuthFailed; break;
    case 4403: kind = OutcomeKind::kRevoked; break;
    case 4409: kind = OutcomeKind::kReplaced; break;
    case 4426: kind = OutcomeKind::kUnsupported; break;
    default: break;
  }
  return Outcome{kind, err, code, {}, drainWait};
}

Client::Dialed Client::dial(const Context& ctx, const credential::Credential& cred) {
  DialOptions d;
  d.URL = cred.tunnelUrl;
  d.UserAgent = "durev-iziru/" + o_.AgentVersion;
  d.Subprotocols = subprotocols();
  d.Timeout = o_.DialTimeout;
  d.MaxMessage = contract::kMaxFrameBytes;
  d.AllowPlain = o_.AllowPlainWS.value_or(false);
  d.RootCAsPEM = o_.HTTPClient.RootCAsPEM;
  d.Proxy = o_.HTTPClient.Proxy;
  d.EnvProxy = o_.HTTPClient.EnvProxy;
  auto r = o_.Dialer(ctx, d);
  if (!r) {
    // Dial failures carry closeCode -1 because no close frame was received; an HTTP 426 answer to
    // the upgrade means this agent's contract is refused.
    if (ctx.done()) return {nullptr, Outcome{OutcomeKind::kStopped, {}, 0, {}, {}}};
    if (UpgradeStatusOf(r.error()) == 426) return {nullptr, Outcome{OutcomeKind::kUnsupported, r.error(), -1, {}, {}}};
    return {nullptr, Outcome{OutcomeKind::kLost, Wrap("não conectou ao Zirod: %w", r.error()), -1, {}, {}}};
  }
  std::shared_ptr<Conn> conn(std::move(*r));
  auto offered = subprotocols();
  // A subprotocol outside the offered list, including none, is closed with 1002 and treated as
  // unsupported.
  if (std::find(offered.begin(), offered.end(), conn->subprotocol()) == offered.end()) {
    conn->close(1002, "subprotocol");
    return {nullptr,
            Outcome{OutcomeKind::kUnsupported, Error::New("o Zirod não negociou um contrato conhecido"), 0, {}, {}}};
  }
  return {conn, {}};
}

Outcome Client::session(const Context& ctx, credential::Credential& cred) {
  Dialed d = dial(ctx, cred);
  if (!d.conn) return d.out;
  // Drops the connection on every return below, including the one after run.
  DropOnExit dropper{d.conn};
  Conn& conn = *d.conn;

  contract::Challenge ch;
  if (auto err = readJSON(ctx, conn, o_.HelloTimeout, ch)) return closeResult(ctx, err, {});
  if (ch.type != contract::kTypeChallenge || ch.nonce.empty()) {
    conn.close(1002, "expected challenge");
    return Outcome{OutcomeKind::kLost, Error::New("o Zirod não mandou o desafio"), 0, {}, {}};
  }

  // Runs before the key choice, so an undecodable pending key is never picked.
  dropBadPending(cred);
  // Normally the pending key signs once the gateway accepted it; after a
  // refusal useAlt flips to the other key, which covers a lost acceptance.
  const std::string* key = &cred.key;
  bool pendingUsed = false;
  // Examples: pendingAccepted true with useAlt_ false uses the pending key; pendingAccepted false
  // with useAlt_ true also uses it; the two other combinations use the current key.
  if (!cred.pendingKey.empty() && cred.pendingAccepted != useAlt_) {
    key = &cred.pendingKey;
    pendingUsed = true;
  }
  auto priv = credential::PrivateKey(*key);
  if (!priv) return Outcome{OutcomeKind::kLost, priv.error(), 0, {}, {}};

  contract::Hello hello;
  hello.agentId = cred.agentId;
  hello.signature = credential::Sign(*priv, contract::TunnelText(cred.agentId, ch.nonce));
  hello.agentVersion = o_.AgentVersion;
  hello.os = o_.OS;
  hello.arch = o_.Arch;
  hello.hostname = o_.Hostname;
  hello.reach = o_.Reach();

  // The session starts from the reach text sent in hello, so later heartbeats include reach only
  // when it changes.
  auto s = std::make_shared<Session>(*this, d.conn, cred, ch.nonce, ReachText(hello.reach));
  if (auto err = s->sendRecord(ctx, hello)) return closeResult(ctx, err, {});

  contract::Welcome w;
  if (auto err = readJSON(ctx, conn, o_.HelloTimeout, w)) return closeResult(ctx, err, {});
  if (w.type != contract::kTypeWelcome) {
    conn.close(1002, "expected welcome");
    return Outcome{OutcomeKind::kLost, Error::New("o Zirod não confirmou a conexão"), 0, {}, {}};
  }

  // A welcome proves the signing key was accepted, so the alternation and the auth-failure clock
  // are cleared. A pending key that signed becomes the current key.
  useAlt_ = false;
  authFailSince_ = Time();
  if (pendingUsed) promotePending(s->credBeforeRun());
  // Stamped before it is counted: whoever sees the count (the tests) finds
  // the connection's start already taken.
  Time now = o_.Now();
  // connects_ is incremented only after a full handshake, never after a failed dial.
  connects_.fetch_add(1);
  setStatus([&](status::Status& st) {
    st.state = status::kConnected;
    st.contract = w.contract;
    st.name = w.name;
    st.connectedAt = now;
    st.lastSeenAt = now;
    st.lastError.clear();
  });
  o_.Log.Info("conectado ao Zirod", {{"agent_id", cred.agentId}, {"name", w.name}, {"contract", w.contract}});

  Outcome out = s->run(ctx, w);
  // cred receives the session's credential, so markRevoked and retryPlan in Run see key changes
  // made during the session.
  out.connectedFor = o_.Now().Sub(now);
  cred = s->cred();
  return out;
}

// used is copied before promote, so saveIfCurrent matches the file's pre-promotion contents. The
// in-memory promotion stands even when the save fails, which is only logged.
void Client::promotePending(credential::Credential& cred) {
  const credential::Credential used = cred;
  Time now = o_.Now();
  auto promote = [now](credential::Credential& c) {
    c.key = c.pendingKey;
    c.keyCreatedAt = now;
    c.pendingKey.clear();
    c.pendingAccepted = false;
  };
  promote(cred);
  if (auto err = saveIfCurrent(o_, used, promote)) {
    o_.Log.Error("não gravou a chave nova", {{"err", err}});
    return;
  }
  o_.Log.Info("chave do agente trocada");
}

void Client::markRevoked(const Context& ctx, const credential::Credential& used, Time now) {
  o_.Log.Warn("agente revogado pelo Zirod: túnel encerrado; pareie de novo para voltar");
  // Cached bulk results are dropped even if the revocation mark then fails to save.
  if (o_.Exec) o_.Exec->DropBulk();
  Error err = saveIfCurrent(o_, used, [now](credential::Credential& c) { c.revokedAt = now; });
  if (!err) return;  // the next cycle reads the mark and waits as revoked
  if (Is(err, ErrCredentialChanged)) {
    // A new pairing (or an unpairing) happened while connected: the
    // revocation was of the old credential, the next cycle reads the new state.
    o_.Log.Info("credencial trocada durante a conexão: a revogação não a altera");
    return;
  }
  o_.Log.Error("não gravou a revogação", {{"err", err}});
  setStatus([&](status::Status& s) {
    s.state = status::kRevoked;
    s.agentId = used.agentId;
    s.lastError = kMsgRevokedState;
    s.disconnectedAt = now;
    s.inFlight = 0;
  });
  // Without the mark the next cycle would reconnect at once, every cycle:
  // pace it like the other idle states.
  o_.Sleep(ctx, o_.IdleWait);
}

// Returns early when there is no pending key or it decodes. Otherwise the key is cleared in memory
// and on disk, and useAlt_ resets so the current key signs.
void Client::dropBadPending(credential::Credential& cred) {
  if (cred.pendingKey.empty() || credential::PrivateKey(cred.pendingKey)) return;
  const credential::Credential used = cred;
  auto drop = [](credential::Credential& c) {
    c.pendingKey.clear();
    c.pendingAccepted = false;
  };
  drop(cred);
  useAlt_ = false;
  Error err = saveIfCurrent(o_, used, drop);
  // Both the warning and any save error are logged once per distinct bad key, because each cycle
  // rereads the same file.
  if (badPendingLogged_ == used.pendingKey) return;
  badPendingLogged_ = used.pendingKey;
  o_.Log.Warn("chave pendente ilegível descartada; segue com a chave atual");
  if (err) o_.Log.Error("não gravou o descarte da chave pendente", {{"err", err}});
}

}  // namespace durev::tunnel
