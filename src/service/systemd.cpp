// The service on Linux: systemd units written by Install, controlled
// through systemctl.

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/secfile_platform.h"
#include "secfile/secfile.h"
#include "service/service.h"

namespace durev::service {
namespace {

namespace fs = std::filesystem;

// Unit names come from kName, so the main unit is "durev-iziru.service" and the timer
// "durev-iziru-update.timer"; the installed executable takes the bare name with no extension.
const std::string kUnit = std::string(kName) + ".service";
const std::string kUpdateUnit = std::string(kName) + "-update.service";
const std::string kUpdateTimer = std::string(kName) + "-update.timer";
const std::string kExeName = std::string(kName);

// Where the Windows text tells the user to open an administrator prompt.
Error notAdmin() { return Wrap("rode como root: %w", Error::New("sem permissão para controlar o systemd")); }

// Writes through path + ".tmp" and renames it over path as the last step, so the unit at path is
// either the old file or the complete new one; a leftover tmp from an interrupted run makes the
// first create fail with ErrExist, and it is removed and the create retried once.
Error writeUnit(const std::string& path, const std::string& text) {
  auto file = platform::NewFile::Create(path + ".tmp");
  if (!file.ok() && Is(file.error(), platform::ErrExist)) {
    (void)platform::RemoveFile(path + ".tmp");  // a leftover of an interrupted install
    file = platform::NewFile::Create(path + ".tmp");
  }
  if (!file.ok()) return file.error();
  // Each step runs only if all earlier ones succeeded; Sync comes before Close and the rename so
  // the name is replaced only after the contents were flushed.
  Error err = file->SetMode(0644);
  if (!err) err = file->Write(text);
  if (!err) err = file->Sync();
  if (!err) err = file->Close();
  if (!err) err = platform::RenameReplace(path + ".tmp", path);
  if (err) (void)platform::RemoveFile(path + ".tmp");
  return err;
}

// The unit's restart settings depend on systemdVersion: 252 gives only Restart=on-failure and
// RestartSec=5, while 254 or later also gets RestartSteps and RestartMaxDelaySec. Under
// ProtectSystem=strict only dataDir is writable, and the "-" prefix lets the unit start even if
// that folder is missing.
std::string serviceUnit(const std::string& exe, const std::string& dataDir, int systemdVersion) {
  std::string restart = "Restart=on-failure\nRestartSec=5\n";
  // Newer systemd lengthens the pause after repeated failures (5 s up to 30 s).
  if (systemdVersion >= 254) restart += "RestartSteps=2\nRestartMaxDelaySec=30\n";
  return "[Unit]\n"
         "Description=" +
         std::string(kDisplayName) + ": " + std::string(kDescription) +
         "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         // Keep restarting however often it fails, as the recovery actions do.
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exe + " run\n" + restart +
         "CapabilityBoundingSet=\n"
         "AmbientCapabilities=\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "ReadWritePaths=-" +
         dataDir +
         "\n"
         "UMask=0077\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// This unit has no [Install] section: it is started only by the timer of the same base name.
std::string updateUnit(const std::string& exe) {
  return "[Unit]\n"
         "Description=" +
         std::string(kDisplayName) +
         ": procura e instala uma versão nova assinada\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=" +
         exe + " update --from-timer\n";
}

// 00/6:00 fires at hours 0, 6, 12 and 18, each run delayed by up to an hour at random; Persistent
// makes a run missed while the machine was off happen at the next boot.
std::string updateTimer() {
  return "[Unit]\n"
         "Description=" +
         std::string(kDisplayName) +
         ": atualização a cada 6 horas\n"
         "\n"
         "[Timer]\n"
         "OnCalendar=00/6:00\n"
         "RandomizedDelaySec=1h\n"
         "Persistent=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

}  // namespace

// Admin here means effective uid 0.
Settings DefaultSettings() {
  Settings s;
  s.dataDir = paths::clean(paths::kNative, platform::DefaultDataDir());
  s.isAdmin = [] { return ::geteuid() == 0; };
  return s;
}

// Filled in when the caller's Settings left isAdmin empty, so open, Install and State can always
// call it.
Manager::Manager(Settings s) : s_(std::move(s)) {
  if (!s_.isAdmin) s_.isAdmin = [] { return ::geteuid() == 0; };
}

// Install writes the three units in this order: service, update service, timer.
std::vector<std::pair<std::string, std::string>> Manager::Units(const std::string& exe, int systemdVersion) const {
  return {{kUnit, serviceUnit(exe, s_.dataDir, systemdVersion)},
          {kUpdateUnit, updateUnit(exe)},
          {kUpdateTimer, updateTimer()}};
}

// Runs systemctl; a failure reads "systemctl <first argument>: <output>".
Error Manager::control(std::vector<std::string> args) {
  // Saved before systemctl is prepended so the error names the subcommand: {"enable", "--now",
  // timer} failing with empty output reads "systemctl enable: saiu com código 1".
  std::string first = args.empty() ? "" : args.front();
  args.insert(args.begin(), s_.systemctl);
  auto res = platform::RunCommand(args, s_.commandLimit);
  if (!res.ok()) return Wrap("systemctl " + first + ": %w", res.error());
  if (res->exitCode != 0) {
    std::string out(TrimSpaceASCII(res->output));
    if (out.empty()) out = "saiu com código " + std::to_string(res->exitCode);
    return Error::New("systemctl " + first + ": " + out);
  }
  return {};
}

// Returns systemctl's raw "Key=value" lines for the main unit; property picks values out of them.
Result<std::string> Manager::show(std::string_view properties) {
  auto res =
      platform::RunCommand({s_.systemctl, "show", kUnit, "--property=" + std::string(properties)}, s_.commandLimit);
  if (!res.ok()) return Wrap("systemctl show: %w", res.error());
  if (res->exitCode != 0) return Error::New("systemctl show: " + std::string(TrimSpaceASCII(res->output)));
  return res->output;
}

// Any failure to run or parse gives 0, which serviceUnit treats as older than 254. For "systemd
// 252 (252.38-1~deb12u1)" the second word parses to 252.
int Manager::systemdVersion() {
  auto res = platform::RunCommand({s_.systemctl, "--version"}, s_.commandLimit);
  if (!res.ok() || res->exitCode != 0) return 0;
  // "systemd 252 (252.38-1~deb12u1)"
  auto words = Split(res->output, " ");
  if (words.size() < 2 || words[0] != "systemd") return 0;
  return static_cast<int>(ParseInt64(words[1]).value_or(0));
}

namespace {

// Takes the first line starting with "name=" and returns its trimmed value, so
// "LoadState=not-found" gives "not-found"; an absent property gives "".
std::string property(const std::string& shown, std::string_view name) {
  for (const auto& line : Split(shown, "\n")) {
    if (HasPrefix(line, std::string(name) + "=")) return std::string(TrimSpaceASCII(line.substr(name.size() + 1)));
  }
  return "";
}

}  // namespace

// The gate for Uninstall, Start and Stop: admin rights first, then a unit systemd reports as
// loaded.
Error Manager::open() {
  if (!s_.isAdmin()) return notAdmin();
  auto shown = show("LoadState");
  if (!shown.ok()) return scmErr("consultar o serviço", shown.error());
  if (property(*shown, "LoadState") != "loaded") return Error::New("o serviço durev-iziru não está instalado");
  return {};
}

// An exe that already is the installed copy is returned without copying it onto itself. Otherwise
// the install folder gets mode 0755 and the copy goes through copyExe.
Result<std::string> Manager::installedExe(const std::string& exe) {
  const std::string target = paths::join(paths::kNative, s_.installDir, kExeName);
  if (paths::clean(paths::kNative, exe) == target) return target;
  std::error_code ec;
  fs::create_directories(s_.installDir, ec);
  if (!ec)
    fs::permissions(s_.installDir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
  if (ec) return Wrap("não criou " + s_.installDir + ": %w", Error::New(ec.message()));
  if (Error err = copyExe(exe, target)) return Wrap("não copiou o binário para " + target + ": %w", err);
  // The command on PATH follows the installed copy; a file of someone
  // else's at that name is left alone.
  const std::string link = paths::join(paths::kNative, s_.linkDir, kExeName);
  // The link is replaced only when the path is a symlink or nothing; since ec is reused, only
  // create_symlink's outcome decides the error.
  if (fs::is_symlink(fs::symlink_status(link, ec)) || !fs::exists(fs::symlink_status(link, ec))) {
    fs::create_directories(s_.linkDir, ec);
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    if (ec) return Wrap("não criou " + link + ": %w", Error::New(ec.message()));
  }
  return target;
}

// Order matters: the copy and folders come first, then the duplicate check, then unit files,
// daemon-reload so systemd reads them, and enabling the timer before the service. A timer failure
// is returned without the scmErr wrapper.
Error Manager::Install(const std::string& exe, const std::string& configFile, const std::string& dataDir) {
  // Checked before anything is copied, so a refused install changes nothing.
  if (!s_.isAdmin()) return notAdmin();
  auto target = installedExe(exe);
  if (!target.ok()) return target.error();
  if (Error err = secfile::EnsureConfigDir(fs::path(configFile).parent_path().string()))
    return Wrap("pasta da config: %w", err);
  if (Error err = secfile::EnsureDir(dataDir)) return err;
  // Installed means registered to start: our unit written, or a unit (the
  // package's) enabled. A package unit left disabled is taken over.
  auto shown = show("LoadState,UnitFileState");
  if (!shown.ok()) return scmErr("criar o serviço", shown.error());
  std::error_code ec;
  // A unit file of ours in unitDir or any enabled unit of that name counts as installed; the
  // "enabled" prefix also matches "enabled-runtime".
  if (fs::exists(paths::join(paths::kNative, s_.unitDir, kUnit), ec) ||
      HasPrefix(property(*shown, "UnitFileState"), "enabled"))
    return Error::New("o serviço durev-iziru já está instalado");

  for (const auto& [name, text] : Units(*target, systemdVersion())) {
    if (Error err = writeUnit(paths::join(paths::kNative, s_.unitDir, name), text))
      return scmErr("criar o serviço", err);
  }
  if (Error err = control({"daemon-reload"})) return scmErr("criar o serviço", err);
  if (Error err = control({"enable", "--now", kUpdateTimer})) return err;
  return scmErr("iniciar o serviço", control({"enable", "--now", kUnit}));
}

// Stop and timer-disable failures are ignored, but a failed disable of the service stops the
// removal before any file is deleted; missing unit files are not errors.
Error Manager::Uninstall() {
  if (Error err = open()) return err;
  (void)control({"stop", kUnit});  // may already be stopped
  (void)control({"disable", "--now", kUpdateTimer});
  if (Error err = control({"disable", kUnit})) return scmErr("remover o serviço", err);
  for (const auto& name : {kUnit, kUpdateUnit, kUpdateTimer}) {
    Error err = platform::RemoveFile(paths::join(paths::kNative, s_.unitDir, name));
    if (err && !Is(err, ErrNotExist)) return scmErr("remover o serviço", err);
  }
  // The final reload makes systemd drop the deleted units.
  return scmErr("remover o serviço", control({"daemon-reload"}));
}

Error Manager::Start() {
  if (Error err = open()) return err;
  return scmErr("iniciar o serviço", control({"start", kUnit}));
}

Error Manager::Stop() {
  if (Error err = open()) return err;
  // --no-block returns once the stop job is queued.
  return scmErr("parar o serviço", control({"stop", "--no-block", kUnit}));
}

// Polls State every pollEvery until "parado" or stopWait runs out (30 s at 500 ms is about 60
// polls), then starts whether or not the stop finished.
Error Manager::Restart() {
  // Stopping a unit that is not running succeeds under systemd.
  if (Error err = Stop()) return err;
  const auto until = std::chrono::steady_clock::now() + s_.stopWait;
  while (State() != kStopped && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(s_.pollEvery);
  return Start();
}

std::string Manager::State() {
  // Without admin rights the service is reported as not installed rather than queried.
  if (!s_.isAdmin()) return std::string(kNotInstalled);
  auto shown = show("LoadState,ActiveState");
  if (!shown.ok()) return std::string(kUnknown);
  if (property(*shown, "LoadState") != "loaded") return std::string(kNotInstalled);
  const std::string active = property(*shown, "ActiveState");
  if (active == "active") return std::string(kRunning);
  if (active == "activating") return std::string(kStarting);
  if (active == "deactivating") return std::string(kStopping);
  // Any other ActiveState, such as "reloading", maps to "desconhecido".
  if (active == "inactive" || active == "failed") return std::string(kStopped);
  return std::string(kUnknown);
}

// Each call builds a fresh Manager with DefaultSettings.
Error Install(const std::string& exe, const std::string& configFile, const std::string& dataDir) {
  return Manager().Install(exe, configFile, dataDir);
}
Error Uninstall() { return Manager().Uninstall(); }
Error Start() { return Manager().Start(); }
Error Stop() { return Manager().Stop(); }
Error Restart() { return Manager().Restart(); }
std::string State() { return Manager().State(); }

bool IsWindowsService() { return false; }

// Always an error: systemd runs the run command directly, so there is no manager handoff on Linux.
Error RunAsService(const RunFunc& /*fn*/) {
  return scmErr("executar o serviço", Error::New("o systemd roda \"durev-iziru run\" diretamente"));
}

}  // namespace durev::service
