#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <random>

#include "base/crypto.h"
#include "config/config.h"
#include "config/wrap_text.h"
#include "platform/secfile_platform.h"

namespace durev::config {
namespace {

// strerror in the lower-case form the rest of the messages use.
std::string errText(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

#ifdef _WIN32
constexpr const char* kSeps = "\\/";
#else
constexpr const char* kSeps = "/";
#endif

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of(kSeps);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of(kSeps);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

#ifndef _WIN32
// Closes the descriptor and removes the temporary file on every way out,
// unless released after a successful rename.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    closeFd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Returns errno of a failed close, 0 otherwise.
  int closeFd() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void renamed() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

#endif

uint32_t randomNumber() {
  auto b = RandomBytes(4);
  uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

PathError::PathError(std::string op, std::string path, int errnum)
    : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}

std::string PathError::text() const { return op_ + " " + path_ + ": " + errText(errnum_); }

const Error* PathError::cause() const { return errnum_ == ENOENT ? &ErrNotExist : nullptr; }

Error pathError(std::string op, std::string path, int errnum) {
  return make_error<PathError>(std::move(op), std::move(path), errnum);
}

bool IsPermission(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    if (auto* p = dynamic_cast<const PathError*>(e->node())) {
      if (p->errnum() == EACCES || p->errnum() == EPERM) return true;
    }
    if (auto* p = dynamic_cast<const platform::SysErrorNode*>(e->node())) {
#ifdef _WIN32
      if (p->code() == 5 /* ERROR_ACCESS_DENIED */) return true;
#else
      if (p->code() == EACCES || p->code() == EPERM) return true;
#endif
    }
  }
  return false;
}

#ifdef _WIN32

Result<std::string> ReadFile(const std::string& path) { return platform::ReadFile(path); }

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t /*mode*/) {
  // Windows has no modes: the file inherits the folder's protection, and the
  // only thing a mode could say (read-only) never applies to these files.
  const std::string prefix = dirOf(path) + "\\." + baseOf(path) + ".tmp-";
  Result<platform::NewFile> created = Error::New("não criado");
  for (int attempt = 0; attempt < 100; attempt++) {
    created = platform::NewFile::Create(prefix + std::to_string(randomNumber()));
    if (created.ok() || !is(created.error(), platform::ErrExist)) break;
  }
  if (!created.ok()) return wrap("não criou o arquivo temporário: %w", created.error());
  platform::NewFile f = std::move(*created);
  const std::string tmp = f.path();
  struct Remove {
    const std::string& tmp;
    bool keep = false;
    ~Remove() {
      if (!keep) (void)platform::RemoveFile(tmp);
    }
  } cleanup{tmp};
  if (auto e = f.RestrictToOwner()) {
    (void)f.Close();
    return wrapArg("não ajustou a permissão de %s: %w", tmp, e);
  }
  Error e = f.Write(data);
  if (!e) e = f.Sync();
  Error c = f.Close();
  if (!e) e = c;
  if (e) return wrapArg("não gravou %s: %w", tmp, e);
  if (auto r = platform::RenameReplace(tmp, path)) return wrapArg("não trocou %s: %w", path, r);
  cleanup.keep = true;
  (void)platform::SyncDir(dirOf(path));
  return {};
}

#else

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(path);
  const std::string prefix = dir + "/." + baseOf(path) + ".tmp-";
  int fd = -1;
  std::string tmp;
  for (int attempt = 0; attempt < 100; attempt++) {
    tmp = prefix + std::to_string(randomNumber());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    return wrap("não criou o arquivo temporário: %w", pathError("createtemp", prefix + "*", errno));
  }
  TempFile f(fd, tmp);

  if (::fchmod(f.fd(), mode) != 0) {
    return wrapArg("não ajustou a permissão de %s: %w", tmp, pathError("chmod", tmp, errno));
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(f.fd(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wrapArg("não gravou %s: %w", tmp, pathError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(f.fd()) != 0) {
    return wrapArg("não gravou %s: %w", tmp, pathError("sync", tmp, errno));
  }
  if (int e = f.closeFd(); e != 0) {
    return wrapArg("não gravou %s: %w", tmp, pathError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return wrapArg("não trocou %s: %w", path, pathError("rename", tmp + " " + path, errno));
  }
  f.renamed();
  // The rename is only durable once the folder itself is on disk. The new
  // file is in place already, so a folder that cannot be flushed is no failure.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

#endif

}  // namespace durev::config
