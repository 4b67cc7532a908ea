#include "agent/agent.h"

#include <chrono>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "allowlist/allowlist.h"
#include "allowlist/decision.h"
#include "config/watcher.h"
#include "credential/credential.h"
#include "executor/errors.h"
#include "executor/bulk.h"
#include "executor/http.h"
#include "logging/rotate.h"
#include "pairing/pairing.h"
#include "platform/core_dumps.h"
#include "platform/platform.h"
#include "platform/trust_roots.h"
#include "secfile/secfile.h"
#include "sql/sql.h"
#include "status/status.h"
#include "version/version.h"

#ifndef DUREV_DEFAULT_GATEWAY
#define DUREV_DEFAULT_GATEWAY "https://gateway.zirod.com.br"
#endif

namespace durev::agent {

namespace {

std::string getenvText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// What the session runs requests on: the executors of this run.
class Executors final : public tunnel::Executor {
 public:
  Executors(std::shared_ptr<const executor::HTTP> http, executor::Bulk& bulk, sql::SQL& sql)
      : http_(std::move(http)), bulk_(bulk), sql_(sql) {}

  void DropBulk() override { bulk_.DropAll("agente revogado"); }

  Result<contract::HTTPResult> HTTP(const Context& ctx, const contract::HTTPCall& call) override {
    return http_->Do(ctx, &call);
  }

  Result<contract::HTTPResult> HTTPBulk(const Context& ctx, const contract::HTTPCall& call) override {
    return bulk_.Do(ctx, &call);
  }

  Error SQL(const Context& ctx, const contract::SQLQuery& query, tunnel::RowSink& sink) override {
    return sql_.Query(ctx, &query, sink);
  }

 private:
  std::shared_ptr<const executor::HTTP> http_;
  executor::Bulk& bulk_;
  sql::SQL& sql_;
};

}  // namespace

std::string_view DefaultGateway() { return DUREV_DEFAULT_GATEWAY; }

std::string rotateMarker(const paths::Paths& p) { return paths::join(paths::kNative, p.DataDir, "rotate-key"); }

std::pair<logging::Logger, std::function<void()>> newLogger(const std::string& /*configFile*/,
                                                            const std::string& dataDir,
                                                            std::shared_ptr<logging::Writer> console,
                                                            const std::string& level) {
  if (console) {
    bool json = getenvText(kLogFormatEnv) == "json";
    return {logging::New(std::move(console), level, json), [] {}};
  }
  auto file = logging::OpenRotating(paths::logDir(paths::kNative, dataDir), kLogMaxBytes, kLogKeep);
  if (!file) return {logging::New(logging::Stderr(), level, true), [] {}};
  std::shared_ptr<logging::RotatingFile> f = *file;
  return {logging::New(f, level, true), [f] {
            (void)f->Close(); /* nothing left to log a failure to */
          }};
}

tunnel::HTTPClient gatewayClient(const std::string& proxy) {
  tunnel::HTTPClient c;  // the platform's defaults: system roots, environment proxy
  // OpenSSL's own way to replace the system's roots; the tunnel's TLS layer
  // honours it by itself, the pairing request only through the client.
  if (std::string file = getenvText("SSL_CERT_FILE"); !file.empty()) {
    if (auto pem = config::ReadFile(file); pem.ok()) c.RootCAsPEM = *pem;
  } else {
    c.RootCAsPEM = platform::SystemRootsPEM();  // empty where OpenSSL finds them itself
  }
  if (!proxy.empty()) {
    auto u = boost::urls::parse_uri(proxy);
    if (u) {
      c.Proxy = proxy;
      c.EnvProxy = false;
    }
  }
  return c;
}

void autoPair(const Context& ctx, const std::string& /*configFile*/, const std::string& dataDir,
              const config::Config& cfg, const std::string& hostname, const logging::Logger& log) {
  std::string code = getenvText(kPairCodeEnv);
  if (code.empty()) return;
  std::string credPath = paths::credentialFile(paths::kNative, dataDir);
  // Only a missing (or incomplete) credential is replaced: an existing one,
  // revoked or unreadable, is the administrator's to deal with.
  auto existing = credential::Load(credPath);
  if (existing.ok() || !Is(existing.error(), credential::ErrNotPaired)) return;

  std::string gateway = getenvText(kGatewayEnv);
  if (gateway.empty()) gateway = cfg.Gateway;
  if (gateway.empty()) gateway = std::string(DefaultGateway());

  auto [pctx, cancel] = WithTimeout(ctx, std::chrono::seconds(60));
  CancelOnExit done{cancel};
  auto cred = pairing::Pair(pctx, gatewayClient(cfg.Proxy), gateway, code, version::Version(), platform::OSName(),
                            platform::ArchName(), hostname);
  if (!cred) {
    log.Error("pareamento automático falhou (ZIROD_PAIR_CODE)", {{"err", cred.error()}});
    return;
  }
  if (auto err = credential::Save(credPath, *cred)) {
    log.Error("pareou, mas não gravou a credencial", {{"err", err}});
    return;
  }
  log.Info("pareado pelo ZIROD_PAIR_CODE",
           {{"agent_id", cred->agentId}, {"name", cred->name}, {"company", cred->companyName}});
}

Error runAgent(const Context& ctx, const std::string& configFile, const std::string& dataDir,
               std::shared_ptr<logging::Writer> console) {
  paths::Paths p{configFile, dataDir};
  // Before anything secret (a proxy password in the configuration, the
  // agent key) is in memory.
  Error dumpsErr = platform::DisableCoreDumps();

  // 1-2. Only the log level is wanted here; a broken file is the watcher's
  // business below.
  std::string level;
  if (auto first = config::Load(configFile); first.ok()) level = first->LogLevel;
  // Named, not a structured binding: lambdas below capture the logger.
  auto logged = newLogger(configFile, dataDir, std::move(console), level);
  logging::Logger& log = logged.first;
  struct Closer {
    std::function<void()> fn;
    ~Closer() { fn(); }
  } logCloser{std::move(logged.second)};
  if (dumpsErr) log.Warn("não desligou os despejos de memória do processo", {{"err", dumpsErr}});

  // 3. Folders or a file that someone else could have planted.
  for (const auto& path : {paths::dir(paths::kNative, configFile), configFile, dataDir}) {
    if (auto err = secfile::CheckOwner(path)) {
      log.Error("pasta do agente com dono errado: o agente não inicia", {{"err", err}});
      return err;
    }
  }

  status::Writer* statusPtr = nullptr;
  // 4. The configuration in force, reread at most once a second.
  config::Watcher watcher;
  watcher.path = configFile;
  watcher.minEvery = std::chrono::seconds(1);
  watcher.onError = [&log, &statusPtr, configFile](const Error& err) {
    log.Error("config inválida: o agente recusa todos os pedidos até corrigir", {{"file", configFile}, {"err", err}});
    if (statusPtr) statusPtr->Update([](status::Status& st) { st.configBroken = true; });
  };
  watcher.onReload = [&log, &statusPtr](const std::shared_ptr<const config::Config>& cfg) {
    log.Info("lista local relida", {{"http", cfg->Allow.HTTP.size()}, {"sql", cfg->Allow.SQL.size()}});
    if (statusPtr) statusPtr->Update([](status::Status& st) { st.configBroken = false; });
  };
  watcher.reload(true);
  std::shared_ptr<const config::Config> cfg = watcher.Current();

  // 5. Every decision asks for the list in force at that moment.
  auto allow = [&watcher]() -> std::shared_ptr<const allowlist::List> {
    auto c = watcher.Current();
    return std::shared_ptr<const allowlist::List>(c, &c->Allow);
  };

  // 6. The status file.
  status::Status first;
  first.state = std::string(status::kStarting);
  first.version = std::string(version::Version());
  first.pid = platform::ProcessID();
  status::Writer st(p.StatusFile(), first);
  // Asked before Update: the watcher's callbacks take the status lock inside
  // the watcher's, so the status lock must never wait for the watcher's.
  bool broken = watcher.Broken();
  st.Update([broken](status::Status& s) { s.configBroken = broken; });
  statusPtr = &st;
  struct StatusDetach {
    status::Writer** p;
    ~StatusDetach() { *p = nullptr; }
  } statusDetach{&statusPtr};

  // 7.
  std::string hostname = platform::HostName();

  // 8. Executors. The SQL executor is closed on every way out, before the
  // log (declared after it, so destroyed first).
  auto resolver = allowlist::SystemResolver();
  sql::SQL sqlExec;
  sqlExec.Allow = allow;
  sqlExec.Resolver = resolver;
  sqlExec.Log = log;
  sqlExec.AppName = std::string(version::UserAgent());
  struct SQLCloser {
    sql::SQL& s;
    ~SQLCloser() { s.Close(); }
  } sqlCloser{sqlExec};

  auto http = std::make_shared<executor::HTTP>();
  http->Allow = allow;
  http->Resolver = resolver;
  http->UserAgent = std::string(version::UserAgent());
  http->Log = log;

  executor::bulkLimits lim;
  lim.timeout = std::chrono::seconds(360);
  lim.maxBytes = 120LL << 20;
  lim.errBodyMax = 1LL << 20;
  lim.idle = std::chrono::minutes(30);
  lim.afterLast = std::chrono::seconds(120);
  lim.sweepEvery = std::chrono::seconds(60);
  lim.maxEntries = 2;
  lim.maxPage = 6LL << 20;
  lim.waitMargin = std::chrono::seconds(3);
  std::unique_ptr<executor::Bulk> bulk = executor::newBulk(ctx, http, Context::Clock::now, lim);
  Executors exec(http, *bulk, sqlExec);

  // 9.
  log.Info("agente iniciando", {{"version", version::Version()},
                                {"contract", version::kContractVersion},
                                {"config", configFile},
                                {"data", dataDir},
                                {"http_rules", cfg->Allow.HTTP.size()},
                                {"sql_rules", cfg->Allow.SQL.size()}});
  if (cfg->Allow.HTTP.empty() && cfg->Allow.SQL.empty()) {
    log.Warn(
        "lista local vazia: o agente vai recusar todos os pedidos até você liberar algo com `durev-iziru allow add`");
  }

  // 10-11.
  autoPair(ctx, configFile, dataDir, *cfg, hostname, log);
  tunnel::HTTPClient client = gatewayClient(cfg->Proxy);

  // 12-13.
  tunnel::Options o;
  o.CredentialPath = p.CredentialFile();
  o.RotateMarkerPath = rotateMarker(p);
  o.Reach = [&watcher] { return watcher.Current()->Allow.Reach(); };
  o.Exec = &exec;
  o.Log = log;
  o.Status = &st;
  o.HTTPClient = client;
  o.AgentVersion = std::string(version::Version());
  o.OS = platform::OSName();
  o.Arch = platform::ArchName();
  o.Hostname = hostname;
  o.defaults();
  auto tc = std::make_shared<tunnel::Client>(std::move(o));
  return tc->Run(ctx);
}

}  // namespace durev::agent
