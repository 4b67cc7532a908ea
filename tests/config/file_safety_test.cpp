// Edits under the configuration's lock, file modes that never widen, and the
// clean-up of temporary files that killed writes left behind.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/file_lock.h"
#include "platform/secfile_platform.h"
#include "support/temp_dir.h"

namespace durev::config {
namespace {

using namespace std::chrono_literals;

// Temp folder whose names() returns every entry except "." and "..", sorted, so a test can compare
// the whole folder contents with one expected vector.
class Folder : public support::TempDir {
 public:
  Folder() : support::TempDir("config-safety") {}
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* d = opendir(path().c_str());
    if (!d) return out;
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Writes with truncation, then sets the exact mode with chmod, so the mode does not depend on the
// umask. ASSERT_EQ in a void helper returns from spit only, not from the calling test.
void spit(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Keeps the permission and special bits. A missing file reads as mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, NeverWidensAnExistingFile) {
  Folder dir;
  const std::string path = dir.path() + "/config.yaml";
  struct Case {
    mode_t before;
    mode_t asked;
    mode_t after;
  } cases[] = {{0600, 0644, 0600}, {0640, 0644, 0640}, {0644, 0644, 0644}, {0666, 0644, 0644}, {0644, 0600, 0600}};
  for (const auto& c : cases) {
    spit(path, "old", c.before);
    // WriteFileAtomic returns an Error that is false on success.
    ASSERT_FALSE(WriteFileAtomic(path, "new", c.asked));
    EXPECT_EQ(modeOf(path), c.after) << std::oct << c.before << " asked " << c.asked;
  }
  ::unlink(path.c_str());
  // With no earlier file to narrow against, the asked mode applies as it is.
  ASSERT_FALSE(WriteFileAtomic(path, "fresh", 0644));
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST(WriteFileAtomic, RemovesTemporariesThatKilledWritesLeft) {
  Folder dir;
  const std::string path = dir.path() + "/config.yaml";
  // What a write killed before its rename leaves: the proxy line readable.
  spit(dir.path() + "/.config.yaml.tmp-123456", "proxy: http://u:senha@p:3128\n", 0644);
  // A one-digit suffix is expected to be removed as well, while "tmp-12a" below is kept because of
  // its letter.
  spit(dir.path() + "/.config.yaml.tmp-9", "x", 0600);
  // Not of our pattern, or of another file: left alone.
  spit(dir.path() + "/.config.yaml.tmp-12a", "x", 0600);
  spit(dir.path() + "/.status.json.tmp-77", "x", 0600);
  spit(dir.path() + "/notes.txt", "x", 0600);
  // A write in progress in another process holds its temporary file locked.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string live = dir.path() + "/.config.yaml.tmp-555";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto f = platform::NewFile::Create(live);
    // 'y' is sent only when both the create and the lock succeed. _exit skips the exit handlers
    // and test teardown that the child inherited through fork.
    char c = f.ok() && f->Lock() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // Expected result: tmp-123456 and tmp-9 are removed, the locked tmp-555 stays, and the names
  // that don't match stay.
  ASSERT_FALSE(WriteFileAtomic(path, "new", 0644));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{".config.yaml.tmp-12a", ".config.yaml.tmp-555",
                                                   ".status.json.tmp-77", "config.yaml", "notes.txt"}));
  (void)!::write(release[1], "x", 1);
  // waitpid makes sure the child has exited, so its lock is gone before the next write.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Its writer gone, the next write takes it away too.
  ASSERT_FALSE(WriteFileAtomic(path, "newer", 0644));
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{".config.yaml.tmp-12a", ".status.json.tmp-77", "config.yaml", "notes.txt"}));
  // All four pipe ends are closed here, in both directions.
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// Sixteen threads each append a distinct host through Update. If two read-modify-write cycles
// overlapped, one append would overwrite another and the count would fall short of kEdits.
TEST(ConfigUpdate, ParallelEditsAllLand) {
  Folder dir;
  const std::string path = dir.path() + "/config.yaml";
  constexpr int kEdits = 16;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no locking.
  std::vector<Error> errs(kEdits);
  for (int i = 0; i < kEdits; i++) {
    threads.emplace_back([&, i] {
      errs[static_cast<size_t>(i)] = Update(path, [i](Config& cfg) {
        allowlist::HTTPRule r;
        r.Host = "h" + std::to_string(i) + ".local";
        cfg.Allow.HTTP.push_back(r);
        return Error();
      });
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->Allow.HTTP.size(), static_cast<size_t>(kEdits));
}

TEST(ConfigUpdate, BusyLockWaitsBoundedThenSaysSo) {
  Folder dir;
  const std::string path = dir.path() + "/config.yaml";
  ASSERT_FALSE(Save(path, Config{}));
  // Takes the config's lock directly with no wait, standing in for another process holding it.
  auto lock = platform::FileLock::Acquire(LockPath(path), 0ms);
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  // Held in an optional so that reset() can release the lock partway through the test.
  std::optional<platform::FileLock> held(std::move(*lock));
  bool changed = false;
  Error e = Update(
      path,
      [&](Config&) {
        changed = true;
        return Error();
      },
      50ms);
  // After waiting the 50ms bound, Update fails with ErrLockBusy and a fixed message prefix. The
  // change function is never called.
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, platform::ErrLockBusy));
  EXPECT_EQ(e.text().rfind("outro processo está alterando a config; tente de novo: ", 0), 0u) << e.text();
  EXPECT_FALSE(changed);

  // Once the holder lets go, the edit goes through; a refusal by the change
  // comes back as it is and writes nothing.
  held.reset();
  EXPECT_FALSE(Update(path, [](Config& cfg) {
    cfg.LogLevel = "debug";
    return Error();
  }));
  EXPECT_EQ(Load(path)->LogLevel, "debug");
  // The Error returned by the change function comes back unchanged, and the file keeps its earlier
  // LogLevel.
  Error refused = Update(path, [](Config& cfg) {
    cfg.LogLevel = "info";
    return Error::New("recusado");
  });
  EXPECT_EQ(refused.text(), "recusado");
  EXPECT_EQ(Load(path)->LogLevel, "debug");
}

}  // namespace
}  // namespace durev::config
