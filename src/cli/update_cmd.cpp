// update [--check] [--from-timer]

#include <cstdlib>
#include <filesystem>

#include "agent/agent.h"
#include "cli/commands.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "service/service.h"
#include "update/update.h"
#include "version/version.h"

namespace durev::cli {
namespace {

// Bound for the whole command, covering manifest fetch, download and apply; each HTTP request gets
// at most kRequestLimit.
constexpr auto kCommandLimit = std::chrono::seconds(600);
constexpr auto kRequestLimit = std::chrono::seconds(300);

struct Outcome {
  bool applied = false;
  std::string message;
};

// Order: refuse inside a container, require at least one embedded public key, fetch and verify the
// manifest, and compare versions. Only with apply does it pick, download and install the artifact.
// applied is true only after Apply succeeds.
Result<Outcome> checkAndApply(const Context& ctx, const std::string& /*configFile*/, const std::string& dataDir,
                              const config::Config& cfg, bool apply) {
  if (const char* docker = std::getenv("ZIROD_AGENT_IN_DOCKER"); docker && *docker) {
    return Error::New("no Docker a atualização é pela imagem: docker pull e recrie o container");
  }
  // A key parse error and an empty key list both stop before any network access.
  auto keys = update::ParseKeys(update::updatePublicKeys());
  if (!keys) return keys.error();
  if (keys->empty()) {
    return Error::New("este build não tem chave pública de atualização: atualização automática desligada");
  }
  // An empty ManifestURL in the config falls back to the built-in address.
  std::string address =
      cfg.Updates.ManifestURL.empty() ? std::string(update::defaultManifestURL()) : cfg.Updates.ManifestURL;
  update::Client client;
  client.HTTP = agent::gatewayClient(cfg.Proxy);
  client.UserAgent = std::string(version::UserAgent());
  client.Timeout = kRequestLimit;
  update::Ed25519Verifier verifier(std::move(*keys));
  auto m = update::Fetch(ctx, client, address, verifier);
  if (!m) return m.error();
  const std::string current(version::Version());
  // A published version that is not newer reports up to date without touching the binary.
  if (!update::Newer(m->Version, current)) {
    return Outcome{false, "já está na versão mais nova (" + current + "; publicada " + m->Version + ")"};
  }
  if (!apply) return Outcome{false, "versão nova disponível: " + m->Version + " (atual " + current + ")"};

  auto art = m->Pick(platform::OSName(), platform::ArchName());
  if (!art) return art.error();
  // Only the data directory is needed to locate the update folder; the config path is left empty.
  paths::Paths p{"", dataDir};
  auto downloaded = update::Download(ctx, client, *art, p.UpdateDir());
  if (!downloaded) return downloaded.error();
  // Deletes the downloaded file on every return from here on, including after a successful Apply;
  // removal errors are ignored.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);  // a leftover is only disk space in a protected folder
    }
  } remove{*downloaded};
  auto exe = ownExecutable();
  if (!exe) return exe.error();
  // Apply receives the artifact's expected SHA-256 with the downloaded file and the target
  // executable.
  if (Error err = update::Apply(*downloaded, *exe, art->SHA256)) return err;
  return Outcome{true, "atualizado de " + current + " para " + m->Version};
}

Error runUpdate(const Env& env, bool check, bool fromTimer) {
  const auto p = paths::Resolve(env.globals.configFlag, env.globals.dataFlag);
  auto cfg = config::Load(p.ConfigFile);
  if (!cfg) return cfg.error();
  // A timer run exits quietly when updates are disabled; a manual run ignores that setting.
  if (fromTimer && cfg->Updates.Disabled) return {};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCommandLimit);
  auto out = checkAndApply(ctx, p.ConfigFile, p.DataDir, *cfg, !check);
  if (!out) return out.error();
  *env.out << out->message << "\n";
  // No restart is requested when running as a Windows service. Elsewhere a failed restart is only
  // printed as a warning, and the command still succeeds.
  if (out->applied && !service::IsWindowsService()) {
    if (Error err = service::Restart()) *env.err << "binário trocado; reinicie o serviço: " << err.text() << "\n";
  }
  return {};
}

void addUpdate(CLI::App& root, Env& env) {
  auto* cmd = root.add_subcommand("update", "Procura e instala uma versão nova assinada pela Dozodavo");
  env.help->set(cmd, {"update",
                      "Procura uma versão nova no manifesto de releases, confere a assinatura Ed25519\n"
                      "com a chave pública embutida neste binário e o hash do binário, e só então troca o\n"
                      "executável e reinicia o serviço. Versões sem assinatura válida são recusadas.",
                      ""});
  auto check = std::make_shared<bool>(false);
  auto fromTimer = std::make_shared<bool>(false);
  cmd->add_flag("--check", *check, "só verifica, não instala");
  // An empty group hides --from-timer from the help listing.
  cmd->add_flag("--from-timer", *fromTimer, "chamado pelo timer do systemd")->group("");
  cmd->callback(env.action([&env, check, fromTimer] { return runUpdate(env, *check, *fromTimer); }));
}

const bool kRegistered = RegisterCommand(70, [](CLI::App& root, Env& env) { addUpdate(root, env); });

}  // namespace
}  // namespace durev::cli
