// pair, unpair, rotate-key: the agent's identity files in the data folder.

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/commands.h"
#include "cli/status_cmd.h"
#include "config/config.h"
#include "credential/credential.h"
#include "pairing/pairing.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "platform/secfile_platform.h"
#include "secfile/secfile.h"
#include "version/version.h"

namespace durev::cli {
namespace {

// Filled by CLI11 during parsing; held through a shared_ptr so the callback sees the parsed
// values.
struct PairFlags {
  std::string code;
  std::string gateway;
  bool force = false;
};

// Returns the first non-empty value in argument order, or "" when all are empty.
std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

// Pairs only when there is no usable credential or --force is given; on success it saves the
// credential and prints the next steps.
Error pair(const Env& env, const PairFlags& f) {
  const auto p = paths::Resolve(env.globals.configFlag, env.globals.dataFlag);
  const std::string credPath = p.CredentialFile();
  // Only a working credential stops a new pairing: the gateway is not asked.
  if (auto old = credential::Load(credPath); old.ok() && !old->revokedAt && !f.force) {
    // Reached only when the credential loads and has no revocation time; a missing, unreadable or
    // revoked credential lets pairing go ahead without --force.
    return Error::New(fmt::format("este agente já está pareado ({}, {}). Para parear de novo use --force", old->name,
                                  old->companyName));
  }
  auto cfg = config::Load(p.ConfigFile);
  if (!cfg.ok()) return cfg.error();
  const char* envGateway = std::getenv(std::string(agent::kGatewayEnv).c_str());
  // Precedence: --gateway, then the environment variable named by kGatewayEnv, then the config
  // file, then the built-in default; if every source is empty, pairing stops below.
  const std::string gateway =
      firstNonEmpty({f.gateway, envGateway ? envGateway : "", cfg->Gateway, std::string(agent::DefaultGateway())});
  if (gateway.empty()) return Error::New("endereço do Zirod não definido: use --gateway");

  const std::string host = platform::HostName();
  // The whole pairing exchange is bounded to 60 seconds, and the guard cancels the context on
  // every return path.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  CancelOnExit guard{cancel};
  auto cred = pairing::Pair(ctx, agent::gatewayClient(cfg->Proxy), gateway, f.code, version::Version(),
                            platform::OSName(), platform::ArchName(), host);
  if (!cred.ok()) return cred.error();
  // Pair has already returned a credential here, so a write failure is reported as paired but not
  // saved, with the path.
  if (Error err = credential::Save(credPath, *cred)) {
    return Wrap(fmt::format("pareou, mas não gravou a credencial em {} (rode como administrador/root): %w", credPath),
                err);
  }
  auto& out = *env.out;
  out << "Pareado: agente " << Quote(cred->name) << " da empresa " << Quote(cred->companyName) << ".\n";
  out << "Credencial gravada em " << credPath << ".\n";
  // The hint is printed only when both the HTTP and the SQL allow lists are empty.
  if (cfg->Allow.HTTP.empty() && cfg->Allow.SQL.empty()) {
    out << "\nA lista local está vazia: o agente vai recusar tudo até você liberar o que ele pode alcançar, por "
           "exemplo:\n"
        << "  durev-iziru allow add sql --engine sqlserver --host erp-sql.local --database ERP\n";
  }
  const std::string state = serviceState();
  // The service line is skipped whenever the state label contains "não" or "sem ".
  if (state.find("não") == std::string::npos && state.find("sem ") == std::string::npos) {
    out << "Serviço: " << state << " (o agente conecta sozinho em alguns segundos).\n";
  }
  return {};
}

Error unpair(const Env& env) {
  const auto p = paths::Resolve(env.globals.configFlag, env.globals.dataFlag);
  Error err = platform::RemoveFile(p.CredentialFile());
  // A missing credential file counts as success, so unpair can be repeated; the message is printed
  // either way.
  if (err && !Is(err, ErrNotExist)) return Wrap("não apagou a credencial: %w", err);
  *env.out << "Credencial apagada. O agente deixa de conectar. Revogue-o também na tela do Zirod (Conectores > Agente "
              "local).\n";
  return {};
}

// Does not touch the key itself. It requires a loadable credential, then writes a private marker
// file holding the request time as RFC 3339 text.
Error rotateKey(const Env& env) {
  const auto p = paths::Resolve(env.globals.configFlag, env.globals.dataFlag);
  if (auto cred = credential::Load(p.CredentialFile()); !cred.ok()) return cred.error();
  const Time now = Time::FromUnix(Time::Now().UnixSec());  // whole seconds
  if (Error err = secfile::WritePrivate(agent::rotateMarker(p), FormatRFC3339Nano(now)))
    return Wrap("não gravou o pedido de troca de chave: %w", err);
  *env.out << "Troca de chave pedida: o serviço troca em até 20 s se estiver conectado.\n";
  return {};
}

// Order 20 places pair after run (10) and before unpair (30) when the registry is walked; help
// still lists commands by name.
const bool kPairRegistered = RegisterCommand(20, [](CLI::App& root, Env& env) {
  auto f = std::make_shared<PairFlags>();
  auto* cmd = root.add_subcommand("pair", "Pareia este agente com a sua empresa no Zirod usando o código da tela");
  env.help->set(cmd, {"pair <código>",
                      "Pareia este agente com a sua empresa no Zirod.\n\n"
                      "Gere o código em Conectores > Agente local > Instalar (vale 30 minutos e uma vez só)\n"
                      "e rode, como administrador/root:\n\n"
                      "  durev-iziru pair P9DP-10RK",
                      ""});
  // Required positional: parsing fails with a CLI11 error when the code is missing.
  cmd->add_option("codigo", f->code, "código da tela")->required();
  cmd->add_option("--gateway", f->gateway, "endereço do Zirod (padrão: " + std::string(agent::DefaultGateway()) + ")");
  cmd->add_flag("--force", f->force, "parear de novo mesmo já pareado (o agente antigo deve ser revogado na tela)");
  // The callback copies the shared_ptr, so the flags outlive this registration lambda.
  cmd->callback(env.action([&env, f] { return pair(env, *f); }));
});

const bool kUnpairRegistered = RegisterCommand(30, [](CLI::App& root, Env& env) {
  auto* cmd = root.add_subcommand("unpair", "Apaga a credencial deste agente (revogue também na tela do Zirod)");
  env.help->set(cmd, {"unpair", "", ""});
  cmd->callback(env.action([&env] { return unpair(env); }));
});

const bool kRotateRegistered = RegisterCommand(80, [](CLI::App& root, Env& env) {
  auto* cmd = root.add_subcommand("rotate-key", "Pede a troca da chave do agente na próxima conexão");
  env.help->set(cmd, {"rotate-key", "", ""});
  cmd->callback(env.action([&env] { return rotateKey(env); }));
});

}  // namespace
}  // namespace durev::cli
