// File locks within one process, which both systems order like locks of two
// processes (flock per open file, LockFileEx per handle), so this runs on
// Windows too; the test across processes needs fork.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/file_lock.h"
#include "platform/secfile_platform.h"
#include "support/temp_dir.h"

namespace durev::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, SecondHolderWaitsForTheFirst) {
  support::TempDir tmp("file-lock");
  const std::string path = tmp.file("config.yaml.lock");
  auto first = FileLock::Acquire(path, 0ms);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto busy = FileLock::Acquire(path, 20ms);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(Is(busy.error(), ErrLockBusy)) << busy.error().text();
  first = Error::New("released");  // closes the file, which lets the lock go
  auto second = FileLock::Acquire(path, 0ms);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // The lock file stays: removing it could let two processes lock two files.
  EXPECT_TRUE(FileMode(path, 0).ok());
}

TEST(FileLock, MissingFolderIsAnError) {
  support::TempDir tmp("file-lock");
  auto l = FileLock::Acquire(tmp.file("no-such-folder/x.lock"), 10ms);
  ASSERT_FALSE(l.ok());
  EXPECT_FALSE(Is(l.error(), ErrLockBusy));
  EXPECT_TRUE(IsPathMissing(l.error())) << l.error().text();
}

// A write's temporary file is locked while open, and the clean-up of
// leftovers takes only files nobody holds.
TEST(FileLock, CleanUpSkipsLockedTemporaryFiles) {
  support::TempDir tmp("file-lock");
  auto live = NewFile::Create(tmp.file(".agent.json.tmp-7"));
  ASSERT_TRUE(live.ok()) << live.error().text();
  ASSERT_TRUE(live->Lock());
  {
    auto dead = NewFile::Create(tmp.file(".agent.json.tmp-8"));
    ASSERT_TRUE(dead.ok()) << dead.error().text();
  }
  RemoveStaleTemporaries(tmp.path(), ".agent.json.tmp-");
  // Existence only: the live file is locked against reading as well.
  EXPECT_TRUE(FileMode(tmp.file(".agent.json.tmp-7"), 0).ok());
  EXPECT_FALSE(FileMode(tmp.file(".agent.json.tmp-8"), 0).ok());
}

}  // namespace
}  // namespace durev::platform
