// The Windows service's steps, over the Scm calls.

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "base/task_group.h"
#include "paths/paths.h"
#include "service/scm_internal.h"

namespace durev::service {
namespace {

namespace fs = std::filesystem;

// Built once and returned by reference, so every caller gets the same Error object.
const Error& errNotInstalled() {
  static const Error kErr = Error::New("o serviço durev-iziru não está instalado");
  return kErr;
}

// Reads the bytes as UTF-8 so a path with non-ASCII characters reaches the filesystem intact,
// rather than being read in the system's narrow code page.
fs::path u8path(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

}  // namespace

// Zero when As finds no ScmCallError in err, so callers can compare the result with a specific
// code without testing for the node first.
uint32_t scmCode(const Error& err) {
  const auto* call = As<ScmCallError>(err);
  return call ? call->code() : 0;
}

std::string quoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    if (c == '"') slashes = slashes * 2 + 1;
    out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  // Before the closing quote they are doubled too.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

// The service's command: the executable, quoted if needed, followed by the run argument.
std::string commandLine(const std::string& exe) { return quoteArg(exe) + " run"; }

ServiceConfig serviceConfig(const std::string& exe) {
  return ServiceConfig{std::string(kName),      std::string(kDisplayName), std::string(kAccount), commandLine(exe),
                       kServiceWin32OwnProcess, kServiceAutoStart,         kServiceErrorIgnore};
}

// Three delays of 5, 10 and 30 seconds. The first field, 86400, is the number of seconds in a day.
FailureActions recoveryActions() {
  using std::chrono::seconds;
  return FailureActions{86400, {seconds(5), seconds(10), seconds(30)}};
}

// Closes the service handle before the manager it came from. Either handle may be zero, and a zero
// handle is skipped.
void ScmManager::closeAll(const Handles& h) {
  if (h.service) s_.scm->close(h.service);
  if (h.manager) s_.scm->close(h.manager);
}

// On success the caller owns both handles and must pass them to closeAll. On failure nothing stays
// open.
Result<ScmManager::Handles> ScmManager::open() {
  auto manager = s_.scm->openManager();
  if (!manager.ok()) return Wrap("abra o prompt como administrador: %w", manager.error());
  auto service = s_.scm->openService(*manager, std::string(kName));
  if (!service.ok()) {
    s_.scm->close(*manager);
    // Whatever the cause: missing, or not ours to open.
    return errNotInstalled();
  }
  return Handles{*manager, *service};
}

// The binary's place under ProgramFiles. The executable is copied there unless the cleaned running
// path already matches it in a case-insensitive ASCII comparison.
Result<std::string> ScmManager::installedExe(const std::string& exe) {
  const std::string programFiles = s_.getenv("ProgramFiles");
  if (programFiles.empty()) return Error::New("variável ProgramFiles ausente: instale pelo MSI");
  const std::string folder = paths::join(paths::kNative, programFiles, kInstallFolder);
  const std::string target = paths::join(paths::kNative, folder, kExeName);
  // Already running from there: copying onto itself would fail on the
  // running image.
  if (EqualFoldASCII(paths::clean(paths::kNative, exe), target)) return target;
  std::error_code ec;
  // An existing folder is not an error. Any failure from either call lands in ec and is reported
  // below.
  fs::create_directories(u8path(folder), ec);
  if (!ec)
    fs::permissions(u8path(folder),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
  if (ec) return Wrap("não criou " + folder + ": %w", Error::New(ec.message()));
  if (Error err = copyExe(exe, target)) return Wrap("não copiou o binário para " + target + ": %w", err);
  return target;
}

// Runs the tool with schtasksLimit as its bound. The first argument, such as /Create, names the
// failing action in the message.
Error ScmManager::schtasks(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"schtasks.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string first = args.empty() ? "" : args.front();
  auto res = s_.runCommand(argv, s_.schtasksLimit);
  // The tool's own words say what went wrong; without them, the reason it
  // did not run or its exit code does.
  if (!res.ok()) return Error::New("schtasks " + first + ": " + res.error().text());
  if (res->exitCode == 0) return {};
  std::string out(TrimSpaceASCII(res->output));
  if (out.empty()) out = "saiu com código " + std::to_string(res->exitCode);
  return Error::New("schtasks " + first + ": " + out);
}

// Folders come before the manager is opened. An installed service is refused before anything in
// the manager changes. The steps run inside a lambda so that closeAll runs exactly once, whichever
// step fails. h.service stays zero until createService succeeds.
Error ScmManager::Install(const std::string& exe, const std::string& configFile, const std::string& dataDir) {
  auto target = installedExe(exe);
  if (!target.ok()) return target.error();
  if (Error err = s_.ensureConfigDir(paths::dir(paths::kNative, configFile))) return Wrap("pasta da config: %w", err);
  if (Error err = s_.ensureDir(dataDir)) return err;

  auto manager = s_.scm->openManager();
  if (!manager.ok()) return Wrap("abra o prompt como administrador: %w", manager.error());
  Handles h{*manager, 0};
  if (auto existing = s_.scm->openService(h.manager, std::string(kName)); existing.ok()) {
    s_.scm->close(*existing);
    closeAll(h);
    return Error::New("o serviço durev-iziru já está instalado");
  }
  Error err = [&]() -> Error {
    auto service = s_.scm->createService(h.manager, serviceConfig(*target));
    if (!service.ok()) return scmErr("criar o serviço", service.error());
    h.service = *service;
    if (Error e = s_.scm->setDescription(h.service, std::string(kDescription))) return scmErr("criar o serviço", e);
    if (Error e = s_.scm->setDelayedAutoStart(h.service, true)) return scmErr("criar o serviço", e);
    if (Error e = s_.scm->setFailureActions(h.service, recoveryActions()))
      return scmErr("configurar o reinício automático", e);
    if (Error e = s_.scm->setFailureActionsOnNonCrash(h.service, true))
      return scmErr("configurar o reinício automático", e);
    // The task runs as SYSTEM every 6 hours. /F overwrites a task of the same name. The target is
    // quoted because a Program Files path holds spaces.
    if (Error e = schtasks({"/Create", "/F", "/TN", std::string(kTaskName), "/RU", "SYSTEM", "/SC", "HOURLY", "/MO",
                            "6", "/TR", "\"" + *target + "\" update --from-timer"}))
      return e;
    // The start is the last step, and its result becomes the result of Install.
    return scmErr("iniciar o serviço", s_.scm->startService(h.service));
  }();
  closeAll(h);
  return err;
}

// Failures of the stop and of the task removal are ignored. Only the deletion decides the result.
Error ScmManager::Uninstall() {
  auto h = open();
  if (!h.ok()) return h.error();
  (void)s_.scm->controlStop(h->service);                             // it may not be running
  (void)schtasks({"/Delete", "/F", "/TN", std::string(kTaskName)});  // a task removed by hand is fine
  Error err = scmErr("remover o serviço", s_.scm->deleteService(h->service));
  closeAll(*h);
  return err;
}

Error ScmManager::Start() {
  auto h = open();
  if (!h.ok()) return h.error();
  Error err = scmErr("iniciar o serviço", s_.scm->startService(h->service));
  closeAll(*h);
  return err;
}

Error ScmManager::Stop() {
  auto h = open();
  if (!h.ok()) return h.error();
  Error err = scmErr("parar o serviço", s_.scm->controlStop(h->service));
  closeAll(*h);
  return err;
}

// A service that is already stopped is not an error. State is then polled until it reads stopped
// or stopWait runs out. The min keeps the last sleep from passing the deadline: with 1 second left
// and pollEvery at 5, it sleeps 1.
Error ScmManager::Restart() {
  if (Error err = Stop(); err && scmCode(err) != kErrorServiceNotActive) return err;
  const auto until = std::chrono::steady_clock::now() + s_.stopWait;
  while (State() != kStopped) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;  // the start below then says why
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(s_.pollEvery, until - now));
  }
  return Start();
}

// Each call opens and closes its own handles, so Restart's loop reopens the manager on every poll.
// Any open failure reads as not installed.
std::string ScmManager::State() {
  auto h = open();
  if (!h.ok()) return std::string(kNotInstalled);
  auto state = s_.scm->queryState(h->service);
  closeAll(*h);
  if (!state.ok()) return std::string(kUnknown);
  switch (*state) {
    case ScmState::kStateStopped: return std::string(kStopped);
    case ScmState::kStateStartPending: return std::string(kStarting);
    case ScmState::kStateStopPending: return std::string(kStopping);
    case ScmState::kStateRunning: return std::string(kRunning);
    default: return std::string(kUnknown);
  }
}

// The state lives behind a shared pointer so a detached task thread can keep using it after
// Execute returns.
ControlChannel::ControlChannel() : shared_(std::make_shared<Shared>()) {}

void ControlChannel::send(const ChangeRequest& r) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->requests.push_back(r);
  }
  // Notified after the lock is released, so a woken waiter does not block at once on the mutex.
  shared_->cv.notify_all();
}

// For a service-specific outcome, the Win32 code is the service-specific marker and the real code
// goes in serviceExitCode. Otherwise the code itself is the Win32 exit code.
ServiceStatus stoppedStatus(const ExitOutcome& outcome) {
  ServiceStatus s;
  s.state = ScmState::kStateStopped;
  if (outcome.serviceSpecific) {
    s.win32ExitCode = kErrorServiceSpecificError;
    s.serviceExitCode = outcome.exitCode;
  } else {
    s.win32ExitCode = outcome.exitCode;
  }
  return s;
}

ExitOutcome handler::Execute(ControlChannel& channel, const std::function<void(const ServiceStatus&)>& report) const {
  report(ServiceStatus{ScmState::kStateStartPending});
  auto shared = channel.shared_;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread task;
  // The lambda copies shared, ctx and fn, so a detached thread keeps them alive.
  Error started = StartThread(task, [shared, ctx = ctx, fn = fn] {
    Error err = fn(ctx);
    {
      std::lock_guard lock(shared->mu);
      shared->result = std::move(err);
    }
    shared->cv.notify_all();
  });
  if (started) {
    // No thread, no agent: a failure the manager recovers from.
    return ExitOutcome{true, 1};
  }
  report(ServiceStatus{ScmState::kStateRunning, kAcceptStop | kAcceptShutdown});

  auto finish = [&](const ExitOutcome& outcome, bool fnReturned) {
    if (fnReturned) {
      task.join();
    } else {
      // fn ignores its cancellation; the process ends once the manager has
      // the stopped report, which must not wait for it. The thread holds
      // what it touches (shared state, its context) by value.
      task.detach();
    }
    return outcome;
  };

  std::unique_lock lock(shared->mu);
  for (;;) {
    // Requests are served before a result. If a stop is queued when fn has already failed, the
    // exit is still the clean {false, 0}.
    shared->cv.wait(lock, [&] { return !shared->requests.empty() || shared->result.has_value(); });
    if (!shared->requests.empty()) {
      const ChangeRequest r = shared->requests.front();
      shared->requests.pop_front();
      if (r.control == kControlStop || r.control == kControlShutdown) {
        // Unlocked while reporting, so send on another thread is not held up by a slow report.
        lock.unlock();
        report(ServiceStatus{ScmState::kStateStopPending, 0, 0, 0, static_cast<uint32_t>(stopWait.count())});
        cancel();
        lock.lock();
        // This is true only if fn stored its result within stopWait. Otherwise finish detaches the
        // thread.
        const bool returned = shared->cv.wait_for(lock, stopWait, [&] { return shared->result.has_value(); });
        lock.unlock();
        return finish(ExitOutcome{false, 0}, returned);
      }
      if (r.control == kControlInterrogate) {
        lock.unlock();
        report(r.current);
        lock.lock();
      }
      continue;
    }
    // Copied under the lock, since the thread wrote it while holding mu.
    const Error err = *shared->result;
    lock.unlock();
    cancel();
    // A restart request or any failure other than our own cancellation ends
    // with a failure exit, which the recovery actions answer with a restart.
    const bool failed = err && (Is(err, ErrRestartRequested) || !Is(err, ErrCanceled));
    return finish(failed ? ExitOutcome{true, 1} : ExitOutcome{false, 0}, true);
  }
}

}  // namespace durev::service
