/*
 * Runs the built executable's service subcommands against a fake systemctl placed first on PATH,
 * then checks exit codes, error text and which systemctl calls were recorded. SetUp writes a shell
 * script that appends each call's arguments to a calls file and answers show queries with a
 * not-found load state. Each test can then compare calls() with what the command was allowed to
 * touch. Two tests skip unless the effective uid is 0, because they need either the root check to
 * pass or a switch to another user to work.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process/run_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using durev::testsupport::RunProcess;

// A fake systemctl first on PATH: records its calls, says the service is
// not installed.
class ServiceCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // Opens the folder to every user, so the process that InstallAsAnOrdinaryUserChangesNothing
    // starts under another uid can run the copied executable and the script inside it.
    fs::permissions(dir_, fs::perms::all);
    // The script writes its whole argument list ("$*") as one line of calls, so an empty calls
    // file proves systemctl never ran.
    std::ofstream(dir_ / "systemctl") << "#!/bin/sh\necho \"$*\" >> " << (dir_ / "calls").string()
                                      << "\ncase \"$1\" in show) echo LoadState=not-found; echo ActiveState=inactive;; "
                                         "esac\nexit 0\n";
    fs::permissions(dir_ / "systemctl", fs::perms::all);
    path_ = dir_.string() + ":" + std::getenv("PATH");
  }
  // Returns the empty string when the script never ran, because the calls file is then never
  // created and nothing is read.
  std::string calls() {
    std::ifstream in(dir_ / "calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  durev::support::TempDir tmp_{"durev-svccmd"};
  fs::path dir_;
  std::string path_;
};

TEST_F(ServiceCmdTest, ExtraArgumentFailsBeforeTouchingTheService) {
  for (const char* sub : {"install", "uninstall", "start", "stop", "restart"}) {
    auto r = RunProcess({DUREV_EXE, "service", sub, "extra"}, {{"PATH", path_}});
    EXPECT_EQ(r.exit_code, 1) << sub;
    // rfind with position 0 only matches at the start, so this is a prefix check on the error
    // text.
    EXPECT_EQ(r.err.rfind("erro: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceCmdTest, ControlOfAServiceThatIsNotInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* sub : {"uninstall", "start", "stop", "restart"}) {
    auto r = RunProcess({DUREV_EXE, "service", sub}, {{"PATH", path_}});
    EXPECT_EQ(r.exit_code, 1) << sub;
    EXPECT_EQ(r.err, "erro: o serviço durev-iziru não está instalado\n") << sub;
    EXPECT_EQ(r.out, "");
  }
  // The fake answers show queries, so those may be recorded; the check is only that no stop ever
  // reached systemctl.
  EXPECT_EQ(calls().find("stop"), std::string::npos);
}

TEST_F(ServiceCmdTest, InstallAsAnOrdinaryUserChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // The executable must be reachable by that user: run a copy from the open folder.
  fs::copy_file(DUREV_EXE, dir_ / "durev-iziru");
  const fs::path cfg = dir_ / "cfg" / "config.yaml";
  const fs::path data = dir_ / "data";
  // setpriv switches to another uid and gid with no supplementary groups before running the copy;
  // the command must refuse before it creates the config folder or the data folder, or calls
  // systemctl.
  auto r = RunProcess(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", (dir_ / "durev-iziru").string(),
       "--config", cfg.string(), "--data-dir", data.string(), "service", "install"},
      {{"PATH", path_}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "erro: rode como root: sem permissão para controlar o systemd\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(cfg.parent_path()));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(calls(), "");
}

}  // namespace
