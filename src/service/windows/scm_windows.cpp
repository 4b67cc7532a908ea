// The service on Windows: advapi32 behind Scm, the control dispatcher, and
// the operations the commands call.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsvc.h>

#include <mutex>
#include <vector>

#include "base/strings.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/wide_text.h"
#include "secfile/secfile.h"
#include "service/scm_internal.h"
#include "service/windows/advapi_internal.h"

namespace durev::service {
namespace {

using platform::narrow;
using platform::widen;

// "<call>: <system's text>", carrying the code.
Error callError(std::string_view call, DWORD code) {
  // FormatMessageW allocates the buffer itself and stores its pointer in buf, hence the cast of
  // &buf; n counts the characters without the terminator.
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  // Trimming removes the spaces and line breaks around the system's message.
  if (n > 0 && buf) text = std::string(TrimSpaceASCII(narrow(std::wstring_view(buf, n))));
  // The buffer comes from the system's LocalAlloc, so it is freed with LocalFree, even when n is
  // 0.
  if (buf) ::LocalFree(buf);
  // With no system text for the code, the code itself stands in: code 1234 gives "erro 1234".
  if (text.empty()) text = "erro " + std::to_string(code);
  // The numeric code is kept in the error, so callers can test for a specific one.
  return MakeError<ScmCallError>(std::string(call) + ": " + text, static_cast<uint32_t>(code));
}

// Every ScmHandle given out here is an SC_HANDLE cast back and forth, so the round trip gives the
// same pointer.
SC_HANDLE sc(ScmHandle h) { return reinterpret_cast<SC_HANDLE>(h); }

// Each method makes one call through the table; a failed call becomes callError with GetLastError
// read right after it.
class Advapi final : public Scm {
 public:
  explicit Advapi(const Advapi32& api) : api_(api) {}

  Result<ScmHandle> openManager() override {
    // The local machine's active database, with full access, since the same manager handle opens
    // and creates services.
    SC_HANDLE h = api_.openSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h) return callError("OpenSCManager", ::GetLastError());
    return reinterpret_cast<ScmHandle>(h);
  }
  Result<ScmHandle> openService(ScmHandle manager, const std::string& name) override {
    // The widened temporary lives until the end of the full expression, so its pointer stays valid
    // during the call.
    SC_HANDLE h = api_.openService(sc(manager), widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (!h) return callError("OpenService", ::GetLastError());
    return reinterpret_cast<ScmHandle>(h);
  }
  Result<ScmHandle> createService(ScmHandle manager, const ServiceConfig& c) override {
    // Named locals, so the wide buffers outlive the CreateService call.
    const std::wstring name = widen(c.name);
    const std::wstring display = widen(c.displayName);
    const std::wstring path = widen(c.binaryPath);
    const std::wstring account = widen(c.account);
    // No load-order group, tag, dependencies or password are passed.
    SC_HANDLE h =
        api_.createService(sc(manager), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, c.serviceType, c.startType,
                           c.errorControl, path.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr);
    if (!h) return callError("CreateService", ::GetLastError());
    return reinterpret_cast<ScmHandle>(h);
  }
  Error setDescription(ScmHandle service, const std::string& text) override {
    std::wstring w = widen(text);
    // The struct holds a non-const pointer, hence data(); w outlives config2.
    SERVICE_DESCRIPTIONW d{w.data()};
    return config2(service, SERVICE_CONFIG_DESCRIPTION, &d);
  }
  Error setDelayedAutoStart(ScmHandle service, bool on) override {
    SERVICE_DELAYED_AUTO_START_INFO d{on ? TRUE : FALSE};
    return config2(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &d);
  }
  Error setFailureActions(ScmHandle service, const FailureActions& a) override {
    std::vector<SC_ACTION> actions;
    // Each delay becomes one restart action; the system reads an action's delay as milliseconds,
    // and the count is passed unscaled.
    for (auto delay : a.restartAfter)
      actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    // Value-initialized, so no reboot message or command is given.
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = a.resetPeriodSeconds;
    fa.cActions = static_cast<DWORD>(actions.size());
    // Points into the local vector, which lives until config2 returns; an empty list gives
    // cActions 0.
    fa.lpsaActions = actions.data();
    return config2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
  }
  Error setFailureActionsOnNonCrash(ScmHandle service, bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG f{on ? TRUE : FALSE};
    return config2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &f);
  }
  Error startService(ScmHandle service) override {
    if (!api_.startService(sc(service), 0, nullptr)) return callError("StartService", ::GetLastError());
    return {};
  }
  Error controlStop(ScmHandle service) override {
    // Filled by the call but not used; the state is read through queryState.
    SERVICE_STATUS st{};
    if (!api_.controlService(sc(service), SERVICE_CONTROL_STOP, &st))
      return callError("ControlService", ::GetLastError());
    return {};
  }
  Result<ScmState> queryState(ScmHandle service) override {
    SERVICE_STATUS st{};
    if (!api_.queryServiceStatus(sc(service), &st)) return callError("QueryServiceStatus", ::GetLastError());
    // The system's state number is cast directly, so ScmState's values must match the system's.
    return static_cast<ScmState>(st.dwCurrentState);
  }
  Error deleteService(ScmHandle service) override {
    if (!api_.deleteService(sc(service))) return callError("DeleteService", ::GetLastError());
    return {};
  }
  // A failed close is ignored; there is nothing to report it to.
  void close(ScmHandle handle) override { api_.closeServiceHandle(sc(handle)); }

 private:
  // Shared by the four setters; info must point to the struct that goes with level.
  Error config2(ScmHandle service, DWORD level, void* info) {
    if (!api_.changeServiceConfig2(sc(service), level, info))
      return callError("ChangeServiceConfig2", ::GetLastError());
    return {};
  }

  Advapi32 api_;
};

// Built anew on each command, with the process-wide Advapi and the system's environment, directory
// and command helpers.
ScmManager systemManager() {
  ScmSettings s;
  s.scm = &systemScm();
  s.getenv = paths::systemGetenv;
  s.ensureConfigDir = secfile::EnsureConfigDir;
  s.ensureDir = secfile::EnsureDir;
  s.runCommand = [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return platform::RunCommand(argv, limit);
  };
  return ScmManager(std::move(s));
}

// The dispatcher calls ServiceMain without a context of ours: one run per
// process, reached through these.
struct Dispatch {
  const handler* h = nullptr;
  ControlChannel channel;
  // Set in serviceMain; each status report goes through it.
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex mu;
  ServiceStatus last;  // what the manager was last told, for interrogate
  // Set only when registering the handler fails; RunAsService reads it after the dispatcher
  // returns.
  Error err;
};
// Points at RunAsService's local Dispatch, and only while the dispatcher runs.
Dispatch* gDispatch = nullptr;

void reportStatus(Dispatch& d, const ServiceStatus& s) {
  {
    // Stored first, under the lock, so the handler can answer an interrogate with what the manager
    // was last told.
    std::lock_guard lock(d.mu);
    d.last = s;
  }
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.state);
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = s.win32ExitCode;
  st.dwServiceSpecificExitCode = s.serviceExitCode;
  st.dwWaitHint = s.waitHintMs;
  // A failed report leaves the manager with the previous state; nothing
  // better can be done from here.
  (void)::SetServiceStatus(d.statusHandle, &st);
}

// Runs on the dispatcher's thread; context is the Dispatch given at registration. Every control,
// interrogate included, is forwarded with the last status, and each one returns NO_ERROR.
DWORD WINAPI controlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ChangeRequest r;
  r.control = control;
  {
    std::lock_guard lock(d->mu);
    r.current = d->last;
  }
  d->channel.send(r);
  return NO_ERROR;
}

// Runs on a thread started by the dispatcher, which never passes our context, hence gDispatch.
void WINAPI serviceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  Dispatch& d = *gDispatch;
  const std::wstring name = widen(kName);
  // Must come before any status report, since reportStatus needs statusHandle.
  d.statusHandle = ::RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, &d);
  if (!d.statusHandle) {
    d.err = callError("RegisterServiceCtrlHandlerEx", ::GetLastError());
    // No status is reported; RunAsService returns d.err once the dispatcher ends.
    return;
  }
  // Blocks until the service's work ends, reporting each status change as it goes.
  const ExitOutcome outcome = d.h->Execute(d.channel, [&d](const ServiceStatus& s) { reportStatus(d, s); });
  // The final report is built from how the run ended.
  reportStatus(d, stoppedStatus(outcome));
}

}  // namespace

Scm& systemScm() {
  // A function-local static: one instance per process, built on the first call.
  static Advapi advapi{Advapi32{}};
  return advapi;
}

std::unique_ptr<Scm> newAdvapiScm(const Advapi32& api) { return std::make_unique<Advapi>(api); }

Error Install(const std::string& exe, const std::string& configFile, const std::string& dataDir) {
  return systemManager().Install(exe, configFile, dataDir);
}
Error Uninstall() { return systemManager().Uninstall(); }
Error Start() { return systemManager().Start(); }
Error Stop() { return systemManager().Stop(); }
Error Restart() { return systemManager().Restart(); }
std::string State() { return systemManager().State(); }

bool IsWindowsService() {
  // A failed check counts as not running as a service.
  auto yes = platform::IsServiceStart();
  return yes.ok() && *yes;
}

Error RunAsService(const RunFunc& fn) {
  // h and d live on this frame; StartServiceCtrlDispatcherW blocks until the service has stopped,
  // so the pointers stay valid for as long as serviceMain uses them.
  handler h;
  h.fn = fn;
  Dispatch d;
  d.h = &h;
  gDispatch = &d;
  std::wstring name = widen(kName);
  // The table ends with a null entry; the name is passed as non-const data.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  Error err;
  if (!::StartServiceCtrlDispatcherW(table)) {
    err = callError("StartServiceCtrlDispatcher", ::GetLastError());
  } else {
    // The dispatcher ran, but serviceMain may still have failed to register.
    err = d.err;
  }
  // Cleared before d goes out of scope.
  gDispatch = nullptr;
  return scmErr("executar o serviço", err);
}

}  // namespace durev::service
