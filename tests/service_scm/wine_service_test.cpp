// The service's operations against the real service manager (under Wine in
// the Linux CI), with a stand-in service program. Wine keeps no scheduled
// tasks with triggers, so schtasks is recorded, not run; its arguments, the
// recovery actions and the delayed start are checked by the recording tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsvc.h>

#include "base/strings.h"
#include "paths/paths.h"
#include "secfile/secfile.h"
#include "service/scm_internal.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#ifndef DUREV_TEST_SERVICE_EXE
#error "DUREV_TEST_SERVICE_EXE: the stand-in service program"
#endif

namespace durev::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Built on Linux and run under Wine: the build's paths lie on drive Z:.
std::string serviceExe() {
  std::string p = DUREV_TEST_SERVICE_EXE;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  return p;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The real manager, except that a configuration level Wine does not know
// (ERROR_INVALID_LEVEL, 124) is noted instead of failing the install: the
// recording tests check those calls.
class WineScm final : public Scm {
 public:
  std::vector<std::string> refusedLevels;

  Result<ScmHandle> openManager() override { return real().openManager(); }
  Result<ScmHandle> openService(ScmHandle m, const std::string& name) override { return real().openService(m, name); }
  Result<ScmHandle> createService(ScmHandle m, const ServiceConfig& c) override { return real().createService(m, c); }
  Error setDescription(ScmHandle s, const std::string& text) override {
    return tolerate("description", real().setDescription(s, text));
  }
  Error setDelayedAutoStart(ScmHandle s, bool on) override {
    return tolerate("delayed start", real().setDelayedAutoStart(s, on));
  }
  Error setFailureActions(ScmHandle s, const FailureActions& a) override {
    return tolerate("failure actions", real().setFailureActions(s, a));
  }
  Error setFailureActionsOnNonCrash(ScmHandle s, bool on) override {
    return tolerate("failure actions flag", real().setFailureActionsOnNonCrash(s, on));
  }
  Error startService(ScmHandle s) override { return real().startService(s); }
  Error controlStop(ScmHandle s) override { return real().controlStop(s); }
  Result<ScmState> queryState(ScmHandle s) override { return real().queryState(s); }
  Error deleteService(ScmHandle s) override { return real().deleteService(s); }
  void close(ScmHandle h) override { real().close(h); }

 private:
  static Scm& real() { return systemScm(); }
  Error tolerate(const std::string& what, Error err) {
    if (err && scmCode(err) == 124) {
      refusedLevels.push_back(what);
      return {};
    }
    return err;
  }
};

class WineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    programFiles_ = paths::clean(paths::kNative, tmp_.file("Program Files"));
    fs::create_directories(programFiles_);
    folder_ = paths::join(paths::kNative, programFiles_, "Zirod Agent");
    // A service left by an interrupted run of this test.
    (void)manager().Uninstall();
    ASSERT_TRUE(support::eventually([&] { return manager().State() == kNotInstalled; }, seconds(30)));
  }
  void TearDown() override { (void)manager().Uninstall(); }

  ScmManager manager() {
    ScmSettings s;
    s.scm = &scm_;
    s.getenv = [this](std::string_view name) { return name == "ProgramFiles" ? programFiles_ : std::string(); };
    s.ensureConfigDir = secfile::EnsureConfigDir;
    s.ensureDir = secfile::EnsureDir;
    s.runCommand = [this](const std::vector<std::string>& argv, milliseconds) -> Result<platform::CommandResult> {
      tasks_.push_back(argv);
      return platform::CommandResult{0, ""};
    };
    s.pollEvery = milliseconds(100);
    return ScmManager(std::move(s));
  }
  bool becomes(std::string_view label) {
    return support::eventually([&] { return manager().State() == label; }, seconds(30));
  }

  WineScm scm_;
  support::TempDir tmp_{"durev-wine-svc"};
  std::string programFiles_, folder_;
  std::vector<std::vector<std::string>> tasks_;
};

TEST_F(WineServiceTest, InstallStartStopRestartUninstall) {
  Error err = manager().Install(serviceExe(), tmp_.file("config/config.yaml"), tmp_.file("data"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(fs::exists(paths::join(paths::kNative, folder_, "durev-iziru.exe")));
  ASSERT_TRUE(becomes(kRunning)) << manager().State();
  EXPECT_EQ(readAll(fs::path(folder_) / "dispatcher-error"), "");
  // What this Wine left undone, for the log.
  for (const auto& level : scm_.refusedLevels) std::cout << "Wine refused the " << level << " setting\n";
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(tasks_[0][1], "/Create");

  // From another copy while the service runs: Windows refuses to replace
  // the running file, so the install fails at the copy.
  const std::string installed = paths::join(paths::kNative, folder_, "durev-iziru.exe");
  Error again = manager().Install(serviceExe(), tmp_.file("config/config.yaml"), tmp_.file("data"));
  EXPECT_TRUE(HasPrefix(again.text(), "não copiou o binário para " + installed + ": ")) << again.text();
  // From the installed program itself: nothing is copied, the service is there.
  again = manager().Install(installed, tmp_.file("config/config.yaml"), tmp_.file("data"));
  EXPECT_EQ(again.text(), "o serviço durev-iziru já está instalado");
  EXPECT_EQ(manager().State(), kRunning);

  ASSERT_FALSE(manager().Stop());
  ASSERT_TRUE(becomes(kStopped)) << manager().State();

  // From stopped: the stop's "not running" is ignored.
  Error fromStopped = manager().Restart();
  ASSERT_FALSE(fromStopped) << fromStopped.text();
  ASSERT_TRUE(becomes(kRunning)) << manager().State();
  // From running: stops, waits for "parado", starts.
  Error restarted = manager().Restart();
  ASSERT_FALSE(restarted) << restarted.text();
  ASSERT_TRUE(becomes(kRunning)) << manager().State();
  // Three starts of the program by the service manager; whether the
  // platform's service-start test recognised them is shown, not asserted:
  // Wine puts every process in session 1.
  const std::string started = readAll(fs::path(folder_) / "started");
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 3) << started;
  std::cout << "service-start test in the service's process: " << started;

  ASSERT_FALSE(manager().Uninstall());
  EXPECT_TRUE(becomes(kNotInstalled)) << manager().State();
  EXPECT_EQ(manager().Start().text(), "o serviço durev-iziru não está instalado");
  ASSERT_EQ(tasks_.size(), 2u);
  EXPECT_EQ(tasks_[1], (std::vector<std::string>{"schtasks.exe", "/Delete", "/F", "/TN", "Zirod Agent Update"}));
  // The installed program stays.
  EXPECT_TRUE(fs::exists(paths::join(paths::kNative, folder_, "durev-iziru.exe")));
}

TEST_F(WineServiceTest, ARunThatFailsStopsTheService) {
  Error err = manager().Install(serviceExe(), tmp_.file("config/config.yaml"), tmp_.file("data"));
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(becomes(kRunning)) << manager().State();
  ASSERT_FALSE(manager().Stop());
  ASSERT_TRUE(becomes(kStopped));
  std::ofstream(fs::path(folder_) / "fail") << "1";
  ASSERT_FALSE(manager().Start());
  EXPECT_TRUE(becomes(kStopped)) << manager().State();
  // The trace a failed run leaves with the manager, whatever happened to
  // its log: `sc query` shows these two codes.
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(m, nullptr);
  SC_HANDLE svc = ::OpenServiceW(m, L"durev-iziru", SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  const bool queried = svc != nullptr && ::QueryServiceStatus(svc, &st);
  if (svc) ::CloseServiceHandle(svc);
  ::CloseServiceHandle(m);
  ASSERT_TRUE(queried);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
}

}  // namespace
}  // namespace durev::service
