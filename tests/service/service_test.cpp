/*
 * Tests the Linux service manager against a fake systemctl shell script placed in a temporary
 * root: each invocation appends its arguments as one line to a calls file, and "show" answers from
 * load, active, unitfile and an optional active-queue file that the test writes. Settings point
 * every path of the manager into that root and shorten its polling and stop waits, so install,
 * control, state and error paths run in milliseconds. The tests check the exact order of systemctl
 * calls, the text and modes of the unit files and the folders, and the wording of each error. A
 * final test feeds the generated units to systemd-analyze when it is installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "service/service.h"
#include "support/temp_dir.h"

namespace durev::service {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, which is how calls() reports that systemctl was never
// run.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A temporary root with a fake systemctl that records each call as one line
// and answers "show" from files the test writes.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    fs::create_directories(root_ / "units");
    fs::create_directories(root_ / "etc");
    // The defaults make the service read as absent and stopped until a test says otherwise.
    setLoad("not-found");
    setActive("inactive");
    // State queries take their answers from active-queue, one line each, while it lasts.
    writeAll(root_ / "systemctl",
             "#!/bin/sh\n"
             "d=" +
                 root_.string() +
                 "\n"
                 "echo \"$*\" >> \"$d/calls\"\n"
                 "case \"$1\" in\n"
                 "  --version) echo 'systemd 252 (252.38-1~deb12u1)'; echo '+PAM'; exit 0;;\n"
                 "  show)\n"
                 "    if [ -s \"$d/active-queue\" ] && [ \"$3\" != --property=LoadState ]; then head -n1 "
                 "\"$d/active-queue\" > \"$d/active\";"
                 " tail -n +2 \"$d/active-queue\" > \"$d/q2\"; mv \"$d/q2\" \"$d/active-queue\"; fi\n"
                 "    echo \"LoadState=$(cat \"$d/load\")\"; echo \"ActiveState=$(cat \"$d/active\")\";"
                 " echo \"UnitFileState=$(cat \"$d/unitfile\" 2>/dev/null)\"; exit 0;;\n"
                 "esac\n"
                 "if [ -f \"$d/fail-$1\" ]; then cat \"$d/fail-$1\"; exit 1; fi\n"
                 "exit 0\n");
    // The fake prints all three properties on every show, whatever was asked for; only a show
    // whose third argument is not exactly --property=LoadState takes a line from the queue.
    // --version reports 252. Any other verb exits 1 and prints fail-<verb> if that file exists,
    // and exits 0 otherwise. owner_all makes the script executable for its owner.
    fs::permissions(root_ / "systemctl", fs::perms::owner_all);
    // The fake agent binary whose bytes the install copy is checked against.
    writeAll(root_ / "agent", "#!/bin/sh\necho agent\n");
  }

  // dataDir only ends up in the unit text, while install() passes root/data as the folder to
  // prepare; the 1 ms poll and the 200 ms stop wait keep the waiting paths fast.
  Settings settings(bool admin = true) {
    Settings s;
    s.unitDir = (root_ / "units").string();
    s.systemctl = (root_ / "systemctl").string();
    s.installDir = (root_ / "lib" / "zirod-agent").string();
    s.linkDir = (root_ / "bin").string();
    s.dataDir = "/var/lib/zirod-agent/data";
    s.isAdmin = [admin] { return admin; };
    s.pollEvery = std::chrono::milliseconds(1);
    s.stopWait = std::chrono::milliseconds(200);
    return s;
  }
  void setLoad(const std::string& v) { writeAll(root_ / "load", v + "\n"); }
  void setActive(const std::string& v) { writeAll(root_ / "active", v + "\n"); }
  void failOn(const std::string& verb, const std::string& output) { writeAll(root_ / ("fail-" + verb), output); }
  std::string calls() { return readAll(root_ / "calls"); }
  void clearCalls() { fs::remove(root_ / "calls"); }

  // The config path lies inside etc, so the install prepares that folder too.
  Error install(Manager& m) {
    return m.Install((root_ / "agent").string(), (root_ / "etc" / "config.yaml").string(), (root_ / "data").string());
  }

  support::TempDir tmp_{"durev-service"};
  fs::path root_;
};

TEST_F(ServiceTest, InstallCopiesWritesUnitsEnablesAndStarts) {
  Manager m(settings());
  ASSERT_FALSE(install(m)) << install(m).text();
  // The install checks for an existing service, reads the systemd version, reloads, and enables
  // and starts the timer before the service.
  EXPECT_EQ(calls(),
            "show durev-iziru.service --property=LoadState,UnitFileState\n"
            "--version\n"
            "daemon-reload\n"
            "enable --now durev-iziru-update.timer\n"
            "enable --now durev-iziru.service\n");
  const fs::path exe = root_ / "lib" / "zirod-agent" / "durev-iziru";
  EXPECT_EQ(readAll(exe), "#!/bin/sh\necho agent\n");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::read_symlink(root_ / "bin" / "durev-iziru"), exe);
  // The copy goes through a .tmp file, and none may be left behind.
  EXPECT_FALSE(fs::exists(exe.string() + ".tmp"));
  // Folders prepared with their protection.
  EXPECT_EQ(fs::status(root_ / "data").permissions() & fs::perms::all, static_cast<fs::perms>(0700));
  EXPECT_EQ(fs::status(root_ / "etc").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  // ExecStart points at the installed copy, not the source; ReadWritePaths comes from
  // Settings::dataDir, and its '-' prefix tells systemd to ignore the path if it is missing.
  const std::string unit = readAll(root_ / "units" / "durev-iziru.service");
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Zirod Agent: Agente local do Zirod Connect: leva os pedidos do Zirod até os sistemas "
            "liberados na lista local.\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=" +
                exe.string() +
                " run\n"
                "Restart=on-failure\n"
                "RestartSec=5\n"
                "CapabilityBoundingSet=\n"
                "AmbientCapabilities=\n"
                "NoNewPrivileges=yes\n"
                "ProtectSystem=strict\n"
                "ProtectHome=yes\n"
                "PrivateTmp=yes\n"
                "ReadWritePaths=-/var/lib/zirod-agent/data\n"
                "UMask=0077\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_EQ(readAll(root_ / "units" / "durev-iziru-update.service"),
            "[Unit]\n"
            "Description=Zirod Agent: procura e instala uma versão nova assinada\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=" +
                exe.string() + " update --from-timer\n");
  EXPECT_EQ(readAll(root_ / "units" / "durev-iziru-update.timer"),
            "[Unit]\n"
            "Description=Zirod Agent: atualização a cada 6 horas\n"
            "\n"
            "[Timer]\n"
            "OnCalendar=00/6:00\n"
            "RandomizedDelaySec=1h\n"
            "Persistent=true\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");
  // Every unit file is written with mode 0644.
  for (const char* name : {"durev-iziru.service", "durev-iziru-update.service", "durev-iziru-update.timer"}) {
    EXPECT_EQ(fs::status(root_ / "units" / name).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  }
}

TEST_F(ServiceTest, NewerSystemdGetsLongerPausesAfterRepeatedFailures) {
  Manager m(settings());
  // Units takes the systemd version: at 254 the restart-backoff keys follow RestartSec directly,
  // while at 252 they are absent, which is why the install above, with the fake reporting 252, has
  // none.
  auto units = m.Units("/x/durev-iziru", 254);
  EXPECT_NE(units[0].second.find("RestartSec=5\nRestartSteps=2\nRestartMaxDelaySec=30\n"), std::string::npos);
  EXPECT_EQ(m.Units("/x/durev-iziru", 252)[0].second.find("RestartSteps"), std::string::npos);
}

TEST_F(ServiceTest, InstallFromTheInstalledPathCopiesNothing) {
  Manager m(settings());
  fs::create_directories(root_ / "lib" / "zirod-agent");
  const fs::path exe = root_ / "lib" / "zirod-agent" / "durev-iziru";
  writeAll(exe, "installed");
  // The "." segment shows that paths are compared after normalising, not as raw text.
  auto got = m.installedExe((root_ / "lib" / "zirod-agent" / "." / "durev-iziru").string());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, exe.string());
  EXPECT_EQ(readAll(exe), "installed");
  EXPECT_FALSE(fs::exists(root_ / "bin"));
}

TEST_F(ServiceTest, SecondInstallFailsAndLeavesTheServiceAlone) {
  Manager m(settings());
  ASSERT_FALSE(install(m));
  setLoad("loaded");
  writeAll(root_ / "units" / "durev-iziru.service", "kept");
  clearCalls();
  Error err = install(m);
  EXPECT_EQ(err.text(), "o serviço durev-iziru já está instalado");
  // The refusal comes after the single show query, so nothing is reloaded, enabled or overwritten.
  EXPECT_EQ(calls(), "show durev-iziru.service --property=LoadState,UnitFileState\n");
  EXPECT_EQ(readAll(root_ / "units" / "durev-iziru.service"), "kept");
}

TEST_F(ServiceTest, PackageUnitCountsAsInstalledOnlyWhenEnabled) {
  Manager m(settings());
  setLoad("loaded");
  // A unit that is loaded but disabled does not block the install; once systemctl reports it
  // enabled, the install is refused even though the unit file is gone, so the decision rests on
  // systemctl's answer.
  writeAll(root_ / "unitfile", "disabled\n");
  ASSERT_FALSE(install(m));
  EXPECT_TRUE(fs::exists(root_ / "units" / "durev-iziru.service"));
  fs::remove(root_ / "units" / "durev-iziru.service");
  writeAll(root_ / "unitfile", "enabled\n");
  EXPECT_EQ(install(m).text(), "o serviço durev-iziru já está instalado");
}

TEST_F(ServiceTest, NotRootChangesNothing) {
  // Without admin rights nothing is created, systemctl is never run, and every control operation
  // gives the same refusal.
  Manager m(settings(false));
  EXPECT_EQ(install(m).text(), "rode como root: sem permissão para controlar o systemd");
  EXPECT_FALSE(fs::exists(root_ / "lib"));
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_FALSE(fs::exists(root_ / "calls"));
  EXPECT_TRUE(fs::is_empty(root_ / "units"));
  for (auto op : {&Manager::Uninstall, &Manager::Start, &Manager::Stop, &Manager::Restart}) {
    EXPECT_EQ((m.*op)().text(), "rode como root: sem permissão para controlar o systemd");
  }
  // Even when the service exists, as an ordinary user it reads as not installed.
  setLoad("loaded");
  setActive("active");
  // State also skips systemctl when the caller is not an admin, so it reads as not installed.
  EXPECT_EQ(m.State(), "não instalado");
  EXPECT_FALSE(fs::exists(root_ / "calls"));
}

TEST_F(ServiceTest, ControlCallSequences) {
  Manager m(settings());
  setLoad("loaded");
  setActive("active");
  ASSERT_FALSE(m.Start());
  // Each operation first checks LoadState; Stop does not wait for the job, while Uninstall stops
  // the service with waiting, disables the timer with --now before the service, reloads, and
  // deletes the unit files.
  EXPECT_EQ(calls(), "show durev-iziru.service --property=LoadState\nstart durev-iziru.service\n");
  clearCalls();
  ASSERT_FALSE(m.Stop());
  EXPECT_EQ(calls(), "show durev-iziru.service --property=LoadState\nstop --no-block durev-iziru.service\n");
  clearCalls();
  writeAll(root_ / "units" / "durev-iziru.service", "x");
  writeAll(root_ / "units" / "durev-iziru-update.timer", "x");
  ASSERT_FALSE(m.Uninstall());
  EXPECT_EQ(calls(),
            "show durev-iziru.service --property=LoadState\n"
            "stop durev-iziru.service\n"
            "disable --now durev-iziru-update.timer\n"
            "disable durev-iziru.service\n"
            "daemon-reload\n");
  EXPECT_TRUE(fs::is_empty(root_ / "units"));
}

TEST_F(ServiceTest, RestartWaitsForStoppedBeforeStarting) {
  Settings s = settings();
  s.stopWait = std::chrono::seconds(30);  // ends as soon as the fake says "parado"
  Manager m(s);
  setLoad("loaded");
  // Each of the three ActiveState polls takes one queued line; the third sees inactive and ends
  // the wait, then Start runs its own LoadState check before starting. The 30 s limit means the
  // test finishes only because of the state, not because the wait times out.
  writeAll(root_ / "active-queue", "deactivating\ndeactivating\ninactive\n");
  ASSERT_FALSE(m.Restart());
  EXPECT_EQ(calls(),
            "show durev-iziru.service --property=LoadState\n"
            "stop --no-block durev-iziru.service\n"
            "show durev-iziru.service --property=LoadState,ActiveState\n"
            "show durev-iziru.service --property=LoadState,ActiveState\n"
            "show durev-iziru.service --property=LoadState,ActiveState\n"
            "show durev-iziru.service --property=LoadState\n"
            "start durev-iziru.service\n");
}

TEST_F(ServiceTest, RestartStartsAnywayAfterTheWait) {
  Manager m(settings());
  setLoad("loaded");
  // The state never leaves deactivating, so after the 200 ms wait Restart starts anyway, and the
  // start failure comes back with its action and with the trailing newline trimmed.
  setActive("deactivating");
  failOn("start", "Job for durev-iziru.service failed.\n");
  EXPECT_EQ(m.Restart().text(),
            "não conseguiu iniciar o serviço: systemctl start: Job for durev-iziru.service failed.");
}

TEST_F(ServiceTest, NotInstalled) {
  Manager m(settings());
  EXPECT_EQ(m.State(), "não instalado");
  for (auto op : {&Manager::Uninstall, &Manager::Start, &Manager::Stop, &Manager::Restart}) {
    EXPECT_EQ((m.*op)().text(), "o serviço durev-iziru não está instalado");
  }
  // With the service not installed, no operation reaches systemctl stop.
  EXPECT_EQ(calls().find("stop"), std::string::npos);
}

TEST_F(ServiceTest, StateLabels) {
  Manager m(settings());
  setLoad("loaded");
  // failed counts as stopped, and any state without a label, like a systemctl that cannot be run
  // at all, reads as unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"active", "rodando"}, {"activating", "iniciando"},   {"deactivating", "parando"},     {"inactive", "parado"},
      {"failed", "parado"},  {"reloading", "desconhecido"}, {"maintenance", "desconhecido"},
  };
  for (const auto& [active, label] : cases) {
    setActive(active);
    EXPECT_EQ(m.State(), label) << active;
  }
  Settings broken = settings();
  broken.systemctl = (root_ / "missing").string();
  EXPECT_EQ(Manager(broken).State(), "desconhecido");
}

TEST_F(ServiceTest, FailuresCarryTheirAction) {
  Manager m(settings());
  setLoad("loaded");
  failOn("stop", "Failed to stop durev-iziru.service: Access denied\n");
  // Errors read as action, then "systemctl <verb>:", then the output without its trailing newline;
  // empty output falls back to the exit code.
  EXPECT_EQ(m.Stop().text(),
            "não conseguiu parar o serviço: systemctl stop: Failed to stop durev-iziru.service: Access denied");
  failOn("disable", "");
  EXPECT_EQ(m.Uninstall().text(), "não conseguiu remover o serviço: systemctl disable: saiu com código 1");

  setLoad("not-found");
  fs::remove(root_ / "fail-stop");
  failOn("enable", "Failed to enable unit\n");
  // The install's enable failure carries no action prefix, only the systemctl part.
  EXPECT_EQ(install(m).text(), "systemctl enable: Failed to enable unit");
}

TEST_F(ServiceTest, CopyExeReplacesAndReportsEachStep) {
  writeAll(root_ / "dst", "old");
  // The leftover is longer than the new content, so the exact comparison shows the temporary file
  // is rewritten from empty.
  writeAll(root_ / "dst.tmp", "leftover of a failed copy that was longer");
  ASSERT_FALSE(copyExe((root_ / "agent").string(), (root_ / "dst").string()));
  EXPECT_EQ(readAll(root_ / "dst"), "#!/bin/sh\necho agent\n");
  EXPECT_FALSE(fs::exists(root_ / "dst.tmp"));

  Error err = copyExe((root_ / "nope").string(), (root_ / "dst").string());
  // Each failure names its step and path: opening the source, or creating the .tmp next to the
  // destination.
  EXPECT_EQ(err.text().rfind("abrir " + (root_ / "nope").string() + ": ", 0), 0u) << err.text();
  err = copyExe((root_ / "agent").string(), (root_ / "no-dir" / "dst").string());
  EXPECT_EQ(err.text().rfind("criar " + (root_ / "no-dir" / "dst.tmp").string() + ": ", 0), 0u) << err.text();
}

TEST(ServiceErrors, ScmErrAndRestartError) {
  // scmErr passes an empty error through unchanged and otherwise prefixes the action.
  EXPECT_FALSE(scmErr("iniciar o serviço", Error{}));
  EXPECT_EQ(scmErr("iniciar o serviço", Error::New("x")).text(), "não conseguiu iniciar o serviço: x");
  EXPECT_EQ(ErrRestartRequested.text(), "reinício pedido após atualização");
  // RestartError stays reachable through a %w wrap.
  EXPECT_NE(As<RestartError>(Wrap("rodar: %w", ErrRestartRequested)), nullptr);
  EXPECT_FALSE(IsWindowsService());
}

}  // namespace
}  // namespace durev::service

namespace durev::service {
namespace {

// systemd's own checker reads the units offline; it prints a line for every
// key it does not know or value it cannot use, so a clean unit prints nothing.
TEST_F(ServiceTest, UnitsPassSystemdVerify) {
  // The test is skipped where the checker is not installed.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze not installed";
  // Debian 12's systemd; RestartSteps, added for newer ones, would be unknown to it.
  std::vector<std::string> argv = {"systemd-analyze", "verify"};
  // "/bin/true" gives ExecStart an executable that exists, so verify has no missing binary to
  // report.
  for (const auto& [name, text] : Manager(settings()).Units("/bin/true", 252)) {
    writeAll(root_ / "units" / name, text);
    argv.push_back((root_ / "units" / name).string());
  }
  auto res = platform::RunCommand(argv, std::chrono::seconds(60));
  ASSERT_TRUE(res.ok()) << res.error().text();
  // A nonzero exit or any printed line means a key or value systemd does not accept.
  EXPECT_EQ(res->exitCode, 0);
  EXPECT_EQ(res->output, "");
}

}  // namespace
}  // namespace durev::service
