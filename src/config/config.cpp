/*
 * Loads, validates, renders and saves the agent's YAML config. Parse decodes, then validates. Load
 * treats a missing file as a default Config. Save validates a copy, prefixes kHeader and writes
 * atomically with mode 0644. Update holds a lock file next to the config while it loads, applies
 * the change and saves, so concurrent processes do not overwrite each other's edits.
 */
#include "config/config.h"

#include "base/strings.h"
#include "config/yaml_internal.h"
#include "paths/paths.h"
#include "platform/file_lock.h"
#include "platform/secfile_platform.h"
#include "version/version.h"

namespace durev::config {
namespace {

// The folder is created plain (0755 on Linux): its protection is set when
// the service is installed, not here.
Error mkdirAll(const std::string& dir) { return platform::MakeDirAll(dir, platform::DirKind::kConfig); }

}  // namespace

const std::string_view kHeader =
    "# Configuração do agente local do Zirod Connect.\n"
    "# A lista \"allow\" diz o que o agente pode alcançar na sua rede. Tudo que não\n"
    "# estiver aqui é recusado, mesmo que o pedido venha do Zirod.\n"
    "# Edite com \"durev-iziru allow add/remove\" ou à mão; o agente relê sozinho.\n";

Error Config::Validate() { return Validate(version::IsDev()); }

Error Config::Validate(bool devBuild) {
  if (!Gateway.empty() && !HasPrefix(Gateway, "https://") && !(devBuild && HasPrefix(Gateway, "http://"))) {
    return Error::New("gateway precisa começar com https://");
  }
  // An empty level passes; otherwise it must be one of four exact, case-sensitive names.
  if (!LogLevel.empty() && LogLevel != "debug" && LogLevel != "info" && LogLevel != "warn" && LogLevel != "error") {
    return Error::New("log_level inválido " + Quote(LogLevel));
  }
  // Prefixes the allow list's error, so an inner message becomes "allow." followed by that
  // message.
  if (auto e = Allow.Validate()) return Wrap("allow.%w", e);
  return {};
}

Result<Config> Parse(std::string_view bytes) { return Parse(bytes, version::IsDev()); }

Result<Config> Parse(std::string_view bytes, bool devBuild) {
  Config cfg;
  if (auto e = yamlio::decode(bytes, cfg)) return Wrap("config inválida: %w", e);
  if (auto e = cfg.Validate(devBuild)) return Wrap("config inválida: %w", e);
  return cfg;
}

Result<Config> Load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    // A missing file yields a default-constructed Config, returned without going through Parse or
    // Validate.
    if (Is(data.error(), ErrNotExist)) return Config{};
    return Wrap("não leu a config: %w", data.error());
  }
  return Parse(*data);
}

std::string LockPath(const std::string& path) { return path + ".lock"; }

Error Update(const std::string& path, const std::function<Error(Config&)>& change, std::chrono::milliseconds maxWait) {
  // The folder must exist before the lock file can be created inside it.
  if (auto e = mkdirAll(paths::dir(paths::kNative, path))) return Wrap("não criou a pasta da config: %w", e);
  auto lock = platform::FileLock::Acquire(LockPath(path), maxWait);
  if (!lock) {
    // A lock still busy after maxWait gets a retry hint; other lock failures get a generic
    // message.
    if (Is(lock.error(), platform::ErrLockBusy)) {
      return Wrap("outro processo está alterando a config; tente de novo: %w", lock.error());
    }
    return Wrap("não travou a config para alterar: %w", lock.error());
  }
  auto cfg = Load(path);
  if (!cfg) return cfg.error();
  // If change fails, nothing is written.
  if (auto e = change(*cfg)) return e;
  return Save(path, *cfg);
}

Result<std::string> Render(const Config& cfg) {
  std::string text(kHeader);
  text += yamlio::render(cfg);
  return text;
}

Error Save(const std::string& path, const Config& cfg) { return Save(path, cfg, version::IsDev()); }

Error Save(const std::string& path, const Config& cfg, bool devBuild) {
  // Validates and renders a copy, so the caller's value is left as given.
  Config c = cfg;
  if (auto e = c.Validate(devBuild)) return e;
  auto text = Render(c);
  if (!text) return Wrap("não gerou o YAML: %w", text.error());
  if (auto e = mkdirAll(paths::dir(paths::kNative, path))) return Wrap("não criou a pasta da config: %w", e);
  // Written with mode 0644, readable by all; the credential is kept in a separate file.
  return WriteFileAtomic(path, *text, 0644);
}

}  // namespace durev::config
