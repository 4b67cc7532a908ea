/*
 * Takes exclusive flock locks held through an owned descriptor, and clears temporaries left by
 * writers that died. The lock lives exactly as long as the descriptor, so release, destruction and
 * move assignment drop it by closing. LockOpenFile is the shared primitive: NewFile::Lock uses it
 * on a writer's file, and RemoveStaleTemporaries uses it to tell a live writer's file from an
 * abandoned one.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/file_lock.h"
#include "platform/secfile_platform.h"

namespace durev::platform {

const Error ErrLockBusy = Error::New("trava ocupada por outro processo");

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds maxWait) {
  // The lock file is created when absent (0600 before the umask); a symbolic link in its place
  // makes open fail instead of locking the link's target.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("open", path, errno);
  // Owned from here on, so every return below closes the descriptor.
  FileLock lock(fd);
  const auto until = std::chrono::steady_clock::now() + maxWait;
  // Polled rather than a blocking flock: the wait stays bounded without a
  // signal to interrupt it.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return SysError("flock", path, errno);
    const auto now = std::chrono::steady_clock::now();
    // Wrapped as ErrLockBusy so callers can tell contention from a system failure.
    if (now >= until) return WrapAs("flock " + path + ": " + ErrLockBusy.text(), ErrLockBusy);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    // Pauses run 2, 4, 8, 16, 32, then 50 ms each; a maxWait of zero gives a single attempt and
    // then the busy error.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));  // drops the lock with the descriptor
  handle_ = -1;
}

bool LockOpenFile(intptr_t handle) {
  int rc;
  do {
    rc = ::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool NewFile::Lock() { return handle_ >= 0 && LockOpenFile(handle_); }

void RemoveStaleTemporaries(const std::string& folder, std::string_view prefix) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    // Only the prefix followed by one or more digits qualifies: with prefix "t.", "t.42" is
    // checked but "t." and "t.4a" are skipped.
    if (name.substr(prefix.size()).find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string path = base + std::string(name);
    // O_NONBLOCK keeps open from hanging on a FIFO, which then fails the S_ISREG test.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A live writer holds its file locked; only a dead one's is taken.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && LockOpenFile(fd)) ::unlink(path.c_str());
    ::close(fd);
  }
  ::closedir(d);
}

Result<uint32_t> FileMode(const std::string& path, uint32_t /*fallback*/) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  // Permission bits plus setuid, setgid and sticky; the fallback goes unused.
  return static_cast<uint32_t>(st.st_mode & 07777);
}

}  // namespace durev::platform
