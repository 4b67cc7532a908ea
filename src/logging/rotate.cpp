#include "logging/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "paths/paths.h"
#include "platform/secfile_platform.h"

namespace durev::logging {
namespace {

// Using a closed file, as after a failed reopen.
const Error ErrInvalid = Error::New("invalid argument");

Error mkdirAll(std::string path, mode_t mode) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::SysError("mkdir", path, ENOTDIR);
  }
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return platform::SysError("mkdir", path, e);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<RotatingFile>> OpenRotating(std::string_view folder, int64_t maxBytes, int keep) {
  if (Error err = mkdirAll(std::string(folder), 0750)) return Wrap("não criou a pasta de log: %w", err);
  std::string path = paths::join(paths::kNative, folder, "agent.log");
  std::shared_ptr<RotatingFile> rf(new RotatingFile(std::move(path), maxBytes, keep));
  if (Error err = rf->open()) return err;
  return rf;
}

RotatingFile::~RotatingFile() {
  if (f_ >= 0) ::close(f_);
}

Error RotatingFile::open() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    int e = errno;
    return Wrap("não abriu o log: %w", platform::SysError("open", path_, e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Wrap("não abriu o log: %w", platform::SysError("stat", path_, e));
  }
  f_ = fd;
  size_ = static_cast<int64_t>(st.st_size);
  return {};
}

Error RotatingFile::rotate() {
  if (f_ >= 0) ::close(f_);
  f_ = -1;
  for (int n = keep_ - 1; n >= 1; n--) {
    std::string from = path_ + "." + std::to_string(n);
    std::string to = path_ + "." + std::to_string(n + 1);
    // Missing older files are normal; rename replaces the oldest.
    (void)std::rename(from.c_str(), to.c_str());
  }
  (void)std::rename(path_.c_str(), (path_ + ".1").c_str());
  return open();
}

WriteResult RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > maxBytes_) {
    if (Error err = rotate()) return {0, err};
  }
  if (f_ < 0) return {0, Wrap("não gravou o log: %w", ErrInvalid)};
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    ssize_t n = ::write(f_, data.data() + done, data.size() - done);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      err = Wrap("não gravou o log: %w", platform::SysError("write", path_, e));
      break;
    }
    if (n == 0) {
      err = Wrap("não gravou o log: %w", platform::SysError("write", path_, EIO));
      break;
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return {done, err};
}

Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (f_ < 0) return Wrap("não fechou o log: %w", ErrInvalid);
  int fd = f_;
  f_ = -1;
  if (::close(fd) != 0) {
    int e = errno;
    return Wrap("não fechou o log: %w", platform::SysError("close", path_, e));
  }
  return {};
}

}  // namespace durev::logging
