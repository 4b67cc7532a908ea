// The Windows service's logic against a recording service manager.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "paths/paths.h"
#include "service/scm_internal.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace durev::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Records every call as one line; a call named in fail_ fails with its error.
class FakeScm final : public Scm {
 public:
  // One line per call in call order, including "close". The line includes arguments where the call
  // has them.
  std::vector<std::string> calls;
  // Keyed by call name, not by the recorded line. A matching call returns this error after it has
  // been logged.
  std::map<std::string, Error> fail;
  bool installed = false;
  std::deque<ScmState> states;  // answers to queryState; the last one repeats
  std::vector<ServiceConfig> created;
  std::vector<FailureActions> actions;
  // Handles issued and not yet closed. close must erase exactly one of them, which catches double
  // closes and closes of unknown handles.
  std::set<ScmHandle> open;

  Result<ScmHandle> openManager() override {
    calls.emplace_back("openManager");
    if (auto e = failed("openManager")) return e;
    return issue();
  }
  Result<ScmHandle> openService(ScmHandle manager, const std::string& name) override {
    calls.push_back("openService " + name);
    EXPECT_TRUE(open.count(manager));
    if (auto e = failed("openService")) return e;
    // A missing service fails with an ScmCallError carrying code 1060, so the manager sees a coded
    // error rather than plain text.
    if (!installed) return MakeError<ScmCallError>("OpenService: não existe", 1060);
    return issue();
  }
  Result<ScmHandle> createService(ScmHandle manager, const ServiceConfig& c) override {
    calls.emplace_back("createService");
    EXPECT_TRUE(open.count(manager));
    // The config is recorded before the failure check, so it is kept even when createService is
    // made to fail.
    created.push_back(c);
    if (auto e = failed("createService")) return e;
    installed = true;
    return issue();
  }
  Error setDescription(ScmHandle s, const std::string& text) override {
    return call(s, "setDescription " + text, "setDescription");
  }
  Error setDelayedAutoStart(ScmHandle s, bool on) override {
    return call(s, std::string("setDelayedAutoStart ") + (on ? "on" : "off"), "setDelayedAutoStart");
  }
  Error setFailureActions(ScmHandle s, const FailureActions& a) override {
    // Recorded before the failure check, like created.
    actions.push_back(a);
    return call(s, "setFailureActions", "setFailureActions");
  }
  Error setFailureActionsOnNonCrash(ScmHandle s, bool on) override {
    return call(s, std::string("setFailureActionsOnNonCrash ") + (on ? "on" : "off"), "setFailureActionsOnNonCrash");
  }
  Error startService(ScmHandle s) override { return call(s, "startService", "startService"); }
  Error controlStop(ScmHandle s) override { return call(s, "controlStop", "controlStop"); }
  Result<ScmState> queryState(ScmHandle s) override {
    if (Error e = call(s, "queryState", "queryState")) return e;
    // With no queued answers the state is stopped. The last queued answer is never popped, so it
    // repeats for every later query.
    ScmState st = states.empty() ? ScmState::kStateStopped : states.front();
    if (states.size() > 1) states.pop_front();
    return st;
  }
  Error deleteService(ScmHandle s) override { return call(s, "deleteService", "deleteService"); }
  void close(ScmHandle h) override {
    calls.emplace_back("close");
    EXPECT_EQ(open.erase(h), 1u) << "closed twice or never opened: " << h;
  }

 private:
  // Returns the configured error, or an empty Error, which tests as false, when none is set.
  Error failed(const std::string& name) {
    auto it = fail.find(name);
    return it == fail.end() ? Error() : it->second;
  }
  // Shared by every per-handle call: it logs the line, requires that the handle is still open,
  // then applies any configured failure.
  Error call(ScmHandle s, const std::string& line, const std::string& name) {
    calls.push_back(line);
    EXPECT_TRUE(open.count(s)) << line << " on a handle not open";
    return failed(name);
  }
  // Handles start at 100 and increase, so each one is unique within a FakeScm.
  ScmHandle issue() {
    open.insert(next_);
    return next_++;
  }
  // Not reset by clearing fields; only assigning a fresh FakeScm starts again at 100.
  ScmHandle next_ = 100;
};

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScmTest : public ::testing::Test {
 protected:
  // Program Files is created under the temp directory, but its Zirod Agent subfolder is not.
  // target_ is where Install must copy source_.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    programFiles_ = paths::join(paths::kNative, tmp_.path(), "Program Files");
    fs::create_directories(programFiles_);
    target_ = paths::join(paths::kNative, paths::join(paths::kNative, programFiles_, "Zirod Agent"), "durev-iziru.exe");
    source_ = tmp_.file("build.exe");
    std::ofstream(source_, std::ios::binary) << "MZ the agent";
  }

  // The ensure callbacks log "config" or "data" with the directory and return their configured
  // error. runCommand logs argv and limit, then returns commandErr_ if it is set, otherwise
  // commandResult_.
  ScmManager manager() {
    ScmSettings s;
    s.scm = &scm_;
    s.getenv = [this](std::string_view name) { return name == "ProgramFiles" ? programFiles_ : std::string(); };
    s.ensureConfigDir = [this](const std::string& dir) {
      ensured_.push_back("config " + dir);
      return configErr_;
    };
    s.ensureDir = [this](const std::string& dir) {
      ensured_.push_back("data " + dir);
      return dataErr_;
    };
    s.runCommand = [this](const std::vector<std::string>& argv, milliseconds limit) -> Result<platform::CommandResult> {
      commands_.push_back(argv);
      limits_.push_back(limit);
      if (commandErr_) return commandErr_;
      return commandResult_;
    };
    s.pollEvery = milliseconds(1);
    // stopWait bounds how long Restart waits for the stopped state; 200 ms keeps the stuck-stop
    // test short.
    s.stopWait = milliseconds(200);
    return ScmManager(std::move(s));
  }

  Error install() { return manager().Install(source_, tmp_.file("config/config.yaml"), tmp_.file("data")); }

  support::TempDir tmp_{"durev-scm"};
  FakeScm scm_;
  std::string programFiles_, target_, source_;
  std::vector<std::string> ensured_;
  Error configErr_, dataErr_, commandErr_;
  platform::CommandResult commandResult_{0, ""};
  std::vector<std::vector<std::string>> commands_;
  std::vector<milliseconds> limits_;
};

TEST_F(ScmTest, InstallMakesEveryCallWithTheServiceValues) {
  // On failure install() runs a second time only to print its message.
  ASSERT_FALSE(install()) << install().text();

  EXPECT_EQ(readAll(target_), "MZ the agent");
  // The config check gets the config file's directory, not the file, and it is ensured before the
  // data directory.
  EXPECT_EQ(ensured_, (std::vector<std::string>{"config " + paths::dir(paths::kNative, tmp_.file("config/config.yaml")),
                                                "data " + tmp_.file("data")}));
  EXPECT_EQ(kDescription,
            "Agente local do Zirod Connect: leva os pedidos do Zirod até os sistemas liberados na lista local.");
  // The whole install in one manager session. Both handles are closed only after startService.
  EXPECT_EQ(scm_.calls, (std::vector<std::string>{"openManager", "openService durev-iziru", "createService",
                                                  "setDescription " + std::string(kDescription),
                                                  "setDelayedAutoStart on", "setFailureActions",
                                                  "setFailureActionsOnNonCrash on", "startService", "close", "close"}));
  ASSERT_EQ(scm_.created.size(), 1u);
  const ServiceConfig& c = scm_.created[0];
  EXPECT_EQ(c.name, "durev-iziru");
  EXPECT_EQ(c.displayName, "Zirod Agent");
  EXPECT_EQ(c.account, "NT SERVICE\\durev-iziru");
  EXPECT_EQ(c.serviceType, 0x10u);  // own process
  EXPECT_EQ(c.startType, 2u);       // automatic
  EXPECT_EQ(c.errorControl, 0u);    // ignore
  // quoteArg is used because the temp path may contain spaces.
  EXPECT_EQ(c.binaryPath, quoteArg(target_) + " run");
  ASSERT_EQ(scm_.actions.size(), 1u);
  EXPECT_EQ(scm_.actions[0].resetPeriodSeconds, 86400u);
  EXPECT_EQ(scm_.actions[0].restartAfter,
            (std::vector<milliseconds>{milliseconds(5000), milliseconds(10000), milliseconds(30000)}));
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0],
            (std::vector<std::string>{"schtasks.exe", "/Create", "/F", "/TN", "Zirod Agent Update", "/RU", "SYSTEM",
                                      "/SC", "HOURLY", "/MO", "6", "/TR", "\"" + target_ + "\" update --from-timer"}));
  // schtasks is given 60 seconds.
  EXPECT_EQ(limits_[0], milliseconds(60000));
  EXPECT_TRUE(scm_.open.empty());
}

TEST(ScmQuote, WindowsCommandLineRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(C:\Program Files\Zirod Agent\durev-iziru.exe)", R"("C:\Program Files\Zirod Agent\durev-iziru.exe")"},
      {R"(C:\Agent\durev-iziru.exe)", R"(C:\Agent\durev-iziru.exe)"},
      {"", R"("")"},
      {R"(C:\a b\)", R"("C:\a b\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"a\tb", "\"a\tb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.in), c.out) << c.in;
  // commandLine is the quoted path followed by " run".
  EXPECT_EQ(commandLine(R"(C:\Program Files\Zirod Agent\durev-iziru.exe)"),
            R"("C:\Program Files\Zirod Agent\durev-iziru.exe" run)");
}

TEST_F(ScmTest, InstallFromTheTargetInAnyCaseCopiesNothing) {
  // The comparison with the target ignores ASCII case. Each spelling must return target_ unchanged
  // and must not create the Zirod Agent folder, which shows that nothing was copied.
  for (const std::string& exe : {target_, ToUpperASCII(target_), ToLowerASCII(target_)}) {
    auto got = manager().installedExe(exe);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, target_);
    EXPECT_FALSE(fs::exists(fs::path(target_).parent_path())) << exe;
  }
}

// Without ProgramFiles the target cannot be built. The error points to the MSI, and the SCM is
// never touched.
TEST_F(ScmTest, InstalledExeWithoutProgramFiles) {
  programFiles_.clear();
  auto got = manager().installedExe(source_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "variável ProgramFiles ausente: instale pelo MSI");
  EXPECT_TRUE(scm_.calls.empty());
}

// A missing source gives an error that names the target and then the failed open of the source.
TEST_F(ScmTest, InstalledExeCopyFailure) {
  auto got = manager().installedExe(tmp_.file("missing.exe"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(HasPrefix(got.error().text(),
                        "não copiou o binário para " + target_ + ": abrir " + tmp_.file("missing.exe") + ": "))
      << got.error().text();
}

// An existing service is found through openService, so Install stops there, closes both handles
// and never calls schtasks.
TEST_F(ScmTest, InstallTwiceFailsAndChangesNothing) {
  scm_.installed = true;
  Error err = install();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "o serviço durev-iziru já está instalado");
  EXPECT_EQ(scm_.calls, (std::vector<std::string>{"openManager", "openService durev-iziru", "close", "close"}));
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(scm_.open.empty());
  // The copy comes first, so it has happened.
  EXPECT_EQ(readAll(target_), "MZ the agent");
}

// Failures in setDescription and setDelayedAutoStart are reported as creation failures; the two
// failure-actions calls get the auto-restart message. The setDescription case leaves lastCall
// empty because its logged line also contains the description text.
TEST_F(ScmTest, InstallStopsAtTheFirstFailureWithItsMessage) {
  struct Case {
    std::string failCall;
    std::string want;
    std::string lastCall;
  } cases[] = {
      {"openManager", "abra o prompt como administrador: boom", "openManager"},
      {"createService", "não conseguiu criar o serviço: boom", "createService"},
      {"setDescription", "não conseguiu criar o serviço: boom", ""},
      {"setDelayedAutoStart", "não conseguiu criar o serviço: boom", "setDelayedAutoStart on"},
      {"setFailureActions", "não conseguiu configurar o reinício automático: boom", "setFailureActions"},
      {"setFailureActionsOnNonCrash", "não conseguiu configurar o reinício automático: boom",
       "setFailureActionsOnNonCrash on"},
      {"startService", "não conseguiu iniciar o serviço: boom", "startService"},
  };
  for (const auto& c : cases) {
    // A fresh fake per case resets calls, failures and the installed flag. The copied binary in
    // the temp directory stays between cases.
    scm_ = FakeScm();
    scm_.fail[c.failCall] = Error::New("boom");
    Error err = install();
    EXPECT_EQ(err.text(), c.want) << c.failCall;
    EXPECT_TRUE(scm_.open.empty()) << c.failCall;
    // Nothing after the failing call but closing handles.
    std::vector<std::string> rest;
    for (auto& call : scm_.calls)
      if (call != "close") rest.push_back(call);
    if (!c.lastCall.empty()) {
      EXPECT_EQ(rest.back(), c.lastCall) << c.failCall;
    }
    // startService must never appear unless it is the call that failed.
    EXPECT_FALSE(std::count(rest.begin(), rest.end(), "startService") && c.failCall != "startService") << c.failCall;
  }
}

TEST_F(ScmTest, InstallFolderFailures) {
  configErr_ = Error::New("dono errado");
  // A config-directory error is prefixed with "pasta da config: ".
  EXPECT_EQ(install().text(), "pasta da config: dono errado");
  configErr_ = {};
  dataErr_ = Error::New("não é uma pasta");
  // A data-directory error is returned as is. Neither folder failure reaches the SCM.
  EXPECT_EQ(install().text(), "não é uma pasta");
  EXPECT_TRUE(scm_.calls.empty());
}

TEST_F(ScmTest, InstallSchtasksFailureLeavesTheServiceUnstarted) {
  commandResult_ = {1, "  ERRO: Acesso negado.\r\n"};
  // A failing schtasks run returns its output, trimmed of spaces and the CRLF, and Install stops
  // before startService.
  EXPECT_EQ(install().text(), "schtasks /Create: ERRO: Acesso negado.");
  EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "startService"), 0);
  EXPECT_TRUE(scm_.installed);  // not rolled back: uninstall removes it
  EXPECT_TRUE(scm_.open.empty());
}

TEST_F(ScmTest, SchtasksFailures) {
  commandErr_ = Error::New("schtasks.exe não encontrado");
  // A runCommand error is prefixed with "schtasks " and the first argument.
  EXPECT_EQ(manager().schtasks({"/Delete", "/F"}).text(), "schtasks /Delete: schtasks.exe não encontrado");
  commandErr_ = {};
  commandResult_ = {2, " \n"};
  // A nonzero exit with blank output reports the exit code instead.
  EXPECT_EQ(manager().schtasks({"/Create"}).text(), "schtasks /Create: saiu com código 2");
  commandResult_ = {0, "SUCESSO"};
  // Exit code 0 is success whatever the output says.
  EXPECT_FALSE(manager().schtasks({"/Create"}));
}

// Only stopped, start pending, stop pending and running have labels. The paused states and a
// failed query all give "desconhecido".
TEST_F(ScmTest, StateLabels) {
  struct Case {
    std::optional<ScmState> state;
    std::string label;
  } cases[] = {
      {ScmState::kStateStopped, "parado"},
      {ScmState::kStateStartPending, "iniciando"},
      {ScmState::kStateStopPending, "parando"},
      {ScmState::kStateRunning, "rodando"},
      {ScmState::kStatePaused, "desconhecido"},
      {ScmState::kStatePausePending, "desconhecido"},
      {ScmState::kStateContinuePending, "desconhecido"},
      {std::nullopt, "desconhecido"},
  };
  for (const auto& c : cases) {
    scm_ = FakeScm();
    scm_.installed = true;
    if (c.state) {
      scm_.states = {*c.state};
    } else {
      scm_.fail["queryState"] = Error::New("boom");
    }
    // Each case must still leave no handle open, including the case where the query fails.
    EXPECT_EQ(manager().State(), c.label);
    EXPECT_TRUE(scm_.open.empty());
  }
}

TEST_F(ScmTest, StateWithoutFullAccessOrServiceIsNotInstalled) {
  scm_.installed = true;
  // Denied full access to the manager (code 5) is reported as not installed, the same as a missing
  // service on the next line.
  scm_.fail["openManager"] = MakeError<ScmCallError>("OpenSCManager: Acesso negado.", 5);
  EXPECT_EQ(manager().State(), "não instalado");
  scm_ = FakeScm();
  EXPECT_EQ(manager().State(), "não instalado");
  EXPECT_TRUE(scm_.open.empty());
}

TEST_F(ScmTest, OpenMessages) {
  scm_.fail["openManager"] = Error::New("Acesso negado.");
  // An openManager failure tells the user to run as administrator.
  EXPECT_EQ(manager().Start().text(), "abra o prompt como administrador: Acesso negado.");
  scm_ = FakeScm();
  scm_.installed = true;
  // An openService failure with code 5 is reported as the service not being installed.
  scm_.fail["openService"] = MakeError<ScmCallError>("OpenService: Acesso negado.", 5);
  EXPECT_EQ(manager().Stop().text(), "o serviço durev-iziru não está instalado");
  EXPECT_TRUE(scm_.open.empty());
}

TEST_F(ScmTest, StartStopAndTheirFailures) {
  scm_.installed = true;
  EXPECT_FALSE(manager().Start());
  EXPECT_FALSE(manager().Stop());
  // Start and Stop each open the manager and the service and close both handles after their one
  // call.
  EXPECT_EQ(scm_.calls,
            (std::vector<std::string>{"openManager", "openService durev-iziru", "startService", "close", "close",
                                      "openManager", "openService durev-iziru", "controlStop", "close", "close"}));
  scm_.fail["startService"] = Error::New("boom");
  scm_.fail["controlStop"] = Error::New("boom");
  EXPECT_EQ(manager().Start().text(), "não conseguiu iniciar o serviço: boom");
  EXPECT_EQ(manager().Stop().text(), "não conseguiu parar o serviço: boom");
  EXPECT_TRUE(scm_.open.empty());
}

// Uninstall ignores a not-active stop failure and a failing task deletion. It still deletes the
// service and returns no error.
TEST_F(ScmTest, UninstallIgnoresStopAndTaskFailures) {
  scm_.installed = true;
  scm_.fail["controlStop"] = MakeError<ScmCallError>("ControlService: not active", kErrorServiceNotActive);
  commandResult_ = {1, "ERRO: tarefa não existe"};
  EXPECT_FALSE(manager().Uninstall());
  EXPECT_EQ(scm_.calls, (std::vector<std::string>{"openManager", "openService durev-iziru", "controlStop",
                                                  "deleteService", "close", "close"}));
  ASSERT_EQ(commands_.size(), 1u);
  // The task is deleted by name with /F.
  EXPECT_EQ(commands_[0], (std::vector<std::string>{"schtasks.exe", "/Delete", "/F", "/TN", "Zirod Agent Update"}));

  scm_.fail["deleteService"] = Error::New("boom");
  // Only a deleteService failure is returned.
  EXPECT_EQ(manager().Uninstall().text(), "não conseguiu remover o serviço: boom");
  scm_ = FakeScm();
  // With no service the error comes from openService, before any stop or delete.
  EXPECT_EQ(manager().Uninstall().text(), "o serviço durev-iziru não está instalado");
  EXPECT_TRUE(scm_.open.empty());
}

// The not-active stop error counts as already stopped. One query answering stopped is enough
// before the single start.
TEST_F(ScmTest, RestartOfAStoppedServiceStartsIt) {
  scm_.installed = true;
  scm_.fail["controlStop"] = MakeError<ScmCallError>("ControlService: not active", kErrorServiceNotActive);
  scm_.states = {ScmState::kStateStopped};
  EXPECT_FALSE(manager().Restart());
  EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "startService"), 1);
  EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "queryState"), 1);
}

TEST_F(ScmTest, RestartReturnsOtherStopErrors) {
  scm_.installed = true;
  // Any other stop error code is returned, and no start is tried.
  scm_.fail["controlStop"] = MakeError<ScmCallError>("ControlService: Acesso negado.", 5);
  EXPECT_EQ(manager().Restart().text(), "não conseguiu parar o serviço: ControlService: Acesso negado.");
  EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "startService"), 0);
}

TEST_F(ScmTest, RestartWaitsForStoppedThenStarts) {
  scm_.installed = true;
  // Restart keeps polling until stopped: four answers give four queries.
  scm_.states = {ScmState::kStateRunning, ScmState::kStateStopPending, ScmState::kStateStopPending,
                 ScmState::kStateStopped};
  EXPECT_FALSE(manager().Restart());
  EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "queryState"), 4);
  // The start is followed only by the two closes.
  EXPECT_EQ(scm_.calls[scm_.calls.size() - 3], "startService");
}

// The state stays stop pending, so the wait ends at stopWait. Restart still tries the start and
// returns the start's error.
TEST_F(ScmTest, RestartTriesTheStartAfterTheWait) {
  scm_.installed = true;
  scm_.states = {ScmState::kStateStopPending};
  scm_.fail["startService"] = MakeError<ScmCallError>("StartService: already running", 1056);
  EXPECT_EQ(manager().Restart().text(), "não conseguiu iniciar o serviço: StartService: already running");
  EXPECT_GE(std::count(scm_.calls.begin(), scm_.calls.end(), "queryState"), 2);
}

// Execute, driven through its channel.
class ExecuteTest : public ::testing::Test {
 protected:
  // Returns a copy under the lock, because Execute may be appending from another thread.
  std::vector<ServiceStatus> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::function<void(const ServiceStatus&)> reporter() {
    return [this](const ServiceStatus& s) {
      std::lock_guard lock(mu_);
      reports_.push_back(s);
    };
  }
  // Checks whether any report so far had the given state.
  bool reported(ScmState st) {
    for (auto& r : reports())
      if (r.state == st) return true;
    return false;
  }

  std::mutex mu_;
  std::vector<ServiceStatus> reports_;
};

// The first report of every run.
const ServiceStatus kStartPending{ScmState::kStateStartPending};
// The running report, accepting stop and shutdown.
const ServiceStatus kRunningAccepting{ScmState::kStateRunning, kAcceptStop | kAcceptShutdown};

// Execute always reports start pending, then running. A plain error and a wrapped
// ErrRestartRequested both give service-specific exit code 1. A wrapped ErrCanceled counts as a
// clean stop. Wrap with %w keeps the sentinel detectable.
TEST_F(ExecuteTest, RunFunctionOutcomesGiveExitCodes) {
  struct Case {
    std::string name;
    Error err;
    ExitOutcome want;
  } cases[] = {
      {"no error", Error(), {false, 0}},
      {"failure", Error::New("config quebrada"), {true, 1}},
      {"restart requested", Wrap("agente: %w", ErrRestartRequested), {true, 1}},
      {"cancellation", Wrap("túnel: %w", ErrCanceled), {false, 0}},
  };
  for (const auto& c : cases) {
    reports_.clear();
    handler h;
    h.fn = [&](const Context&) { return c.err; };
    ControlChannel ch;
    ExitOutcome got = h.Execute(ch, reporter());
    EXPECT_EQ(got.serviceSpecific, c.want.serviceSpecific) << c.name;
    EXPECT_EQ(got.exitCode, c.want.exitCode) << c.name;
    EXPECT_EQ(reports(), (std::vector<ServiceStatus>{kStartPending, kRunningAccepting})) << c.name;
  }
}

TEST(ScmStopped, FinalReport) {
  // A service-specific outcome puts 1066 in the third field and its code in the fourth. A clean
  // outcome leaves both at zero.
  EXPECT_EQ(stoppedStatus({true, 1}), (ServiceStatus{ScmState::kStateStopped, 0, 1066, 1, 0}));
  EXPECT_EQ(stoppedStatus({false, 0}), (ServiceStatus{ScmState::kStateStopped, 0, 0, 0, 0}));
}

// Both stop and shutdown cancel the context. fn returns ctx.err(), the cancellation, so the exit
// is clean. A stop-pending report with no accepted controls is added.
TEST_F(ExecuteTest, StopAndShutdownCancelTheRun) {
  for (uint32_t control : {kControlStop, kControlShutdown}) {
    reports_.clear();
    std::atomic<bool> sawCancel{false};
    handler h;
    h.fn = [&](const Context& ctx) {
      ctx.wait();
      sawCancel = true;
      return ctx.err();
    };
    ControlChannel ch;
    ExitOutcome got;
    // Execute runs on its own thread because fn blocks. The test waits for the running report, so
    // the control arrives during the run.
    std::thread t([&] { got = h.Execute(ch, reporter()); });
    ASSERT_TRUE(support::eventually([&] { return reported(ScmState::kStateRunning); }));
    ch.send({control, {}});
    t.join();
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(got.serviceSpecific);
    EXPECT_EQ(got.exitCode, 0u);
    auto r = reports();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].state, ScmState::kStateStopPending);
    EXPECT_EQ(r[2].accepts, 0u);
  }
}

TEST_F(ExecuteTest, InterrogateReportsTheCurrentStatusAndOthersAreIgnored) {
  handler h;
  h.fn = [](const Context& ctx) {
    ctx.wait();
    return Error();
  };
  ControlChannel ch;
  ExitOutcome got;
  std::thread t([&] { got = h.Execute(ch, reporter()); });
  ASSERT_TRUE(support::eventually([&] { return reported(ScmState::kStateRunning); }));
  // Pause and the unknown control 0x80 add no report; interrogate re-reports the current status.
  ch.send({kControlPause, kRunningAccepting});
  ch.send({kControlInterrogate, kRunningAccepting});
  ch.send({0x80, kRunningAccepting});
  ch.send({kControlStop, kRunningAccepting});
  t.join();
  EXPECT_EQ(reports(), (std::vector<ServiceStatus>{kStartPending, kRunningAccepting, kRunningAccepting,
                                                   ServiceStatus{ScmState::kStateStopPending, 0, 0, 0, 20000}}));
  EXPECT_FALSE(got.serviceSpecific);
}

TEST_F(ExecuteTest, StopEndsAfterTheWaitWhenTheRunIgnoresCancellation) {
  // The flags are shared_ptrs captured by value, so the task can keep using them after Execute and
  // this test return.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  handler h;
  // Execute gives a run that ignores cancellation only 30 ms after the stop.
  h.stopWait = milliseconds(30);
  h.fn = [release, ended](const Context&) {
    while (!*release) std::this_thread::sleep_for(milliseconds(1));
    *ended = true;
    return Error::New("tarde demais");
  };
  ControlChannel ch;
  // The stop is queued before Execute starts, so it is read as soon as the run begins.
  ch.send({kControlStop, {}});
  ExitOutcome got = h.Execute(ch, reporter());
  EXPECT_FALSE(got.serviceSpecific);
  EXPECT_EQ(got.exitCode, 0u);
  EXPECT_FALSE(*ended);
  // The run's task still finishes on its own, into its one-slot queue.
  *release = true;
  // The task finishes after release, showing that Execute returned without waiting for it.
  EXPECT_TRUE(support::eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace durev::service
