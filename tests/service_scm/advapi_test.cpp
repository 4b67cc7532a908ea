// The exact advapi32 calls of install, start, stop and uninstall, with
// recorders in place of the system's functions: Wine takes the delayed start
// and the failure actions without acting on them, so what reaches the API is
// checked here.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "paths/paths.h"
#include "platform/wide_text.h"
#include "service/windows/advapi_internal.h"
#include "support/temp_dir.h"

namespace durev::service {
namespace {

// Snapshot of one CreateService call. The strings are copied into wstrings, but the optional
// group, tag, dependencies and password pointers are kept only as "was null" flags, because the
// test checks nothing else about them.
struct Created {
  std::wstring name, display, path, account;
  DWORD access = 0, type = 0, start = 0, errorControl = 0;
  bool groupNull = false, tagNull = false, depsNull = false, passwordNull = false;
};

// Copy of one SERVICE_FAILURE_ACTIONSW. The action array is copied element by element out of the
// caller's buffer, so it can still be read after the call returns.
struct Actions {
  DWORD resetPeriod = 0;
  bool rebootMsgNull = false, commandNull = false;
  std::vector<SC_ACTION> actions;
};

// What the recorders saw; one test at a time.
struct Recorded {
  // Shared by three fakes: OpenService fails with ERROR_SERVICE_DOES_NOT_EXIST while this is
  // false, CreateService sets it and DeleteService clears it.
  bool installed = false;
  std::vector<std::string> calls;
  std::optional<Created> created;
  std::wstring description;
  std::optional<BOOL> delayed;
  std::optional<Actions> actions;
  std::optional<BOOL> onNonCrash;
  std::vector<DWORD> controls;
  // Stays -1 if StartService is never called; after a call it holds argc, which the manager passes
  // as 0.
  int startArgs = -1;
  // Handles issued minus handles closed. Zero at the end of a test means each handle was closed
  // exactly as often as it was opened.
  int open = 0;
};
// Global because the fakes are plain WINAPI function pointers with no context argument. SetUp
// resets it before each test.
Recorded rec;

// Hands out a distinct non-null address inside a static array. The fakes ignore handle values, so
// the address only has to be non-null. The index wraps modulo 16, so addresses repeat once handles
// have been closed.
SC_HANDLE issue() {
  rec.open++;
  static char handles[16];
  return reinterpret_cast<SC_HANDLE>(&handles[rec.open % 16]);
}

// The manager must open the local machine's default database with full access.
SC_HANDLE WINAPI fakeOpenSCManager(LPCWSTR machine, LPCWSTR database, DWORD access) {
  rec.calls.emplace_back("OpenSCManager");
  EXPECT_EQ(machine, nullptr);
  EXPECT_EQ(database, nullptr);
  EXPECT_EQ(access, static_cast<DWORD>(SC_MANAGER_ALL_ACCESS));
  return issue();
}

SC_HANDLE WINAPI fakeOpenService(SC_HANDLE /*manager*/, LPCWSTR name, DWORD access) {
  rec.calls.emplace_back("OpenService");
  EXPECT_EQ(std::wstring(name), L"durev-iziru");
  EXPECT_EQ(access, static_cast<DWORD>(SERVICE_ALL_ACCESS));
  // Before install this is the "does not exist" answer. It is what lets Install go on to
  // CreateService and what makes State report not installed after DeleteService.
  if (!rec.installed) {
    ::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return issue();
}

SC_HANDLE WINAPI fakeCreateService(SC_HANDLE /*manager*/, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type,
                                   DWORD start, DWORD errorControl, LPCWSTR path, LPCWSTR group, LPDWORD tag,
                                   LPCWSTR deps, LPCWSTR account, LPCWSTR password) {
  rec.calls.emplace_back("CreateService");
  // Each null-check result is stored as a flag in its own field, in the same order as the struct
  // declares them.
  rec.created = Created{name,           display,         path,
                        account,        access,          type,
                        start,          errorControl,    group == nullptr,
                        tag == nullptr, deps == nullptr, password == nullptr};
  rec.installed = true;
  return issue();
}

BOOL WINAPI fakeChangeServiceConfig2(SC_HANDLE /*service*/, DWORD level, LPVOID info) {
  // Each known level appends its own name to calls, so the test can check the order of the four
  // configuration steps.
  switch (level) {
    case SERVICE_CONFIG_DESCRIPTION:
      rec.calls.emplace_back("ChangeServiceConfig2 description");
      rec.description = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
      break;
    case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
      rec.calls.emplace_back("ChangeServiceConfig2 delayed start");
      rec.delayed = static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart;
      break;
    case SERVICE_CONFIG_FAILURE_ACTIONS: {
      rec.calls.emplace_back("ChangeServiceConfig2 failure actions");
      const auto* fa = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
      // The two string pointers are kept only as null flags. The action list is filled by the
      // assign on the next line.
      Actions a{fa->dwResetPeriod, fa->lpRebootMsg == nullptr, fa->lpCommand == nullptr, {}};
      a.actions.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
      rec.actions = a;
      break;
    }
    case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
      rec.calls.emplace_back("ChangeServiceConfig2 failure actions flag");
      rec.onNonCrash = static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
      break;
    // Any other level fails with ERROR_INVALID_LEVEL. It records its number, so an unexpected call
    // shows up in the calls comparison instead of passing silently.
    default:
      rec.calls.push_back("ChangeServiceConfig2 level " + std::to_string(level));
      ::SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
  }
  return TRUE;
}

// argc is recorded; argv must be null, which matches a start with no arguments.
BOOL WINAPI fakeStartService(SC_HANDLE /*service*/, DWORD argc, LPCWSTR* argv) {
  rec.calls.emplace_back("StartService");
  rec.startArgs = static_cast<int>(argc);
  EXPECT_EQ(argv, nullptr);
  return TRUE;
}

// Always fails with ERROR_SERVICE_NOT_ACTIVE, as if the service were already stopped. Stop then
// returns this error, while Restart and Uninstall must go on past it.
BOOL WINAPI fakeControlService(SC_HANDLE /*service*/, DWORD control, LPSERVICE_STATUS status) {
  rec.calls.emplace_back("ControlService");
  rec.controls.push_back(control);
  EXPECT_NE(status, nullptr);
  ::SetLastError(ERROR_SERVICE_NOT_ACTIVE);
  return FALSE;
}

// Always answers stopped, so the wait inside Restart ends on its first poll.
BOOL WINAPI fakeQueryServiceStatus(SC_HANDLE /*service*/, LPSERVICE_STATUS status) {
  rec.calls.emplace_back("QueryServiceStatus");
  *status = SERVICE_STATUS{};
  status->dwCurrentState = SERVICE_STOPPED;
  return TRUE;
}

BOOL WINAPI fakeDeleteService(SC_HANDLE /*service*/) {
  rec.calls.emplace_back("DeleteService");
  rec.installed = false;
  return TRUE;
}

BOOL WINAPI fakeCloseServiceHandle(SC_HANDLE /*handle*/) {
  rec.open--;
  return TRUE;
}

class AdvapiTest : public ::testing::Test {
 protected:
  // rec is reset before the manager is built. Every Advapi32 slot points at a fake, and
  // newAdvapiScm builds the real Scm on top of them.
  void SetUp() override {
    rec = Recorded{};
    api_.openSCManager = fakeOpenSCManager;
    api_.openService = fakeOpenService;
    api_.createService = fakeCreateService;
    api_.changeServiceConfig2 = fakeChangeServiceConfig2;
    api_.startService = fakeStartService;
    api_.controlService = fakeControlService;
    api_.queryServiceStatus = fakeQueryServiceStatus;
    api_.deleteService = fakeDeleteService;
    api_.closeServiceHandle = fakeCloseServiceHandle;
    scm_ = newAdvapiScm(api_);
    exe_ = paths::clean(paths::kNative, tmp_.file("durev-iziru.exe"));
    // The source executable must exist with some content, because Install copies it into Program
    // Files.
    std::ofstream(exe_, std::ios::binary) << "MZ";
    programFiles_ = paths::clean(paths::kNative, tmp_.file("Program Files"));
  }

  ScmManager manager() {
    ScmSettings s;
    s.scm = scm_.get();
    // Only ProgramFiles is answered; it points into the temp directory, so the installed path
    // contains a space.
    s.getenv = [this](std::string_view name) { return name == "ProgramFiles" ? programFiles_ : std::string(); };
    s.ensureConfigDir = [](const std::string&) { return Error{}; };
    s.ensureDir = [](const std::string&) { return Error{}; };
    // Records each schtasks argv and requires the 60-second limit. It always reports exit code 0
    // with empty output.
    s.runCommand = [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
      commands_.push_back(argv);
      EXPECT_EQ(limit, std::chrono::seconds(60));
      return Result<platform::CommandResult>(platform::CommandResult{0, ""});
    };
    // A 1 ms poll keeps the Restart wait short.
    s.pollEvery = std::chrono::milliseconds(1);
    return ScmManager(std::move(s));
  }

  Advapi32 api_;
  std::unique_ptr<Scm> scm_;
  support::TempDir tmp_{"durev-advapi"};
  std::string exe_, programFiles_;
  std::vector<std::vector<std::string>> commands_;
};

TEST_F(AdvapiTest, InstallPassesTheServiceValuesToTheAPI) {
  Error err = manager().Install(exe_, tmp_.file("config\\config.yaml"), tmp_.file("data"));
  ASSERT_FALSE(err) << err.text();
  // The full order of API calls, each configuration step after CreateService and StartService
  // last. Closes are not in this list; they are counted through rec.open instead.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "OpenSCManager", "OpenService", "CreateService", "ChangeServiceConfig2 description",
                           "ChangeServiceConfig2 delayed start", "ChangeServiceConfig2 failure actions",
                           "ChangeServiceConfig2 failure actions flag", "StartService"}));
  EXPECT_EQ(rec.open, 0) << "every handle closed";

  // The install target is ProgramFiles\Zirod Agent\durev-iziru.exe, and this is the path the
  // service and the task must run.
  const std::string installed =
      paths::join(paths::kNative, paths::join(paths::kNative, programFiles_, "Zirod Agent"), "durev-iziru.exe");
  ASSERT_TRUE(rec.created);
  const Created& c = *rec.created;
  EXPECT_EQ(c.name, L"durev-iziru");
  EXPECT_EQ(c.display, L"Zirod Agent");
  EXPECT_EQ(c.access, static_cast<DWORD>(SERVICE_ALL_ACCESS));
  EXPECT_EQ(c.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(c.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(c.errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  // The path contains "Program Files", so it is quoted before the run argument.
  EXPECT_EQ(c.path, platform::widen("\"" + installed + "\" run"));
  EXPECT_EQ(c.account, L"NT SERVICE\\durev-iziru");
  EXPECT_TRUE(c.passwordNull) << "a virtual account has no password";
  EXPECT_TRUE(c.groupNull && c.tagNull && c.depsNull);

  EXPECT_EQ(rec.description,
            L"Agente local do Zirod Connect: leva os pedidos do Zirod at\u00e9 os sistemas liberados na lista local.");
  EXPECT_EQ(rec.delayed, std::optional<BOOL>(TRUE));
  ASSERT_TRUE(rec.actions);
  // The failure count resets after 86400 seconds, one day.
  EXPECT_EQ(rec.actions->resetPeriod, 86400u);
  EXPECT_TRUE(rec.actions->rebootMsgNull && rec.actions->commandNull);
  ASSERT_EQ(rec.actions->actions.size(), 3u);
  // Three restarts, after 5, 10 and 30 seconds.
  const DWORD delays[] = {5000, 10000, 30000};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(rec.actions->actions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(rec.actions->actions[i].Delay, delays[i]) << i;
  }
  EXPECT_EQ(rec.onNonCrash, std::optional<BOOL>(TRUE));
  EXPECT_EQ(rec.startArgs, 0);

  // Install creates one scheduled task, run as SYSTEM every 6 hours, that calls the installed
  // binary with update --from-timer.
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0], (std::vector<std::string>{"schtasks.exe", "/Create", "/F", "/TN", "Zirod Agent Update", "/RU",
                                                    "SYSTEM", "/SC", "HOURLY", "/MO", "6", "/TR",
                                                    "\"" + installed + "\" update --from-timer"}));
}

TEST_F(AdvapiTest, ControlCallsAndTheNotRunningCode) {
  rec.installed = true;
  // fakeControlService fails with ERROR_SERVICE_NOT_ACTIVE, so Stop returns an error that carries
  // that code.
  Error stop = manager().Stop();
  // The code travels with the error: Restart ignores exactly this one.
  EXPECT_EQ(scmCode(stop), kErrorServiceNotActive) << stop.text();
  EXPECT_TRUE(HasPrefix(stop.text(), "não conseguiu parar o serviço: ControlService: ")) << stop.text();
  // Restart sends a stop, gets the same not-active code and treats it as already stopped. It then
  // polls the state, which is stopped, and starts the service.
  Error restart = manager().Restart();
  EXPECT_FALSE(restart) << restart.text();
  // One STOP from Stop and one from Restart.
  EXPECT_EQ(rec.controls, (std::vector<DWORD>{SERVICE_CONTROL_STOP, SERVICE_CONTROL_STOP}));
  EXPECT_EQ(rec.startArgs, 0);
  // State reads the stopped answer from fakeQueryServiceStatus.
  EXPECT_EQ(manager().State(), kStopped);

  // The call log is cleared so that only Uninstall's calls are compared.
  rec.calls.clear();
  // Uninstall goes on to DeleteService even though ControlService failed.
  EXPECT_FALSE(manager().Uninstall());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"OpenSCManager", "OpenService", "ControlService", "DeleteService"}));
  EXPECT_EQ(rec.open, 0) << "every handle closed";
  // DeleteService cleared rec.installed, so OpenService now fails and State reports not installed.
  EXPECT_EQ(manager().State(), kNotInstalled);
}

}  // namespace
}  // namespace durev::service
