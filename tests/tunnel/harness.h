#pragma once
// A client run against the test gateway, with its waits observed instead of
// slept and its clock movable.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/task_group.h"
#include "executor/errors.h"
#include "gateway/gateway.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tunnel/client.h"

namespace durev::tunnel {

// What the tests read or drive inside a client.
struct ClientTestPeer {
  static Duration backoff(Client& c, int attempt) { return c.backoff(attempt); }
  static int attempts(const Client& c) { return c.attempts(); }
  static int runningTasks(const Client& c) { return c.tasks_.running(); }
};

}  // namespace durev::tunnel

namespace durev::tunnel::testing {

using support::eventually;

using namespace std::chrono_literals;
using testsupport::GatewayConn;
using testsupport::TestGateway;

class LogSink : public logging::Writer {
 public:
  logging::WriteResult Write(std::string_view d) override {
    std::lock_guard lk(mu_);
    buf_.append(d);
    return {d.size(), {}};
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return buf_;
  }
  size_t count(std::string_view needle) {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string buf_;
};

// An executor driven by the test: each call may wait until the test lets
// its request go (by URL), or until its context ends.
class FakeExec : public Executor {
 public:
  std::function<Result<contract::HTTPResult>(const Context&, const contract::HTTPCall&)> http;
  std::function<Error(const Context&, const contract::SQLQuery&, RowSink&)> sql;
  std::atomic<int> drops{0};
  std::atomic<int> calls{0};

  void DropBulk() override { drops++; }
  Result<contract::HTTPResult> HTTP(const Context& ctx, const contract::HTTPCall& call) override {
    calls++;
    if (http) return http(ctx, call);
    return contract::HTTPResult{200, {}, "ok", "utf8"};
  }
  Result<contract::HTTPResult> HTTPBulk(const Context& ctx, const contract::HTTPCall& call) override {
    calls++;
    if (http) return http(ctx, call);
    return contract::HTTPResult{200, {}, "bulk", "utf8"};
  }
  Error SQL(const Context& ctx, const contract::SQLQuery& q, RowSink& sink) override {
    calls++;
    if (sql) return sql(ctx, q, sink);
    return Error::New("sem sql");
  }
};

// The executor failure record as an error (built here so the tunnel tests do
// not need the executor library itself).
inline Error execError(std::string code, std::string message, bool retryable,
                       std::map<std::string, std::string> detail = {}) {
  return MakeError<executor::Error>(std::move(code), std::move(message), retryable, std::move(detail));
}

struct Wait {
  Duration d;
  status::Status st;
  int attempts;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    credPath = dir_ + "/agent.json";
    markerPath = dir_ + "/rotate-key";
    key = *credential::NewKey();
    pub = credential::PublicKeyB64URL(*credential::PrivateKey(key));
    cred.agentId = "ag-1";
    cred.name = "Agente";
    cred.companyName = "ACME";
    cred.gateway = "https://zirod.example";
    cred.tunnelUrl = gw.url();
    cred.contract = 1;
    cred.pairedAt = Time::Now();
    cred.key = key;
    cred.keyCreatedAt = cred.pairedAt;
    saveCred();
    status::Status first;
    first.state = status::kStarting;
    first.version = "1.1.0";
    first.pid = 1;
    writer = std::make_unique<status::Writer>(dir_ + "/status.json", first);
    sink = std::make_shared<LogSink>();
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }

  void TearDown() override {
    stop();
    taskdetail::failNextStarts(0);  // a test that injected more than it used
  }

  void saveCred() { ASSERT_FALSE(credential::Save(credPath, cred)); }

  // A frozen clock that only the test moves.
  Time now() const { return base_.Add(Duration(clockOffset.load())); }
  void advance(Duration d) { clockOffset += d.count(); }

  Options opts() {
    Options o;
    o.CredentialPath = credPath;
    o.Exec = &exec;
    o.Log = logging::New(sink, "debug", true);
    o.Status = writer.get();
    o.HTTPClient.RootCAsPEM = gw.caPEM();
    o.HTTPClient.EnvProxy = false;
    o.AgentVersion = "1.1.0";
    o.OS = "linux";
    o.Arch = "amd64";
    o.Hostname = "maquina";
    o.HelloTimeout = 2s;
    o.HeartbeatUnit = 10ms;
    o.Now = [this] { return now(); };
    o.Sleep = [this](const Context& ctx, Duration d) {
      {
        std::lock_guard lk(mu_);
        waits_.push_back(Wait{d, writer->Get(), client ? ClientTestPeer::attempts(*client) : 0});
      }
      cv_.notify_all();
      ctx.sleepFor(std::min<Duration>(d, Duration(5ms)));
    };
    return o;
  }

  void start(Options o) {
    client = std::make_shared<Client>(std::move(o));
    thread_ = std::thread([this] { runErr_ = client->Run(ctx_); });
  }

  // A new cancellation for another start() after stop().
  void rearm() {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    runErr_ = {};
  }

  // Stops the client and returns what its Run returned.
  Error stopWithResult() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return runErr_;
  }
  void stop() { (void)stopWithResult(); }  // most tests only need it stopped

  // The next wait the client went into, with the status at that moment.
  std::optional<Wait> nextWait(Duration timeout = 5s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !waits_.empty(); })) return std::nullopt;
    Wait w = waits_.front();
    waits_.pop_front();
    return w;
  }

  void clearWaits() {
    std::lock_guard lk(mu_);
    waits_.clear();
  }

  // Accepts the next connection and welcomes it with the given key.
  std::shared_ptr<GatewayConn> connect(const std::string& withPub, int hb = 100, int mif = 0) {
    auto g = gw.accept();
    if (!g) return nullptr;
    if (!g->handshake(withPub, hb, mif)) return nullptr;
    return g;
  }

  support::TempDir tmp_{"durev-tunnel"};
  TestGateway gw;
  FakeExec exec;
  std::string dir_, credPath, markerPath, key, pub;
  credential::Credential cred;
  std::unique_ptr<status::Writer> writer;
  std::shared_ptr<LogSink> sink;
  std::shared_ptr<Client> client;
  std::atomic<int64_t> clockOffset{0};
  Time base_ = Time::Now();

 private:
  Context ctx_ = Context::Background();
  Canceller cancel_;
  std::thread thread_;
  Error runErr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Wait> waits_;
};

inline std::string str(const boost::json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace durev::tunnel::testing
