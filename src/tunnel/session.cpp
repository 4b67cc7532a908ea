#include "tunnel/session.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "executor/errors.h"

namespace durev::tunnel {

using namespace std::chrono_literals;

namespace {

const Error ErrCancelledByGateway = Error::New("cancelado pelo gateway");

bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

contract::Error sessionError(const std::string& id, std::string_view code, std::string_view message, bool retryable) {
  contract::Error e;
  e.id = id;
  e.code = code;
  e.message = message;
  e.retryable = retryable;
  return e;
}

// Gateway values beyond this are taken as this, so that converting them to
// nanoseconds (and tripling the heartbeat for the read limit) cannot wrap.
constexpr int64_t kLongestSeconds = int64_t{10} * 365 * 24 * 3600;

}  // namespace

int InFlightLimit(int own, const contract::Welcome& welcome) {
  if (welcome.maxInFlight > 0 && welcome.maxInFlight < own) return static_cast<int>(welcome.maxInFlight);
  return own;
}

Duration HeartbeatInterval(Duration unit, const contract::Welcome& welcome) {
  if (welcome.heartbeatSeconds <= 0) return unit * 20;
  return unit * std::min(welcome.heartbeatSeconds, kLongestSeconds);
}

Duration RequestBudget(int64_t deadlineMs) {
  Duration budget = Duration(55s);
  if (deadlineMs > 0) {
    budget = Duration(std::chrono::milliseconds(std::min(deadlineMs, kLongestSeconds * 1000))) - Duration(1s);
  }
  if (budget < Duration(500ms)) budget = 500ms;
  return budget;
}

std::string ReachText(const std::vector<contract::Reach>& reach) {
  std::string out = "[";
  for (size_t i = 0; i < reach.size(); ++i) {
    if (i) out += ",";
    contract::AppendJSON(out, reach[i]);
  }
  out += "]";
  return out;
}

// Sends the SQL result frames of one request; every error goes back to the
// executor so that a cancelled request or a failed write stops the query.
class FrameSink final : public RowSink {
 public:
  FrameSink(Session& s, Context sctx, std::shared_ptr<ReqState> st, std::string id)
      : s_(s), sctx_(std::move(sctx)), st_(std::move(st)), id_(std::move(id)) {}

  Error Columns(const std::vector<contract::Column>& columns) override {
    contract::SQLColumns m;
    m.id = id_;
    m.columns = columns;
    return s_.reply(sctx_, *st_, contract::Encode(m));
  }
  Error Rows(const std::vector<std::vector<contract::RawJSON>>& rows) override {
    contract::SQLRows m;
    m.id = id_;
    m.rows = rows;
    return s_.reply(sctx_, *st_, contract::Encode(m));
  }
  Error End(int64_t rowCount, bool truncated) override {
    ended = true;
    contract::SQLEnd m;
    m.id = id_;
    m.rowCount = rowCount;
    m.truncated = truncated;
    return s_.reply(sctx_, *st_, contract::Encode(m));
  }

  bool ended = false;

 private:
  Session& s_;
  Context sctx_;
  std::shared_ptr<ReqState> st_;
  std::string id_;
};

Session::Session(Client& c, std::shared_ptr<Conn> conn, credential::Credential cred, std::string nonce,
                 std::string lastReach)
    : c_(c),
      o_(c.options()),
      conn_(std::move(conn)),
      cred_(std::move(cred)),
      nonce_(std::move(nonce)),
      lastReach_(std::move(lastReach)) {}

int64_t Session::inFlight() {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(reqs_.size());
}

Outcome Session::run(const Context& ctx, const contract::Welcome& welcome) {
  auto [sctx, scancel] = WithCancel(ctx);
  int limit = InFlightLimit(o_.MaxInFlight, welcome);

  maybeRotate(sctx);

  Duration interval = HeartbeatInterval(o_.HeartbeatUnit, welcome);
  std::jthread hb;
  if (auto err =
          StartThread(hb, [self = shared_from_this(), sctx = sctx, interval] { self->heartbeats(sctx, interval); })) {
    // Without heartbeats the gateway would drop us later anyway: end the
    // session now, cleanly, and let the client reconnect.
    o_.Log.Error("não iniciou os heartbeats; encerrando a sessão", {{"err", err}});
    scancel();
    conn_->close(1011, "heartbeat");
    return Outcome{OutcomeKind::kLost, Wrap("heartbeat: %w", err), 0, {}, {}};
  }
  // Declared after hb: ends the heartbeats before hb's destructor joins them.
  CancelOnExit stopHeartbeats(scancel);

  bool first = true;
  Time lastStatus;
  Error readErr;
  for (;;) {
    auto m = conn_->read(sctx, interval * 3);
    if (!m) {
      readErr = m.error();
      break;
    }
    Time now = o_.Now();
    // A clock set back also counts, so the pacing cannot stall until it
    // catches up again.
    if (first || now.Sub(lastStatus) >= 5s || now < lastStatus) {
      first = false;
      lastStatus = now;
      if (o_.Status) {
        o_.Status->Update([&](status::Status& st) {
          st.lastSeenAt = now;
          st.inFlight = inFlight();
        });
      }
    }
    if (!m->binary) dispatch(sctx, m->data, limit);
  }

  Outcome out;
  if (Is(readErr, ErrDeadlineExceeded) && !sctx.done()) {
    out = Outcome{OutcomeKind::kLost, Error::New(std::string(kMsgSilence)), 0, {}, {}};
  } else {
    int64_t drainMs;
    {
      std::lock_guard lk(mu_);
      drainMs = drainMs_;
    }
    out = c_.closeResult(ctx, readErr, std::chrono::milliseconds(drainMs));
  }
  cancelAll();
  return out;
}

void Session::dispatch(const Context& ctx, const std::string& bytes, int limit) {
  // Requests are most of the traffic: read the frame as one first, so it is
  // parsed once. Anything that does not read as a request is read again as
  // a bare envelope.
  auto req = contract::Decode<contract::Request>(bytes);
  contract::Envelope env;
  if (req) {
    env.type = req->type;
    env.id = req->id;
  } else {
    auto e = contract::Decode<contract::Envelope>(bytes);
    if (!e) return;
    env = std::move(*e);
  }
  const std::string& type = env.type;
  if (type == contract::kTypeDrain) {
    auto d = contract::Decode<contract::Drain>(bytes);
    if (!d) return;
    {
      std::lock_guard lk(mu_);
      // Bounded like the other durations from the gateway, so that turning
      // it into nanoseconds cannot wrap into a short or random wait.
      drainMs_ = std::clamp<int64_t>(d->reconnectAfterMs, 0, kLongestSeconds * 1000);
    }
    o_.Log.Info("Zirod em manutenção: reconecta em seguida", {{"reconnect_after_ms", d->reconnectAfterMs}});
  } else if (type == contract::kTypeError) {
    auto e = contract::Decode<contract::Error>(bytes);
    if (!e) return;
    o_.Log.Warn("Zirod recusou uma mensagem do agente", {{"code", e->code}, {"message", e->message}});
  } else if (type == contract::kTypeCancel) {
    onCancel(env.id);
  } else if (type == contract::kTypeRequest) {
    onRequest(ctx, env.id, limit, std::move(req));
  } else if (type == contract::kTypeRotateKeyOK) {
    onRotateOK(env.id);
  }
}

void Session::onRequest(const Context& ctx, const std::string& id, int limit, Result<contract::Request> req) {
  if (id.empty()) return;
  if (!req) {
    (void)sendRecord(ctx, sessionError(id, "bad_request", "pedido malformado", false));  // see reply()
    return;
  }
  std::unique_lock lk(mu_);
  if (reqs_.count(id)) return;
  if (static_cast<int>(reqs_.size()) >= limit) {
    lk.unlock();
    (void)sendRecord(ctx, sessionError(id, "busy", "agente ocupado", true));  // see reply()
    return;
  }
  auto [rctx, rcancel] = WithTimeout(ctx, RequestBudget(req->deadlineMs));
  auto st = std::make_shared<ReqState>();
  st->cancel = rcancel;
  reqs_[id] = st;
  lk.unlock();

  Error err =
      c_.startTask([self = shared_from_this(), rctx = rctx, sctx = ctx, r = std::move(*req), st, id](const Context&) {
        self->handle(rctx, sctx, r, st);
        self->finish(id);
      });
  if (err) {
    // Under thread or memory pressure: the gateway may retry elsewhere or later.
    o_.Log.Warn("não iniciou o pedido; respondido como ocupado", {{"id", id}, {"err", err}});
    finish(id);
    (void)sendRecord(ctx, sessionError(id, "busy", "agente ocupado", true));  // see reply()
  }
}

void Session::replyError(const Context& ctx, ReqState& st, const std::string& id, const Error& err) {
  contract::Error e;
  e.id = id;
  if (auto* xe = As<executor::Error>(err)) {
    e.code = xe->Code;
    e.message = xe->Message;
    e.retryable = xe->Retryable;
    for (const auto& [k, v] : xe->Detail) e.detail[k] = v;
  } else {
    e.code = "internal";
    e.message = err.text();
    e.retryable = false;
  }
  (void)reply(ctx, st, contract::Encode(e));  // see reply()
}

// The answers below are discarded when they fail: see reply().
void Session::handle(const Context& rctx, const Context& sctx, const contract::Request& req,
                     const std::shared_ptr<ReqState>& st) {
  if (req.kind == contract::kKindSQL) {
    if (!req.sql) {
      (void)reply(sctx, *st, contract::Encode(sessionError(req.id, "bad_request", "pedido sql sem corpo", false)));
      return;
    }
    FrameSink sink(*this, sctx, st, req.id);
    Error err = o_.Exec ? o_.Exec->SQL(rctx, *req.sql, sink) : Error::New("sem executor");
    if (err && !sink.ended) replyError(sctx, *st, req.id, err);
    return;
  }
  if (req.kind == contract::kKindHTTP) {
    if (!req.http) {
      (void)reply(sctx, *st, contract::Encode(sessionError(req.id, "bad_request", "pedido http sem corpo", false)));
      return;
    }
    Result<contract::HTTPResult> res = Error::New("sem executor");
    if (o_.Exec) res = req.http->bulk ? o_.Exec->HTTPBulk(rctx, *req.http) : o_.Exec->HTTP(rctx, *req.http);
    if (!res) {
      replyError(sctx, *st, req.id, res.error());
      return;
    }
    contract::Response r;
    r.id = req.id;
    r.http = std::move(*res);
    Error err = reply(sctx, *st, contract::Encode(r));
    if (Is(err, contract::ErrFrameTooLarge)) {
      (void)reply(sctx, *st,
                  contract::Encode(sessionError(req.id, "too_large", "resposta não cabe num frame de 8 MiB", false)));
    }
    return;
  }
  (void)reply(sctx, *st,
              contract::Encode(sessionError(req.id, "unsupported",
                                            "tipo de pedido não suportado por esta versão do agente", false)));
}

// A reply that fails needs no handling by its caller: either the gateway
// cancelled the request (it wants no answer), or the write failed, which
// ends the connection and with it the session's read loop.
Error Session::reply(const Context& ctx, ReqState& st, const std::string& frame) {
  {
    std::lock_guard lk(st.mu);
    if (st.cancelled) return ErrCancelledByGateway;
  }
  return send(ctx, frame);
}

Error Session::send(const Context& ctx, const std::string& frame) {
  if (auto err = contract::CheckFrameSize(frame)) return err;
  // The connection starts the time limit when this frame's turn comes: a
  // frame that waited for the frames before it still gets its whole limit,
  // or it would be given up unwritten while the connection stays open. The
  // wait itself is bounded by their limits (a write that runs out ends the
  // connection).
  if (auto err = conn_->writeText(ctx, frame, o_.WriteTimeout)) return Wrap("envio: %w", err);
  return {};
}

void Session::finish(const std::string& id) {
  std::shared_ptr<ReqState> st;
  {
    std::lock_guard lk(mu_);
    auto it = reqs_.find(id);
    if (it == reqs_.end()) return;
    st = it->second;
    reqs_.erase(it);
  }
  st->cancel();
}

void Session::onCancel(const std::string& id) {
  std::shared_ptr<ReqState> st;
  {
    std::lock_guard lk(mu_);
    auto it = reqs_.find(id);
    if (it == reqs_.end()) return;
    st = it->second;
  }
  {
    std::lock_guard lk(st->mu);
    st->cancelled = true;
  }
  st->cancel();
}

void Session::cancelAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, st] : reqs_) {
    {
      std::lock_guard slk(st->mu);
      st->cancelled = true;
    }
    st->cancel();
  }
}

void Session::heartbeats(const Context& ctx, Duration interval) {
  while (!ctx.sleepFor(interval)) {
    contract::Heartbeat hb;
    hb.agentVersion = o_.AgentVersion;
    hb.sentAt = FormatRFC3339Nano(o_.Now());
    hb.inFlight = inFlight();
    auto reach = o_.Reach();
    std::string text = ReachText(reach);
    {
      std::lock_guard lk(mu_);
      if (text != lastReach_) {
        hb.reach = std::move(reach);
        lastReach_ = std::move(text);
      }
    }
    if (sendRecord(ctx, hb)) return;
    if (fileExists(o_.RotateMarkerPath)) maybeRotate(ctx);
  }
}

void Session::maybeRotate(const Context& ctx) {
  std::lock_guard ck(credMu_);
  bool due = fileExists(o_.RotateMarkerPath) || cred_.NeedsRotation(o_.Now());
  if (!due) return;
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (!rotateID_.empty()) return;
    rotateID_ = NewUUID();
    id = rotateID_;
  }
  if (cred_.pendingAccepted) return;
  if (cred_.pendingKey.empty()) {
    auto k = credential::NewKey();
    if (!k) return;
    if (auto err = saveIfCurrent(o_, cred_, [&](credential::Credential& c) { c.pendingKey = *k; })) {
      o_.Log.Error("não gravou a chave nova; troca adiada", {{"err", err}});
      return;
    }
    cred_.pendingKey = *k;
  }
  auto priv = credential::PrivateKey(cred_.pendingKey);
  if (!priv) return;
  contract::RotateKey rk;
  rk.id = id;
  rk.publicKey = credential::PublicKeyB64URL(*priv);
  rk.signature = credential::Sign(*priv, contract::RotationText(cred_.agentId, nonce_, rk.publicKey));
  if (sendRecord(ctx, rk)) return;
  o_.Log.Info("pedido de troca de chave enviado");
}

void Session::onRotateOK(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (id.empty() || id != rotateID_) return;
  }
  std::lock_guard ck(credMu_);
  if (cred_.pendingKey.empty()) return;
  const credential::Credential used = cred_;
  cred_.pendingAccepted = true;
  if (auto err = saveIfCurrent(o_, used, [](credential::Credential& c) { c.pendingAccepted = true; })) {
    o_.Log.Error("não gravou a troca de chave", {{"err", err}});
    return;
  }
  if (!o_.RotateMarkerPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(o_.RotateMarkerPath, ec);
  }
  o_.Log.Info("Zirod aceitou a chave nova; passa a valer na próxima conexão");
}

}  // namespace durev::tunnel
