/*
 * Runs a development gateway on top of the WebSocket Server. A POST to /agent/v1/pair trades a
 * short-lived code and an Ed25519-signed public key for a registered agent, and each tunnel
 * connection must sign a fresh nonce before it is welcomed. Gateway::Impl keeps the shared state
 * under one mutex: the agent table (saved to agents.json when StateDir is set), the live codes,
 * recent pairing failures and one Waiter per pending request. Each tunnel runs drive() on its own
 * thread, and serveConn() handles heartbeats and key rotation. Answers go from the server's thread
 * through the onMessage hook to the Waiter of the send() that asked. Connection sequence numbers
 * keep a replaced connection from touching the state of its successor.
 */
#include "gateway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "core/ca.h"

namespace durev::devgateway {

namespace json = boost::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Pairing codes are 8 symbols from this 32-symbol alphabet. NormalizeCode accepts only these
// symbols, and newCodeLocked maps random bytes onto them.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Cap on answer bytes queued for one request and not yet drained by its sender. send() resets the
// count each time it drains, so the cap applies only to the backlog.
constexpr size_t kMaxQueuedBytes = 256u << 20;  // answer frames not yet taken by a slow caller

// Gives an empty string both when the key is missing and when its value is not a string, so
// callers treat absent and wrongly typed fields the same way.
std::string str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Builds a problem+json reply. A 426 also lists the supported contract versions, here only 1, so
// the agent can see what the gateway speaks.
HttpReply problem(int status, const std::string& type, const std::string& title) {
  json::object p{{"type", type}, {"title", title}, {"status", status}};
  if (status == 426) p["supported"] = json::array{1};
  return HttpReply{status, "application/problem+json", json::serialize(p), {}};
}

// Frame types that end a request; route() tags them so send() knows when to return.
bool isFinal(std::string_view type) { return type == "response" || type == "error" || type == "sql_end"; }

}  // namespace

// The exact bytes an agent signs when pairing, joined by newlines; pair() verifies against them,
// so the agent must build the same text.
std::string PairText(const std::string& code, const std::string& publicKey) {
  return "durev-iziru-pair/v1\n" + code + "\n" + publicKey;
}

// Binds a rotated key to the agent and to the nonce of the current tunnel connection, so the
// signature is not valid on any other connection.
std::string RotateText(const std::string& agentId, const std::string& nonce, const std::string& publicKey) {
  return "durev-iziru-rotate/v1\n" + agentId + "\n" + nonce + "\n" + publicKey;
}

// Takes a code as a person types it: spaces, tabs and dashes are dropped and letters are
// upper-cased, so "abcd-efgh" becomes "ABCDEFGH". A wrong length or any symbol outside the
// alphabet yields an empty string.
std::string NormalizeCode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '-') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  if (out.size() != 8) return "";
  for (char ch : out) {
    if (kAlphabet.find(ch) == std::string_view::npos) return "";
  }
  return out;
}

// Splits a valid code for display, "ABCDEFGH" -> "ABCD-EFGH"; any other length passes through
// unchanged.
std::string DisplayCode(const std::string& code) {
  return code.size() == 8 ? code.substr(0, 4) + "-" + code.substr(4) : code;
}

// Writes to a temp file named with the pid, created 0600 and refusing a symlink, then fsyncs it
// and renames it over path. Readers therefore see the old file or the whole new one. Every failure
// unlinks the temp file and returns an Error; an empty Error means success.
Error WritePrivateFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::New("não criou " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // An interrupted write is retried; any other zero or negative result aborts the save.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::New("não gravou " + tmp + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Error::New("não gravou " + tmp);
  }
  // The temp file sits next to path, so the rename stays on one filesystem, where it replaces the
  // file atomically.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("não gravou " + path + ": " + std::strerror(e));
  }
  return {};
}

// reach is kept as JSON text and parsed back here so it is embedded as a value; text that does not
// parse becomes an empty array.
json::object ToJSON(const AgentInfo& a) {
  json::error_code ec;
  json::value reach = json::parse(a.reach, ec);
  if (ec) reach = json::array{};
  return json::object{{"agentId", a.agentId},
                      {"name", a.name},
                      {"hostname", a.hostname},
                      {"os", a.os},
                      {"arch", a.arch},
                      {"agentVersion", a.agentVersion},
                      {"connected", a.connected},
                      {"revoked", a.revoked},
                      {"connections", a.connections},
                      {"heartbeats", a.heartbeats},
                      {"reachUpdates", a.reachUpdates},
                      {"inFlight", a.inFlight},
                      {"reach", reach},
                      {"lastCloseCode", a.lastCloseCode}};
}

// State shared by the server's thread, the driver threads and callers of the public methods.
struct Gateway::Impl {
  // info is what callers see. publicKey verifies hellos. pendingKey holds a key accepted by
  // rotate_key that is promoted only once a hello is signed with it. connSeq counts this agent's
  // welcomed connections.
  struct Agent {
    AgentInfo info;
    std::string publicKey;
    std::string pendingKey;
    std::shared_ptr<Conn> conn;
    uint64_t connSeq = 0;
    SteadyClock::time_point connectedAt{};
  };
  struct Answer {
    std::string frame;
    std::string finalType;  // empty unless the request ends with it
  };
  // One per pending send(). agentId and connSeq tie it to the connection the request went out on,
  // and route() drops frames from any other connection. Fields other than cv are guarded by mu.
  struct Waiter {
    std::string agentId;
    uint64_t connSeq = 0;
    std::condition_variable cv;  // one per request: an answer wakes only its own sender
    std::deque<Answer> frames;
    size_t bytes = 0;
    bool lost = false;      // the connection ended
    bool overflow = false;  // the caller did not keep up
  };

  Options o;
  GatewayCA ca;
  std::unique_ptr<Server> server;
  // mu guards agents, codes, pairFailures, waiters, firstCode and lastConnected. cv is notified on
  // pairing, welcome, heartbeat and disconnect so that waitFor can re-check its predicate.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Agent> agents;
  // A code leaves this map when it is used, or when it is presented after its expiry.
  std::map<std::string, SteadyClock::time_point> codes;  // code -> expiry
  // Times of failed pairing attempts, pruned to the last minute by pair() to rate-limit guessing.
  std::deque<SteadyClock::time_point> pairFailures;
  std::map<std::string, std::shared_ptr<Waiter>> waiters;
  std::string firstCode;
  std::string lastConnected;
  // Read without locks by the driver loops and by send().
  std::atomic<bool> stopping{false};
  std::mutex threadsMu;
  struct Driver {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Driver> threads;  // one per tunnel; finished ones are joined at the next connection
  // Weak references let stop() drop live tunnels without keeping ended ones alive.
  std::vector<std::weak_ptr<Conn>> conns;

  void log(const std::string& line) const {
    if (o.Log) o.Log(line);
  }

  // An empty StateDir keeps agents in memory only, and both persistLocked and loadAgents then do
  // nothing.
  std::string agentsFile() const { return o.StateDir.empty() ? "" : o.StateDir + "/agents.json"; }

  // Expects mu held.
  void persistLocked() {
    // Saves only identity, keys and revocation; connection counters start from zero after a
    // restart. A failed write is only logged, so memory can run ahead of disk.
    std::string path = agentsFile();
    if (path.empty()) return;
    json::array arr;
    for (const auto& [id, a] : agents) {
      arr.push_back(json::object{{"agentId", id},
                                 {"name", a.info.name},
                                 {"publicKey", a.publicKey},
                                 {"pendingKey", a.pendingKey},
                                 {"revoked", a.info.revoked}});
    }
    if (auto err = WritePrivateFile(path, json::serialize(arr))) log("aviso: " + err.text());
  }

  // A missing file is silent. Reading stops once the data passes 16 MiB, and the parse sees only
  // what was read. Entries without an id or a public key are skipped, and revoked holds only for a
  // JSON true.
  void loadAgents() {
    std::string path = agentsFile();
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string data;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > (16u << 20)) break;
    }
    ::close(fd);
    json::error_code ec;
    auto v = json::parse(data, ec);
    if (ec || !v.is_array()) {
      log("aviso: " + path + " ilegível; começando sem agentes");
      return;
    }
    for (const auto& e : v.as_array()) {
      if (!e.is_object()) continue;
      const auto& ob = e.as_object();
      Agent a;
      a.info.agentId = str(ob, "agentId");
      a.info.name = str(ob, "name");
      a.publicKey = str(ob, "publicKey");
      a.pendingKey = str(ob, "pendingKey");
      auto* r = ob.if_contains("revoked");
      a.info.revoked = r && r->is_bool() && r->as_bool();
      if (!a.info.agentId.empty() && !a.publicKey.empty()) agents[a.info.agentId] = std::move(a);
    }
  }

  // The path must match the tunnelPath the constructor gives the Server, or the upgrade is
  // answered 404.
  std::string tunnelURL() const { return server->baseURL() + "/agent/v1/tunnel"; }
  std::string baseURL() const {
    std::string b = server->baseURL();
    return (o.TLS ? "https" : "http") + b.substr(b.find(':'));
  }

  // Caller holds mu. 256 is a multiple of 32, so each byte mod 32 makes every symbol equally
  // likely. The new code is live until now + CodeTTL, alongside any older codes.
  std::string newCodeLocked() {
    std::string raw = RandomBytes(8);
    std::string code;
    for (unsigned char ch : raw) code += kAlphabet[ch % 32];
    codes[code] = SteadyClock::now() + o.CodeTTL;
    return code;
  }

  // Runs on the server's thread. The query string is ignored, and only POST to the pairing path is
  // served.
  HttpReply http(const HttpRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path != "/agent/v1/pair") return problem(404, "about:blank", "não encontrado");
    if (r.method != "POST") return problem(405, "about:blank", "use POST");
    return pair(r.body);
  }

  // Sliding window: once 10 failures fall within the last minute, every request gets 429 until the
  // oldest one ages out. The refused requests themselves are not counted, and neither is an
  // unsupported contract.
  HttpReply pair(const std::string& body) {
    auto now = SteadyClock::now();
    std::lock_guard lk(mu);
    while (!pairFailures.empty() && now - pairFailures.front() > std::chrono::minutes(1)) pairFailures.pop_front();
    if (pairFailures.size() >= 10) {
      auto r = problem(429, "connect.agent_pairing_rate_limited", "muitas tentativas");
      r.headers["Retry-After"] = "60";
      return r;
    }
    json::error_code ec;
    auto v = json::parse(body, ec);
    if (ec || !v.is_object()) {
      pairFailures.push_back(now);
      return problem(400, "connect.agent_pairing_bad_request", "corpo ilegível");
    }
    const auto& req = v.as_object();
    std::string code = str(req, "code"), pub = str(req, "publicKey"), sig = str(req, "signature");
    auto* contracts = req.if_contains("contracts");
    if (code.empty() || pub.empty() || sig.empty() || !contracts || !contracts->is_array()) {
      pairFailures.push_back(now);
      return problem(400, "connect.agent_pairing_bad_request", "campos faltando");
    }
    bool speaks1 = false;
    // Needs the integer 1 somewhere in the list: [2,1] passes, while ["1"] or [1.0] does not.
    for (const auto& c : contracts->as_array()) speaks1 = speaks1 || (c.is_int64() && c.as_int64() == 1);
    if (!speaks1) return problem(426, "connect.agent_contract_unsupported", "contrato não suportado");
    auto it = codes.find(code);
    // An expired code is erased so it cannot be tried again, and the attempt counts as a failure.
    if (it == codes.end() || it->second < now) {
      if (it != codes.end()) codes.erase(it);
      pairFailures.push_back(now);
      log("pareamento recusado: código inválido ou vencido");
      return problem(400, "connect.agent_pairing_code_invalid", "código inválido");
    }
    // Proves the caller holds the private key for pub and knew the code.
    if (!VerifyEd25519(pub, PairText(code, pub), sig)) {
      pairFailures.push_back(now);
      log("pareamento recusado: assinatura não confere");
      return problem(400, "connect.agent_pairing_bad_request", "assinatura não confere");
    }
    // The code is spent only after the signature verifies, so a bad signature does not burn a
    // valid code.
    codes.erase(it);
    Agent a;
    a.info.agentId = NewUUID();
    a.info.hostname = str(req, "hostname");
    a.info.os = str(req, "os");
    a.info.arch = str(req, "arch");
    a.info.agentVersion = str(req, "agentVersion");
    // With no hostname, the name is "Agente " plus the first 8 characters of the new id.
    a.info.name = a.info.hostname.empty() ? "Agente " + a.info.agentId.substr(0, 8) : a.info.hostname;
    a.publicKey = pub;
    // Copies are taken because a is moved into the map on the next line.
    std::string id = a.info.agentId, name = a.info.name;
    agents[id] = std::move(a);
    persistLocked();
    cv.notify_all();
    log("agente pareado: " + id + " (" + name + ")");
    json::object res{
        {"agentId", id}, {"name", name}, {"companyName", o.Company}, {"tunnelUrl", tunnelURL()}, {"contract", 1}};
    return HttpReply{200, "application/json", json::serialize(res), {}};
  }

  // Runs on the server's thread under threadsMu, so stop() cannot miss a connection: either
  // stopping is already set and the connection is dropped, or its thread is registered before
  // stop() takes the list.
  void onConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(threadsMu);
    if (stopping) {
      c->drop();
      return;
    }
    std::erase_if(conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    conns.push_back(c);
    for (auto& d : threads) {
      // done is set only as the thread body ends, so this join returns at once; the joined entries
      // are then erased.
      if (*d.done && d.thread.joinable()) d.thread.join();
    }
    std::erase_if(threads, [](const Driver& d) { return !d.thread.joinable(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads.push_back(Driver{std::thread([this, c, done] {
                               drive(c);
                               *done = true;
                             }),
                             done});
  }

  // Splits the offered list on commas, trims spaces and compares exactly: "durev-iziru.v2,
  // durev-iziru.v1" offers v1, but "durev-iziru.v1x" does not. The loop ends once pos passes the
  // end of the string.
  static bool offers(const std::string& protocols, std::string_view want) {
    size_t pos = 0;
    while (pos <= protocols.size()) {
      size_t end = protocols.find(',', pos);
      if (end == std::string::npos) end = protocols.size();
      std::string p = protocols.substr(pos, end - pos);
      p.erase(0, p.find_first_not_of(' '));
      while (!p.empty() && p.back() == ' ') p.pop_back();
      if (p == want) return true;
      pos = end + 1;
    }
    return false;
  }

  // Sends the close frame and allows 2 s for the peer to complete the close handshake before
  // dropping the socket.
  void refuse(const std::shared_ptr<Conn>& c, int code, const std::string& reason) {
    c->close(code, reason);
    if (!c->waitClosed(Millis(2000))) c->drop();
  }

  // The whole life of one tunnel on its driver thread: contract check, nonce challenge, hello
  // verification, welcome, serving, then cleanup.
  void drive(const std::shared_ptr<Conn>& c) {
    if (!offers(c->upgrade().protocols, "durev-iziru.v1")) {
      refuse(c, 4426, "contrato não suportado");
      return;
    }
    // A fresh nonce for each connection, so a signed hello cannot be replayed. The same nonce also
    // binds rotate_key on this connection.
    std::string nonce = Base64URL(RandomBytes(24));
    c->challenge(nonce);
    // Other messages received before the hello are skipped; with no hello within 10 s the socket
    // is dropped without a close code.
    auto hello = c->readType("hello", Millis(10000));
    if (!hello) {
      c->drop();
      return;
    }
    std::string agentId = str(*hello, "agentId"), sig = str(*hello, "signature");
    uint64_t seq = 0;
    std::string name;
    std::shared_ptr<Conn> replaced;
    enum { kRefused, kRevoked, kWelcomed } verdict = kRefused;
    {
      std::lock_guard lk(mu);
      auto it = agents.find(agentId);
      if (it != agents.end()) {
        auto& a = it->second;
        // Tries the current key first. If the hello verifies only with pendingKey, the agent has
        // switched keys, so pendingKey is promoted and the old key stops working.
        if (VerifyEd25519(a.publicKey, TunnelText(agentId, nonce), sig)) {
          verdict = kWelcomed;
        } else if (!a.pendingKey.empty() && VerifyEd25519(a.pendingKey, TunnelText(agentId, nonce), sig)) {
          // The agent moved to its new key: the old one stops counting.
          a.publicKey = a.pendingKey;
          a.pendingKey.clear();
          persistLocked();
          verdict = kWelcomed;
        }
        // A revoked agent that signs correctly gets 4403 rather than 4401, which tells it why.
        if (verdict == kWelcomed && a.info.revoked) verdict = kRevoked;
      }
      // Any earlier connection is kept so it can be closed after mu is released. Requests pending
      // on connections older than the new seq are failed, since their answers can no longer come.
      if (verdict == kWelcomed) {
        auto& a = it->second;
        replaced = a.conn;
        a.conn = c;
        seq = ++a.connSeq;
        a.connectedAt = SteadyClock::now();
        a.info.connected = true;
        a.info.connections++;
        a.info.heartbeats = 0;
        a.info.inFlight = 0;
        a.info.hostname = str(*hello, "hostname");
        a.info.os = str(*hello, "os");
        a.info.arch = str(*hello, "arch");
        a.info.agentVersion = str(*hello, "agentVersion");
        if (auto* r = hello->if_contains("reach"); r && r->is_array()) {
          a.info.reach = json::serialize(*r);
          a.info.reachUpdates++;
        }
        name = a.info.name;
        lastConnected = agentId;
        failWaitersLocked(agentId, seq - 1);
      }
    }
    if (verdict == kRevoked) {
      log("túnel recusado (4403): agente revogado " + agentId);
      refuse(c, 4403, "agente revogado");
      return;
    }
    if (verdict == kRefused) {
      log("túnel recusado (4401): agente desconhecido ou assinatura inválida");
      refuse(c, 4401, "credencial recusada");
      return;
    }
    // The old driver thread then finds connSeq changed and leaves the agent's state alone when it
    // ends.
    if (replaced) replaced->close(4409, "outra conexão com a mesma credencial");
    // Answers go to their senders straight from the server's thread; the
    // loop below sees the rest (heartbeats, key rotation).
    auto lastSeen = std::make_shared<std::atomic<SteadyClock::rep>>(SteadyClock::now().time_since_epoch().count());
    // The hook also stamps lastSeen, because answers it takes never reach read() and would
    // otherwise look like silence to the idle check. Answers that arrive before the hook is set
    // are queued, and serveConn routes them the same way.
    c->onMessage([this, agentId, seq, lastSeen](const std::string& m) {
      lastSeen->store(SteadyClock::now().time_since_epoch().count());
      return takeAnswer(agentId, seq, m);
    });
    c->sendJson(json::object{{"type", "welcome"},
                             {"contract", 1},
                             {"agentId", agentId},
                             {"name", name},
                             {"heartbeatSeconds", o.HeartbeatSeconds},
                             {"maxInFlight", o.MaxInFlight},
                             {"maxFrameBytes", 8388608}});
    cv.notify_all();
    log("agente conectado: " + agentId);
    // Returns when the connection ends, goes idle past the limit, or the gateway stops.
    serveConn(c, agentId, seq, nonce, *lastSeen);
    // Removes the hook, which captures this, so the server's thread stops calling into this
    // connection's routing.
    c->onMessage(nullptr);
    {
      std::lock_guard lk(mu);
      auto it = agents.find(agentId);
      // Clears state only if no newer connection has taken over this agent.
      if (it != agents.end() && it->second.connSeq == seq) {
        it->second.conn.reset();
        it->second.info.connected = false;
        it->second.info.lastCloseCode = c->peerCloseCode();
      }
      failWaitersLocked(agentId, seq);
    }
    cv.notify_all();
    log("agente desconectado: " + agentId);
  }

  // An answer to a pending request, handed to its sender; false for
  // anything else.
  bool takeAnswer(const std::string& agentId, uint64_t seq, const std::string& m) {
    // Heartbeats, rotate_key and frames without an id return false, so they are queued for
    // serveConn. Any other frame with an id is consumed here, and route() drops it if no waiter
    // matches.
    json::error_code ec;
    auto v = json::parse(m, ec);
    if (ec || !v.is_object()) return false;
    const auto& ob = v.as_object();
    std::string type = str(ob, "type"), id = str(ob, "id");
    if (type == "heartbeat" || type == "rotate_key" || id.empty()) return false;
    route(agentId, seq, id, m, isFinal(type) ? type : std::string());
    return true;
  }

  // Idle limit: IdleTimeout when positive, otherwise three heartbeat intervals, e.g. 20 s -> 60000
  // ms; a setting of 0 or less counts as 1 s, giving 3000 ms.
  void serveConn(const std::shared_ptr<Conn>& c, const std::string& agentId, uint64_t seq, const std::string& nonce,
                 const std::atomic<SteadyClock::rep>& answerSeen) {
    Millis idle = o.IdleTimeout.count() > 0 ? o.IdleTimeout : Millis(3000LL * std::max(o.HeartbeatSeconds, 1));
    auto lastSeen = SteadyClock::now();
    while (!stopping) {
      // The 200 ms poll keeps the stopping flag and the idle check responsive.
      auto m = c->read(Millis(200));
      if (!m) {
        if (c->ended()) return;
        // Rebuilds the hook's last-answer time from its tick count and keeps the later of that and
        // the last message read here.
        lastSeen = std::max(lastSeen, SteadyClock::time_point(SteadyClock::duration(answerSeen.load())));
        if (SteadyClock::now() - lastSeen > idle) {
          log("agente em silêncio, túnel derrubado: " + agentId);
          // Drops rather than closes, since a silent peer would not answer a close handshake.
          c->drop();
          c->waitClosed(Millis(2000));
          return;
        }
        continue;
      }
      lastSeen = SteadyClock::now();
      json::error_code ec;
      auto v = json::parse(*m, ec);
      if (ec || !v.is_object()) continue;
      const auto& ob = v.as_object();
      std::string type = str(ob, "type"), id = str(ob, "id");
      // Counters update only for the current connection. inFlight changes only when it is an
      // integer, and reach only when it is an array.
      if (type == "heartbeat") {
        {
          std::lock_guard lk(mu);
          auto it = agents.find(agentId);
          if (it != agents.end() && it->second.connSeq == seq) {
            auto& a = it->second.info;
            a.heartbeats++;
            if (auto* n = ob.if_contains("inFlight"); n && n->is_int64()) a.inFlight = n->as_int64();
            if (auto* r = ob.if_contains("reach"); r && r->is_array()) {
              a.reach = json::serialize(*r);
              a.reachUpdates++;
            }
          }
        }
        cv.notify_all();
        c->sendJson(json::object{{"type", "heartbeat_ack"}});
      } else if (type == "rotate_key") {
        std::string pub = str(ob, "publicKey");
        if (VerifyEd25519(pub, RotateText(agentId, nonce, pub), str(ob, "signature"))) {
          {
            std::lock_guard lk(mu);
            auto it = agents.find(agentId);
            if (it != agents.end()) {
              it->second.pendingKey = pub;
              persistLocked();
            }
          }
          log("chave nova aceita: " + agentId);
          c->sendJson(json::object{{"type", "rotate_key_ok"}, {"id", id}});
        } else {
          c->sendJson(json::object{{"type", "error"},
                                   {"id", id},
                                   {"code", "bad_signature"},
                                   {"message", "assinatura da chave nova não confere"},
                                   {"retryable", false}});
        }
      } else if (!id.empty()) {
        route(agentId, seq, id, std::move(*m), isFinal(type) ? type : std::string());
      }
    }
  }

  // A frame reaches a waiter only when the id, agent and connSeq all match. After overflow, later
  // frames are dropped. A final frame is still queued past the cap so the request can end.
  void route(const std::string& agentId, uint64_t seq, const std::string& id, std::string frame,
             std::string finalType) {
    std::lock_guard lk(mu);
    auto it = waiters.find(id);
    if (it == waiters.end() || it->second->agentId != agentId || it->second->connSeq != seq) return;
    auto& w = *it->second;
    if (w.overflow) return;
    w.bytes += frame.size();
    if (w.bytes > kMaxQueuedBytes && finalType.empty()) {
      w.overflow = true;
    } else {
      w.frames.push_back(Answer{std::move(frame), std::move(finalType)});
    }
    w.cv.notify_one();
  }

  // Expects mu held: requests on that connection (or an older one) get no
  // more answers.
  void failWaitersLocked(const std::string& agentId, uint64_t uptoSeq) {
    // Fails waiters with connSeq up to uptoSeq: drive() passes seq - 1 on welcome to fail only
    // older connections, and seq on disconnect to fail those of the ending connection too.
    for (auto& [id, w] : waiters) {
      if (w->agentId == agentId && w->connSeq <= uptoSeq) {
        w->lost = true;
        w->cv.notify_one();
      }
    }
  }

  // Sets the flag and wakes waitFor callers and senders, then drops every live tunnel so driver
  // reads end, and joins the threads outside the lock. A second call finds no threads left to
  // join.
  void stop() {
    stopping = true;
    cv.notify_all();
    {
      std::lock_guard lk(mu);
      // Notifying under mu means a sender cannot miss the wake-up between checking its predicate
      // and starting to wait.
      for (auto& [id, w] : waiters) w->cv.notify_one();
    }
    std::vector<Driver> ts;
    {
      std::lock_guard lk(threadsMu);
      ts.swap(threads);
      for (auto& w : conns) {
        if (auto c = w.lock()) c->drop();
      }
    }
    for (auto& d : ts) {
      if (d.thread.joinable()) d.thread.join();
    }
  }
};

// Agents are loaded and the first code is made before the Server starts, because the handlers that
// capture this can run as soon as it is serving. The Server's constructor throws if the address
// cannot be bound.
Gateway::Gateway(Options o) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  im.o = std::move(o);
  ServerOptions so;
  so.tls = im.o.TLS;
  so.bind = im.o.Bind;
  so.port = im.o.Port;
  so.tunnelPath = "/agent/v1/tunnel";
  so.maxMessage = 16u << 20;
  if (im.o.TLS) {
    std::vector<std::string> names;
    // Loopback and wildcard binds add no extra certificate names; any other bind address is passed
    // to GatewayCA::Make.
    if (im.o.Bind != "127.0.0.1" && im.o.Bind != "::1" && im.o.Bind != "0.0.0.0" && im.o.Bind != "::") {
      names.push_back(im.o.Bind);
    }
    im.ca = GatewayCA::Make(names);
    so.certPEM = im.ca.certPEM;
    so.keyPEM = im.ca.keyPEM;
  }
  so.http = [this](const HttpRequest& r) { return impl_->http(r); };
  so.onConn = [this](const std::shared_ptr<Conn>& c) { impl_->onConn(c); };
  im.loadAgents();
  {
    std::lock_guard lk(im.mu);
    // An unusable fixed code throws here, before anything listens.
    if (!im.o.FixedCode.empty()) {
      std::string code = NormalizeCode(im.o.FixedCode);
      if (code.empty()) throw std::runtime_error("código fixo inválido: use 8 caracteres de " + std::string(kAlphabet));
      im.codes[code] = SteadyClock::now() + im.o.CodeTTL;
      im.firstCode = code;
    } else {
      im.firstCode = im.newCodeLocked();
    }
  }
  im.server = std::make_unique<Server>(std::move(so));
}

// Driver threads use Conns owned by the server, so they are joined before the server is destroyed.
Gateway::~Gateway() {
  impl_->stop();
  impl_->server.reset();
}

void Gateway::stop() { impl_->stop(); }

std::string Gateway::baseURL() const { return impl_->baseURL(); }
std::string Gateway::tunnelURL() const { return impl_->tunnelURL(); }
int Gateway::port() const { return impl_->server->port(); }
const std::string& Gateway::caPEM() const { return impl_->ca.caPEM; }
const std::string& Gateway::firstCode() const { return impl_->firstCode; }

// Each call adds another live code; earlier codes remain usable until they expire or are used.
std::string Gateway::newCode() {
  std::lock_guard lk(impl_->mu);
  return impl_->newCodeLocked();
}

std::vector<AgentInfo> Gateway::agents() const {
  std::lock_guard lk(impl_->mu);
  std::vector<AgentInfo> out;
  for (const auto& [id, a] : impl_->agents) out.push_back(a.info);
  return out;
}

std::optional<AgentInfo> Gateway::agent(const std::string& agentId) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->agents.find(agentId);
  if (it == impl_->agents.end()) return std::nullopt;
  return it->second.info;
}

// Prefers the most recently welcomed agent while it is still connected, then the first connected
// agent in id order, else an empty string.
std::string Gateway::defaultAgent() const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->agents.find(impl_->lastConnected);
  if (it != impl_->agents.end() && it->second.info.connected) return it->first;
  for (const auto& [id, a] : impl_->agents) {
    if (a.info.connected) return id;
  }
  return "";
}

// pred is re-checked under mu on each notification. An empty agentId matches any agent.
bool Gateway::waitFor(const std::string& agentId, const std::function<bool(const AgentInfo&)>& pred,
                      Millis timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    for (const auto& [id, a] : impl_->agents) {
      if ((agentId.empty() || id == agentId) && pred(a.info)) return true;
    }
    return false;
  });
}

// The waiter is registered with the current connSeq before the request is sent, so no answer can
// arrive unmatched, and Unregister removes it on every return. The caller's type and id are
// replaced by the gateway's own. The deadline is fixed once and spans every wait.
Result<SendResult> Gateway::send(const std::string& agentId, const json::object& request, Millis timeout,
                                 const std::function<bool(const std::string&)>& onFrame) {
  auto& im = *impl_;
  std::string id = NewUUID();
  auto w = std::make_shared<Impl::Waiter>();
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lk(im.mu);
    auto it = im.agents.find(agentId);
    if (it == im.agents.end() || !it->second.conn) return Error::New("agente não conectado: " + agentId);
    conn = it->second.conn;
    w->agentId = agentId;
    w->connSeq = it->second.connSeq;
    im.waiters[id] = w;
  }
  struct Unregister {
    Impl& im;
    std::string id;
    ~Unregister() {
      std::lock_guard lk(im.mu);
      im.waiters.erase(id);
    }
  } unregister{im, id};

  json::object frame{{"type", "request"}, {"id", id}};
  for (const auto& [k, v] : request) {
    if (k != "type" && k != "id") frame[k] = v;
  }
  if (!conn->sendText(json::serialize(frame))) return Error::New("não enviou o pedido: túnel caiu");

  SendResult res;
  auto until = SteadyClock::now() + timeout;
  auto cancel = [&] { conn->sendJson(json::object{{"type", "cancel"}, {"id", id}}); };
  for (;;) {
    std::deque<Impl::Answer> got;
    bool lost = false, overflow = false;
    {
      std::unique_lock lk(im.mu);
      // Drains every queued frame at once and resets the byte count, which lets route() queue up
      // to the cap again.
      w->cv.wait_until(lk, until, [&] { return !w->frames.empty() || w->lost || w->overflow || im.stopping; });
      got.swap(w->frames);
      w->bytes = 0;
      lost = w->lost;
      overflow = w->overflow;
    }
    for (auto& a : got) {
      bool keep = true;
      if (onFrame) {
        keep = onFrame(a.frame);
      } else {
        res.frames.push_back(std::move(a.frame));
      }
      // A final frame returns even if onFrame asked to stop; no cancel is sent because the request
      // is already over.
      if (!a.finalType.empty()) {
        res.finalType = std::move(a.finalType);
        return res;
      }
      if (!keep) {
        cancel();
        return res;
      }
    }
    // Frames drained in this pass are delivered before an overflow, loss or stop error is
    // reported.
    if (overflow) {
      cancel();
      return Error::New("respostas acumuladas acima do limite: pedido cancelado");
    }
    if (lost) return Error::New("o agente desconectou antes de terminar");
    if (im.stopping) return Error::New("gateway parando");
    if (SteadyClock::now() >= until) {
      cancel();
      return Error::New("sem resposta dentro do prazo: pedido cancelado");
    }
  }
}

// Returns false for an unknown or disconnected agent; the close itself is sent outside mu.
bool Gateway::close(const std::string& agentId, int code, const std::string& reason) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->agents.find(agentId);
    if (it == impl_->agents.end() || !it->second.conn) return false;
    c = it->second.conn;
  }
  c->close(code, reason);
  return true;
}

// Marks the agent revoked and saves that even when it is offline. Its keys stay on record, but
// every later hello gets 4403, and a live tunnel is closed with that code now.
bool Gateway::revoke(const std::string& agentId) {
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->agents.find(agentId);
    if (it == impl_->agents.end()) return false;
    it->second.info.revoked = true;
    impl_->persistLocked();
  }
  impl_->log("agente revogado: " + agentId);
  close(agentId, 4403, "agente revogado");
  return true;
}

}  // namespace durev::devgateway
