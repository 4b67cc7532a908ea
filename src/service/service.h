#pragma once

// The agent as a system service: install, control and query it, and hand
// the agent run to the service manager when it started the process.
// Linux: systemd units. Windows: the service control manager.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace durev::service {

inline constexpr std::string_view kName = "durev-iziru";
inline constexpr std::string_view kDisplayName = "Zirod Agent";
inline constexpr std::string_view kDescription =
    "Agente local do Zirod Connect: leva os pedidos do Zirod até os sistemas liberados na lista local.";

// State labels.
inline constexpr std::string_view kNotInstalled = "não instalado";
inline constexpr std::string_view kStopped = "parado";
inline constexpr std::string_view kStarting = "iniciando";
inline constexpr std::string_view kStopping = "parando";
inline constexpr std::string_view kRunning = "rodando";
inline constexpr std::string_view kUnknown = "desconhecido";

// The run function ends with this to have the service started again (after
// an update replaced the executable).
class RestartError final : public ErrorNode {
 public:
  std::string text() const override { return "reinício pedido após atualização"; }
};
extern const Error ErrRestartRequested;

using RunFunc = std::function<Error(const Context&)>;

// Where the service lives and how it is controlled. The defaults are the
// real system; tests point them at a temporary root and a fake systemctl.
struct Settings {
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  // The counterpart of "Program Files\Zirod Agent", and where the command
  // on PATH points.
  std::string installDir = "/usr/local/lib/zirod-agent";
  std::string linkDir = "/usr/local/bin";
  // The folder the running service may write in (its data folder).
  std::string dataDir;
  // Whether this process may control the service manager.
  std::function<bool()> isAdmin;
  std::chrono::milliseconds commandLimit{60000};
  std::chrono::milliseconds pollEvery{500};
  std::chrono::milliseconds stopWait{30000};
};
Settings DefaultSettings();

class Manager {
 public:
  explicit Manager(Settings s = DefaultSettings());

  // Copies the executable to its installed place, prepares the folders,
  // registers the service and the update schedule, and starts the service.
  Error Install(const std::string& exe, const std::string& configFile, const std::string& dataDir);
  // Stops and removes the service and the schedule; the installed
  // executable, the configuration and the data stay.
  Error Uninstall();
  Error Start();
  // Asks the service to stop; does not wait for it.
  Error Stop();
  // Stops, waits for "parado" (bounded), starts.
  Error Restart();
  // One of the labels above.
  std::string State();

  Result<std::string> installedExe(const std::string& exe);

  // The unit files Install writes, by file name, for an installed executable.
  std::vector<std::pair<std::string, std::string>> Units(const std::string& exe, int systemdVersion) const;

 private:
  Error open();
  Error control(std::vector<std::string> args);
  Result<std::string> show(std::string_view properties);
  int systemdVersion();

  Settings s_;
};

// The same operations on the real system.
Error Install(const std::string& exe, const std::string& configFile, const std::string& dataDir);
Error Uninstall();
Error Start();
Error Stop();
Error Restart();
std::string State();

// True when the service manager started this process (never on Linux: the
// unit runs "durev-iziru run" itself).
bool IsWindowsService();
// Runs fn under the service manager's control until the service stops.
Error RunAsService(const RunFunc& fn);

// Copies source to destination through destination + ".tmp" (mode 0755),
// renamed over it at the end.
Error copyExe(const std::string& source, const std::string& destination);

// "não conseguiu %s: %w"; no error gives no error.
Error scmErr(std::string_view action, Error err);

}  // namespace durev::service
