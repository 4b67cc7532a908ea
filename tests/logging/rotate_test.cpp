/*
 * Tests the size-limited rotating log file that OpenRotating creates inside a folder under a fresh
 * temporary directory. The fixture derives the folder paths, and its helpers open the file, read
 * files back and list the folder. The tests cover folder and file modes, path cleaning, when a
 * write rotates, how many numbered files survive, reopening an existing file, failure texts and
 * system error codes, recovery after the folder is lost, closing twice, and threads sharing one
 * file through their own loggers.
 */
#include "logging/rotate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/secfile_platform.h"
#include "support/sys_error.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace durev::logging {
namespace {

class RotateTest : public ::testing::Test {
 protected:
  // Only the paths are set here: dir_ is not created, so OpenRotating must create it.
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ / "logs";
  }

  // Records a failed open as a non-fatal failure and returns nullptr, so callers still ASSERT on
  // the result before using it.
  std::shared_ptr<RotatingFile> open(int64_t maxBytes, int keep) {
    auto r = OpenRotating(dir_.string(), maxBytes, keep);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : nullptr;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::set<std::string> files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // Checks that the whole input was written; an ASSERT here stops only this helper, not the
  // calling test.
  static void write(RotatingFile& f, const std::string& data) {
    auto r = f.Write(data);
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_EQ(r.n, data.size());
  }

  // Declared before the paths that are built from it.
  support::TempDir tmp_{"durev-log"};
  fs::path root_, dir_;
};

TEST_F(RotateTest, CreatesFoldersAndFileWithPrivateModes) {
#ifdef _WIN32
  // Modes are POSIX's; the folder's DACL on Windows is secfile's to test.
  dir_ = root_ / "a" / "b" / "logs";
  auto f = open(100, 5);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path(), (dir_ / "agent.log").string());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(fs::file_size(f->path()), 0u);
#else
  // With a umask of 022 the system would allow 0755 and 0644, so seeing 0750 and 0640 shows the
  // code asks for those modes itself; the mask is put back at once.
  mode_t old = umask(022);
  dir_ = root_ / "a" / "b" / "logs";
  auto f = open(100, 5);
  umask(old);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path(), (dir_ / "agent.log").string());
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The intermediate folder "a", created on the way, also gets 0750.
  ASSERT_EQ(stat((root_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat(f->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
#endif
}

TEST_F(RotateTest, LiveFileIsJoinedToTheCleanedFolder) {
  struct Case {
    std::string folder;
    std::string want;
  } cases[] = {
      {(root_ / "logs").string(), (root_ / "logs" / "agent.log").string()},
      {(root_ / "logs").string() + "/", (root_ / "logs" / "agent.log").string()},
      {(root_ / "x" / "." / "logs").string() + "//", (root_ / "x" / "logs" / "agent.log").string()},
      {(root_ / "y" / ".." / "logs").string(), (root_ / "logs" / "agent.log").string()},
  };
  for (const auto& c : cases) {
    auto r = OpenRotating(c.folder, 100, 5);
    ASSERT_TRUE(r.ok()) << c.folder << ": " << r.error().text();
    EXPECT_EQ((*r)->path(), c.want) << c.folder;
    EXPECT_TRUE(fs::exists(c.want)) << c.folder;
  }
}

TEST_F(RotateTest, FirstRecordOfEmptyFileIsNeverPrecededByRotation) {
  auto f = open(100, 5);
  ASSERT_TRUE(f);
  // 150 bytes already exceeds the 100-byte limit, yet goes whole into the empty file with no
  // rotation.
  std::string big(150, 'B');
  write(*f, big);
  EXPECT_EQ(files(), (std::set<std::string>{"agent.log"}));
  EXPECT_EQ(read("agent.log"), big);
  // The oversized file is rotated by the next write.
  write(*f, "x\n");
  EXPECT_EQ(read("agent.log.1"), big);
  EXPECT_EQ(read("agent.log"), "x\n");
}

TEST_F(RotateTest, LimitIsInclusive) {
  struct Case {
    size_t second;
    bool rotates;
  } cases[] = {{10, false}, {11, true}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    auto f = open(100, 5);
    ASSERT_TRUE(f);
    std::string first(90, 'a'), second(c.second, 'b');
    write(*f, first);
    write(*f, second);
    if (c.rotates) {
      EXPECT_EQ(read("agent.log.1"), first);
      EXPECT_EQ(read("agent.log"), second);
    } else {
      EXPECT_EQ(files(), (std::set<std::string>{"agent.log"}));
      EXPECT_EQ(read("agent.log"), first + second);
    }
  }
}

TEST_F(RotateTest, KeepsExactlyKeepNumberedFiles) {
  constexpr int kKeep = 3;
  // With a 1-byte limit any write to a non-empty file rotates, so five writes cause four
  // rotations.
  auto f = open(1, kKeep);  // every write to a non-empty file rotates
  ASSERT_TRUE(f);
  // Each rotation shifts .1 to .2 and so on; with keep 3 the file that would become .4 is removed.
  for (int i = 0; i <= kKeep + 1; i++) write(*f, "r" + std::to_string(i) + "\n");  // keep+1 rotations
  EXPECT_EQ(files(), (std::set<std::string>{"agent.log", "agent.log.1", "agent.log.2", "agent.log.3"}));
  EXPECT_EQ(read("agent.log"), "r4\n");
  EXPECT_EQ(read("agent.log.1"), "r3\n");
  EXPECT_EQ(read("agent.log.2"), "r2\n");
  EXPECT_EQ(read("agent.log.3"), "r1\n");  // r0, the oldest, is gone
}

TEST_F(RotateTest, ReopenAppendsAndCountsExistingSize) {
  {
    auto f = open(100, 5);
    ASSERT_TRUE(f);
    write(*f, std::string(60, 'a'));
    // Close is checked inside the scope so the reopen below starts from a flushed, closed file.
    ASSERT_FALSE(f->Close());
  }
  auto f = open(100, 5);
  ASSERT_TRUE(f);
  // The reopen counted the existing 60 bytes: 60 + 30 = 90 fits, and the next 11 bytes make 101
  // and rotate.
  write(*f, std::string(30, 'b'));
  EXPECT_EQ(files(), (std::set<std::string>{"agent.log"}));
  EXPECT_EQ(read("agent.log"), std::string(60, 'a') + std::string(30, 'b'));
  write(*f, std::string(11, 'c'));  // 90 + 11 > 100
  EXPECT_EQ(read("agent.log.1"), std::string(60, 'a') + std::string(30, 'b'));
  EXPECT_EQ(read("agent.log"), std::string(11, 'c'));
}

TEST_F(RotateTest, OpenFailures) {
  {
    std::ofstream(root_ / "file") << "x";
    auto r = OpenRotating((root_ / "file" / "logs").string(), 100, 5);
    ASSERT_FALSE(r.ok());
    // The error names the failing operation and path in its prefix, followed by the system's own
    // text.
    support::expectSysError(r.error().text(), "não criou a pasta de log: mkdir " + (root_ / "file").string() + ": ",
                            "not a directory");
  }
  {
    fs::create_directories(dir_ / "agent.log");
    auto r = OpenRotating(dir_.string(), 100, 5);
    ASSERT_FALSE(r.ok());
    // A folder where the live file should be makes the open fail with the path in the message.
    support::expectSysError(r.error().text(), "não abriu o log: open " + (dir_ / "agent.log").string() + ": ",
                            "is a directory");
  }
}

// The system failures underneath are the platform's own error nodes, so
// callers read the errno and the missing-file identity the same way as for
// every other file the agent touches.
TEST_F(RotateTest, SystemErrorsCarryTheirCode) {
  // A regular file where a folder is expected gives the not-a-directory case.
  std::ofstream(root_ / "file") << "x";
  struct Case {
    fs::path folder;
    int code;
    bool notExist;
  } cases[] = {
#ifdef _WIN32
      {root_ / "file" / "logs", 267, false},  // ERROR_DIRECTORY
      {dir_, 5, false},                       // ERROR_ACCESS_DENIED
#else
      {root_ / "file" / "logs", ENOTDIR, false},
      {dir_, EISDIR, false},
#endif
  };
  // A folder standing in for agent.log gives the is-a-directory case for the dir_ entry.
  fs::create_directories(dir_ / "agent.log");
  for (const auto& c : cases) {
    auto r = OpenRotating(c.folder.string(), 100, 5);
    ASSERT_FALSE(r.ok()) << c.folder;
    // The platform's error node must be found in the chain, carrying the raw system code.
    const auto* node = As<platform::SysErrorNode>(r.error());
    ASSERT_NE(node, nullptr) << r.error().text();
    EXPECT_EQ(node->code(), c.code) << r.error().text();
    EXPECT_EQ(Is(r.error(), ErrNotExist), c.notExist) << r.error().text();
  }

#ifndef _WIN32  // Windows cannot remove the folder of an open log
  fs::remove_all(dir_);
  auto f = open(100, 5);
  ASSERT_TRUE(f);
  // 90 bytes leave room for only 10 more, so the next 20-byte write must rotate and reopen.
  write(*f, std::string(90, 'a'));
  // The folder is gone, so the reopen after rotation fails with ENOENT and counts as a missing
  // path.
  fs::remove_all(dir_);
  auto w = f->Write(std::string(20, 'b'));  // the rotation cannot reopen
  const auto* node = As<platform::SysErrorNode>(w.err);
  ASSERT_NE(node, nullptr) << w.err.text();
  EXPECT_EQ(node->code(), ENOENT);
  EXPECT_TRUE(platform::IsPathMissing(w.err));
#endif
}

// After a failed reopen the file stays closed: small writes fail, a write
// that would pass the limit tries the rotation again and recovers.
TEST_F(RotateTest, FailedReopenAndRecovery) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot remove the folder of an open log";
#endif
  auto f = open(100, 5);
  ASSERT_TRUE(f);
  write(*f, std::string(90, 'a'));
  fs::remove_all(dir_);

  // 90 + 20 passes the limit: the rotation runs, the reopen fails, nothing is written and the file
  // stays closed.
  auto r = f->Write(std::string(20, 'b'));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.text(), "não abriu o log: open " + (dir_ / "agent.log").string() + ": no such file or directory");
  EXPECT_TRUE(Is(r.err, ErrNotExist));

  // 90 + 5 stays under the limit, so no rotation is tried and the write hits the closed file.
  r = f->Write(std::string(5, 'c'));  // 90 + 5 fits: no rotation, no file
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.text(), "não gravou o log: invalid argument");

  // With the folder back, a write that again passes the limit retries the rotation, which reopens
  // an empty file; the first 90 bytes went with the old folder.
  fs::create_directories(dir_);
  write(*f, std::string(20, 'd'));
  EXPECT_EQ(read("agent.log"), std::string(20, 'd'));
  write(*f, "e");
  EXPECT_EQ(read("agent.log"), std::string(20, 'd') + "e");
}

TEST_F(RotateTest, CloseTwiceAndWriteAfterClose) {
  auto f = open(100, 5);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Close());
  // A second Close reports an error instead of succeeding again.
  Error err = f->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "não fechou o log: invalid argument");
  // Writing after Close fails with nothing written.
  auto r = f->Write("x");
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.text(), "não gravou o log: invalid argument");
}

// Several threads, each with its own logger, writing into one small rotating
// file: every file holds only whole records, none lost or duplicated.
TEST_F(RotateTest, ConcurrentLoggingKeepsWholeLines) {
  constexpr int kThreads = 6, kRecords = 300, kKeep = 1000;
  // Keep 1000 is far above the rotations this load causes, so no file is removed and every record
  // can be found.
  auto f = open(8 * 1024, kKeep);
  ASSERT_TRUE(f);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      // Each thread builds its own logger over the same shared file, so whole records depend on
      // the file, not on one logger.
      Logger log = New(f, "info", true);
      for (int i = 0; i < kRecords; i++)
        log.Info("registro", {{"thread", t}, {"seq", i}, {"pad", std::string(100 + i % 50, 'p')}});
    });
  }
  for (auto& th : ts) th.join();
  ASSERT_FALSE(f->Close());

  std::regex re(R"~(^\{"time":"[^"]+","level":"INFO","msg":"registro","thread":(\d+),"seq":(\d+),"pad":"p+"\}$)~");
  std::set<std::pair<int, int>> seen;
  auto names = files();
  EXPECT_GT(names.size(), 10u);  // the limit was crossed many times
  for (const auto& name : names) {
    std::string content = read(name);
    ASSERT_FALSE(content.empty()) << name;
    ASSERT_EQ(content.back(), '\n') << name;
    // Ending in '\n' and staying within 8 KiB shows each file holds only whole records, never one
    // split across a rotation.
    EXPECT_LE(content.size(), 8u * 1024) << name;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, re)) << name << ": " << line;
      EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second);
    }
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kRecords});
}

}  // namespace
}  // namespace durev::logging
