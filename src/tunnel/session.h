#pragma once
// One welcomed connection: the read loop, request tasks, heartbeats, drain
// and key rotation.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "tunnel/client.h"

namespace durev::tunnel {

struct ReqState {
  Canceller cancel;
  std::mutex mu;
  bool cancelled = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Client& c, std::shared_ptr<Conn> conn, credential::Credential cred, std::string nonce, std::string lastReach);

  Outcome run(const Context& ctx, const contract::Welcome& welcome);
  Error send(const Context& ctx, const std::string& frame);
  template <class T>
  Error sendRecord(const Context& ctx, const T& msg) {
    return send(ctx, contract::Encode(msg));
  }
  int64_t inFlight();

  // The credential of this connection. The mutable form is for the
  // handshake only, before the session's tasks exist.
  const credential::Credential& cred() const { return cred_; }
  credential::Credential& credBeforeRun() { return cred_; }

 private:
  friend class FrameSink;
  // Rotation (called by run and the heartbeat task; onRotateOK by dispatch).
  void maybeRotate(const Context& ctx);
  void onRotateOK(const std::string& id);
  void dispatch(const Context& ctx, const std::string& bytes, int limit);
  // req: the frame read as a Request, or why it does not read as one.
  void onRequest(const Context& ctx, const std::string& id, int limit, Result<contract::Request> req);
  void handle(const Context& rctx, const Context& sctx, const contract::Request& req,
              const std::shared_ptr<ReqState>& st);
  Error reply(const Context& ctx, ReqState& st, const std::string& frame);
  void replyError(const Context& ctx, ReqState& st, const std::string& id, const Error& err);
  void finish(const std::string& id);
  void onCancel(const std::string& id);
  void cancelAll();
  void heartbeats(const Context& ctx, Duration interval);

  Client& c_;
  const Options& o_;
  std::shared_ptr<Conn> conn_;
  credential::Credential cred_;
  std::string nonce_;
  std::mutex credMu_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ReqState>> reqs_;
  std::string lastReach_;
  std::string rotateID_;
  int64_t drainMs_ = 0;
};

// The in-flight limit: the gateway's maxInFlight only when it is lower.
int InFlightLimit(int own, const contract::Welcome& welcome);
// heartbeatSeconds in units of `unit` (one second outside tests); 20 when
// the gateway gives none.
Duration HeartbeatInterval(Duration unit, const contract::Welcome& welcome);

// The time a request may take: deadlineMs less 1 s (55 s when none is
// given), never under 500 ms.
Duration RequestBudget(int64_t deadlineMs);

// Encodes a reach list the way it is compared between heartbeats.
std::string ReachText(const std::vector<contract::Reach>& reach);

}  // namespace durev::tunnel
