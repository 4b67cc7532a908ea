#pragma once

// The Windows service manager seen through portable types: the install,
// control and run logic is the same code on Windows, where advapi32 stands
// behind Scm, and under test on Linux, where a recording fake does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "service/service.h"

namespace durev::service {

// Win32 values, as plain numbers so the logic compiles anywhere.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceErrorIgnore = 0;
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorServiceNotActive = 1062;

inline constexpr std::string_view kAccount = "NT SERVICE\\durev-iziru";
inline constexpr std::string_view kTaskName = "Zirod Agent Update";
inline constexpr std::string_view kInstallFolder = "Zirod Agent";
inline constexpr std::string_view kExeName = "durev-iziru.exe";

enum class ScmState : uint32_t {
  kStateStopped = 1,
  kStateStartPending = 2,
  kStateStopPending = 3,
  kStateRunning = 4,
  kStateContinuePending = 5,
  kStatePausePending = 6,
  kStatePaused = 7,
};

// A failed manager call with its Win32 error code (1062: not running).
class ScmCallError final : public ErrorNode {
 public:
  ScmCallError(std::string text, uint32_t code) : text_(std::move(text)), code_(code) {}
  std::string text() const override { return text_; }
  uint32_t code() const { return code_; }

 private:
  std::string text_;
  uint32_t code_;
};
// The Win32 code anywhere in err's chain; 0 when there is none.
uint32_t scmCode(const Error& err);

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string account;  // no password: a virtual account
  std::string binaryPath;
  uint32_t serviceType = 0;
  uint32_t startType = 0;
  uint32_t errorControl = 0;
};

struct FailureActions {
  uint32_t resetPeriodSeconds = 0;
  std::vector<std::chrono::milliseconds> restartAfter;  // one restart action each
};

using ScmHandle = uintptr_t;

// One method per manager call. Handles are opened with full access.
class Scm {
 public:
  virtual ~Scm() = default;
  virtual Result<ScmHandle> openManager() = 0;
  virtual Result<ScmHandle> openService(ScmHandle manager, const std::string& name) = 0;
  virtual Result<ScmHandle> createService(ScmHandle manager, const ServiceConfig& config) = 0;
  virtual Error setDescription(ScmHandle service, const std::string& text) = 0;
  virtual Error setDelayedAutoStart(ScmHandle service, bool on) = 0;
  virtual Error setFailureActions(ScmHandle service, const FailureActions& actions) = 0;
  virtual Error setFailureActionsOnNonCrash(ScmHandle service, bool on) = 0;
  virtual Error startService(ScmHandle service) = 0;
  virtual Error controlStop(ScmHandle service) = 0;
  virtual Result<ScmState> queryState(ScmHandle service) = 0;
  virtual Error deleteService(ScmHandle service) = 0;
  virtual void close(ScmHandle handle) = 0;
};

// The system's service manager, through advapi32 (Windows builds only).
Scm& systemScm();

using RunCommandFunc = std::function<Result<platform::CommandResult>(const std::vector<std::string>& argv,
                                                                     std::chrono::milliseconds limit)>;

struct ScmSettings {
  Scm* scm = nullptr;
  std::function<std::string(std::string_view)> getenv;
  std::function<Error(const std::string&)> ensureConfigDir;
  std::function<Error(const std::string&)> ensureDir;
  RunCommandFunc runCommand;
  std::chrono::milliseconds schtasksLimit{60000};
  std::chrono::milliseconds pollEvery{500};
  std::chrono::milliseconds stopWait{30000};
};

// One argument as CommandLineToArgvW and the C runtime read it back.
std::string quoteArg(std::string_view arg);
// What the service manager runs: the quoted executable and "run".
std::string commandLine(const std::string& exe);
ServiceConfig serviceConfig(const std::string& exe);
FailureActions recoveryActions();

class ScmManager {
 public:
  explicit ScmManager(ScmSettings s) : s_(std::move(s)) {}

  Error Install(const std::string& exe, const std::string& configFile, const std::string& dataDir);
  Error Uninstall();
  Error Start();
  Error Stop();
  Error Restart();
  std::string State();

  Result<std::string> installedExe(const std::string& exe);
  Error schtasks(const std::vector<std::string>& args);

 private:
  struct Handles {
    ScmHandle manager = 0;
    ScmHandle service = 0;
  };
  Result<Handles> open();
  void closeAll(const Handles& h);

  ScmSettings s_;
};

// What the service reports to the manager.
struct ServiceStatus {
  ScmState state = ScmState::kStateStopped;
  uint32_t accepts = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceExitCode = 0;
  uint32_t waitHintMs = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  uint32_t control = 0;
  ServiceStatus current;  // the last status reported, for interrogate
};

// Control requests from the manager's handler thread to Execute.
class ControlChannel {
 public:
  ControlChannel();
  void send(const ChangeRequest& r);

 private:
  friend class handler;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ChangeRequest> requests;
    std::optional<Error> result;  // the run function's, one slot
  };
  std::shared_ptr<Shared> shared_;
};

struct ExitOutcome {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};
// The final "stopped" report for an outcome.
ServiceStatus stoppedStatus(const ExitOutcome& outcome);

// NOLINTNEXTLINE(readability-identifier-naming): the run's handler keeps its design name
class handler {
 public:
  RunFunc fn;
  // How long a stop waits for fn after cancelling it.
  std::chrono::milliseconds stopWait{20000};

  ExitOutcome Execute(ControlChannel& channel, const std::function<void(const ServiceStatus&)>& report) const;
};

}  // namespace durev::service
