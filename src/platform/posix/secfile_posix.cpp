/*
 * Carries out the POSIX side of protected folders and atomic private files. SysError turns an
 * errno into an error node whose cause marks missing and existing entries, and IsPermission and
 * IsPathMissing read the code back. Folder kinds become plain modes; NewFile owns an exclusively
 * created descriptor for the write, sync, rename and folder-sync steps that secfile orders.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/secfile_platform.h"

namespace durev::platform {
namespace {

// The Linux service runs as root, so root owns every protected folder and
// plain modes stand in for access lists.
mode_t modeOf(DirKind kind) {
  // Private and admin folders are owner-only; config folders add read and search for everyone.
  switch (kind) {
    case DirKind::kPrivate: return 0700;
    case DirKind::kConfig: return 0755;
    case DirKind::kAdmin: return 0700;
  }
  return 0700;
}

// "/a/b/" gives "/a", "/a" gives "/", "a//b" gives "a" and "a" gives ".".
std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') slash--;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The same walk as a recursive mkdir -p, tolerant of a racing creator.
Error makeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentOf(path);
  // The walk stops at "." or "/", which are never created; each missing parent gets the same mode,
  // narrowed by the umask.
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = makeDirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile; a folder is all we wanted.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, e);
  }
  return {};
}

}  // namespace

const Error ErrExist = Error::New("file already exists");

Error SysError(std::string_view op, std::string_view path, int64_t code) {
  std::string reason = std::strerror(static_cast<int>(code));
  // Only the first letter is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(reason);
  Error cause;
  // These causes let callers test ErrNotExist or ErrExist without reading the message.
  if (code == ENOENT) cause = ErrNotExist;
  if (code == EEXIST) cause = ErrExist;
  return MakeError<SysErrorNode>(std::move(text), code, std::move(cause));
}

bool IsPermission(const Error& err) {
  // Walks the whole cause chain, so a permission failure wrapped in context still counts.
  for (const Error* e = &err; e && *e; e = e->cause()) {
    if (auto* p = dynamic_cast<const SysErrorNode*>(e->node()); p && (p->code() == EACCES || p->code() == EPERM))
      return true;
  }
  return false;
}

bool IsPathMissing(const Error& err) {
  // Only the code of the SysErrorNode that As finds is read; ENOTDIR counts because a file stands
  // where a parent folder should be.
  const auto* node = As<SysErrorNode>(err);
  return node && (node->code() == ENOENT || node->code() == ENOTDIR);
}

Error MakeDirAll(const std::string& path, DirKind kind) { return makeDirAll(path, modeOf(kind)); }

Error ProtectDir(const std::string& path, DirKind kind, const std::string& /*serviceSid*/) {
  // The mode is set again on every call, so a folder whose mode was changed gets the kind's mode
  // back.
  if (::chmod(path.c_str(), modeOf(kind)) != 0)
    return Wrap("não restringiu " + path + ": %w", SysError("chmod", path, errno));
  return {};
}

Result<bool> IsPlainDir(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder gives false.
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
  return S_ISDIR(st.st_mode);
}

Result<Owner> FileOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  Owner o;
  o.id = std::to_string(st.st_uid);
  // Only uid 0 counts as system; currentUser compares with the effective uid.
  o.systemOrAdmin = st.st_uid == 0;
  o.currentUser = st.st_uid == ::geteuid();
  return o;
}

Result<NewFile> NewFile::Create(const std::string& path) {
  // O_EXCL makes a taken name fail with EEXIST, which SysError wraps as ErrExist; O_NOFOLLOW
  // refuses a link planted at the name.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("open", path, errno);
  return NewFile(path, fd);
}

NewFile::NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

NewFile::~NewFile() { (void)Close(); }

Error NewFile::RestrictToOwner() { return SetMode(0600); }

Error NewFile::SetMode(uint32_t mode) {
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode)) != 0) return SysError("chmod", path_, errno);
  return {};
}

Error NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error NewFile::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return SysError("sync", path_, errno);
  return {};
}

Error NewFile::Close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  // The descriptor is gone whatever close says; retrying could close a
  // descriptor another thread just received.
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", path_, errno);
  return {};
}

Error RenameReplace(const std::string& from, const std::string& to) {
  // rename swaps the target in one step, so readers see either the old file or the new one.
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename " + from, to, errno);
  return {};
}

Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  Error err;
  // Some file systems cannot sync a folder and say so; that is not a failure
  // of the write that came before.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) err = SysError("sync", path, errno);
  ::close(fd);
  return err;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size only sizes the buffer; reading continues to end of file, so a file that grows
  // meanwhile is read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace durev::platform
