#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/file_lock.h"
#include "support/temp_dir.h"
#include "platform/secfile_platform.h"

namespace durev::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExcludesOtherProcessesUntilReleased) {
  support::TempDir tmp("file-lock");
  const std::string& dir = tmp.path();
  const std::string path = dir + "/config.yaml.lock";
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // Held before the fork, so the child cannot win the race for it.
  auto held = FileLock::Acquire(path, 0ms);
  ASSERT_TRUE(held.ok()) << held.error().text();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Keep only the two pipe ends: the inherited lock descriptor would keep the
    // lock alive after the parent lets go, and an open write end would keep a
    // read below waiting forever if the parent failed early.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != toChild[0] && fd != toParent[1]) ::close(fd);
    }
    char c = 0;
    // First attempt while the parent holds it, then again after it let go.
    auto busy = FileLock::Acquire(path, 30ms);
    c = !busy.ok() && Is(busy.error(), ErrLockBusy) ? 'b' : 'x';
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);
    auto mine = FileLock::Acquire(path, 5000ms);
    c = mine.ok() ? 'g' : 'x';
    (void)!::write(toParent[1], &c, 1);
    ::_exit(0);
  }
  {
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);
    EXPECT_EQ(c, 'b');
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    held = Error::New("released");  // closes the descriptor, which lets the lock go
  }
  (void)!::write(toChild[1], "go", 1);
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  EXPECT_EQ(c, 'g');
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

TEST(FileMode, ReadsPermissionBits) {
  support::TempDir tmp("file-lock");
  const std::string& dir = tmp.path();
  const std::string path = dir + "/f";
  auto f = NewFile::Create(path);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(f->SetMode(0640));
  ASSERT_FALSE(f->Close());
  auto m = FileMode(path, 0644);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 0640u);
  EXPECT_FALSE(FileMode(dir + "/missing", 0644).ok());
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace durev::platform
