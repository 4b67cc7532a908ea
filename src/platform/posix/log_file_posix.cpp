/*
 * Opens log files for appending, writes whole buffers to them or to standard error, and creates
 * folder trees. Both write loops retry EINTR and report how many bytes went out, with the error
 * filled in when they stop early.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log_file.h"
#include "platform/secfile_platform.h"

namespace durev::platform {

Result<AppendFile> AppendFile::Open(const std::string& path) {
  // O_APPEND puts every write at the current end even when another process writes too.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return SysError("stat", path, e);
  }
  // The size at opening seeds the object, so appended bytes can be counted from there.
  return AppendFile(path, fd, static_cast<int64_t>(st.st_size));
}

size_t AppendFile::write(std::string_view data, Error& err) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      err = SysError("write", path_, e);
      break;
    }
    // A zero-byte write is reported as EIO instead of looping without progress.
    if (n == 0) {
      err = SysError("write", path_, EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error AppendFile::close() {
  if (handle_ == -1) return {};
  int fd = static_cast<int>(handle_);
  // Cleared before closing, so a second call returns no error.
  handle_ = -1;
  if (::close(fd) != 0) return SysError("close", path_, errno);
  return {};
}

size_t WriteStandardError(std::string_view data, Error& err) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(STDERR_FILENO, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::New(std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error MakeDirs(const std::string& dir, uint32_t mode) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, e);
  }
  return {};
}

}  // namespace durev::platform
