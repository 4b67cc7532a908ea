// Apply against a program that is running from the file it replaces: a copy
// of this test program, started again as a sleeper.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/wide_text.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "update/update.h"

namespace durev::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be read yields an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 32768 wide characters holds the longest extended path. The buffer is cut to the length
// GetModuleFileNameW returns, and a failed call returns 0, which leaves an empty path.
std::wstring ownPath() {
  std::wstring buf(32768, L'\0');
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return buf;
}

// Started from the copy: stays until the file "stop" lies beside it.
TEST(RunningCopy, DISABLED_SleepsUntilStopped) {
  // Started as a copy, ownPath is the copy's path, so "stop" is looked for in the test folder. If
  // it never appears within 60 seconds, the assertion fails and the exit code is not 0.
  const fs::path stop = fs::path(ownPath()).parent_path() / "stop";
  ASSERT_TRUE(support::eventually([&] { return fs::exists(stop); }, 60s));
}

class Sleeper {
 public:
  explicit Sleeper(const fs::path& exe) {
    // The quoted path keeps the space in "Zirod Agent" from splitting the command. The flags make
    // gtest run only this disabled test.
    std::wstring cmd = L"\"" + exe.wstring() +
                       L"\" --gtest_also_run_disabled_tests --gtest_filter=RunningCopy.DISABLED_SleepsUntilStopped";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // CreateProcessW may modify the command line, hence the writable buffer. The sleeper's working
    // folder is the copy's folder.
    started_ = ::CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                exe.parent_path().wstring().c_str(), &si, &pi_) != 0;
  }
  ~Sleeper() {
    if (!started_) return;
    // A sleeper still running at teardown is ended with code 9.
    if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi_.hProcess, 9);
    ::CloseHandle(pi_.hThread);
    ::CloseHandle(pi_.hProcess);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool started() const { return started_; }
  // A zero-timeout wait tells whether the process is still alive without blocking.
  bool running() const { return started_ && ::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code, once it ended within the time given.
  std::optional<DWORD> exitWithin(std::chrono::milliseconds d) const {
    // Returns nullopt on a timeout or a failed wait.
    if (::WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(d.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

class ApplyRunning : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The folder name contains a space, which Sleeper's quoted command line has to carry through.
    dir_ = fs::path(tmp_.path()) / "Zirod Agent";
    fs::create_directories(dir_);
    exe_ = dir_ / "durev-iziru.exe";
    fs::copy_file(fs::path(ownPath()), exe_);
    before_ = readAll(exe_);
  }

  // A downloaded "new version" and its hash.
  std::pair<std::string, std::string> download(const std::string& content) {
    // Returns the file's path and its SHA-256 in hex, the form Apply takes as the expected hash.
    const std::string path = tmp_.file("download.bin");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return {path, HexEncode(Sha256(content))};
  }

  support::TempDir tmp_{"durev-apply"};
  fs::path dir_, exe_;
  std::string before_;
};

TEST_F(ApplyRunning, ReplacesTheFileOfARunningProgram) {
  Sleeper running(exe_);
  ASSERT_TRUE(running.started());
  ASSERT_TRUE(running.running());

  // Content that differs from the running copy, so the swap can be seen in the file's bytes.
  const std::string next = before_ + "versão nova";
  auto [downloaded, sha] = download(next);
  Error err = Apply(downloaded, platform::narrow(exe_.wstring()), sha);
  ASSERT_FALSE(err) << err.text();

  EXPECT_EQ(readAll(exe_), next);
  EXPECT_EQ(readAll(dir_ / "durev-iziru.exe.old"), before_);
  // The temporary ".new" file is removed after the swap.
  EXPECT_FALSE(fs::exists(dir_ / ".durev-iziru.exe.new"));
  // The running program is untouched by the swap and ends normally.
  EXPECT_TRUE(running.running());
  std::ofstream(dir_ / "stop") << "";
  // Exit code 0 shows that the sleeper found "stop" and ended normally.
  EXPECT_EQ(running.exitWithin(30s), std::optional<DWORD>(0));
}

// A second update before the first one's restart: the ".old" file is still
// the running program's image, which Windows lets no one remove or replace,
// so the swap stops before the executable is touched.
TEST_F(ApplyRunning, ASecondUpdateWhileTheOldFileRunsChangesNothing) {
  Sleeper running(exe_);
  ASSERT_TRUE(running.running());
  const std::string next = before_ + "versão nova";
  auto [first, firstSha] = download(next);
  Error err = Apply(first, platform::narrow(exe_.wstring()), firstSha);
  ASSERT_FALSE(err) << err.text();

  auto [second, secondSha] = download(before_ + "versão seguinte");
  err = Apply(second, platform::narrow(exe_.wstring()), secondSha);
  ASSERT_TRUE(err);
  // Apply fails at renaming the executable out of the way, and its message names the executable.
  EXPECT_EQ(err.text().rfind("não renomeou " + platform::narrow(exe_.wstring()) + ": ", 0), 0u) << err.text();
  EXPECT_EQ(readAll(exe_), next);
  EXPECT_EQ(readAll(dir_ / "durev-iziru.exe.old"), before_);
  EXPECT_FALSE(fs::exists(dir_ / ".durev-iziru.exe.new"));
  EXPECT_TRUE(running.running());
  std::ofstream(dir_ / "stop") << "";
  EXPECT_EQ(running.exitWithin(30s), std::optional<DWORD>(0));
}

TEST_F(ApplyRunning, AWrongHashLeavesTheRunningProgramInPlace) {
  Sleeper running(exe_);
  ASSERT_TRUE(running.running());
  auto [downloaded, sha] = download("outro conteúdo");
  // The expected hash belongs to other content, so the check must fail before any file is moved.
  Error err = Apply(downloaded, platform::narrow(exe_.wstring()), HexEncode(Sha256("não é este")));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("não confere com o hash do manifesto assinado"), std::string::npos) << err.text();
  EXPECT_EQ(readAll(exe_), before_);
  // Neither an ".old" nor a ".new" file is left behind.
  EXPECT_FALSE(fs::exists(dir_ / "durev-iziru.exe.old"));
  EXPECT_FALSE(fs::exists(dir_ / ".durev-iziru.exe.new"));
  std::ofstream(dir_ / "stop") << "";
  EXPECT_EQ(running.exitWithin(30s), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace durev::update
