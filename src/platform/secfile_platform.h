#pragma once

// File protection, owners and the file primitives behind atomic private
// writes. secfile keeps the steps and the messages; these functions do the
// system calls. posix/ maps folder kinds to modes, windows/ to protected DACLs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace durev::platform {

// An operating-system failure: "op path: reason". A missing entry wraps
// durev::ErrNotExist, an entry that is already there wraps ErrExist, so
// callers can tell them apart without reading the text.
class SysErrorNode final : public ErrorNode {
 public:
  SysErrorNode(std::string text, int64_t code, Error cause)
      : text_(std::move(text)), code_(code), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }
  // errno on POSIX, the Win32 error code on Windows.
  int64_t code() const { return code_; }

 private:
  std::string text_;
  int64_t code_;
  Error cause_;
};

extern const Error ErrExist;  // "file already exists"

// Builds a SysErrorNode from a native error code.
Error SysError(std::string_view op, std::string_view path, int64_t code);

// True when err (or what it wraps) is an access refusal by the system
// (EACCES/EPERM; ERROR_ACCESS_DENIED): something an administrator could do.
bool IsPermission(const Error& err);

// True when err says that the path or one of its parents does not exist
// (ENOENT/ENOTDIR; ERROR_FILE_NOT_FOUND/ERROR_PATH_NOT_FOUND).
bool IsPathMissing(const Error& err);

// What a protected folder holds; each kind has its own protection.
enum class DirKind {
  kPrivate,  // the data folder: the service and administrators only
  kConfig,   // configuration: administrators write, everyone reads
  kAdmin,    // update staging: administrators only
};

// Creates the folder and missing parents with the kind's creation mode. A
// folder that is already there (also through a link) is not an error. The
// error is the system's, without context.
Error MakeDirAll(const std::string& path, DirKind kind);

// Applies the kind's protection to an existing folder, again on every call.
// serviceSid is the agent service's account, granted access where the kind
// calls for it (Windows; Linux runs the service as root). The error already
// carries its context ("não restringiu %s: %w", ...).
Error ProtectDir(const std::string& path, DirKind kind, const std::string& serviceSid);

// Reads the entry without following links: true only for a plain folder
// (not a link, junction, mount point or file).
Result<bool> IsPlainDir(const std::string& path);

// Who owns a file or folder, and how that owner counts for the agent.
struct Owner {
  std::string id;              // uid on Linux, SID text on Windows
  bool systemOrAdmin = false;  // root; LocalSystem or BUILTIN\Administrators
  bool currentUser = false;    // the user this process runs as
};
// The owner of path (links followed). A missing path gives an error for
// which IsPathMissing is true.
Result<Owner> FileOwner(const std::string& path);

// A file this process created exclusively; closed on destruction.
class NewFile {
 public:
  // Fails with an error wrapping ErrExist when the name is taken.
  static Result<NewFile> Create(const std::string& path);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Owner read/write only (0600); on Windows the read-only attribute is
  // cleared and the folder's inherited descriptor does the rest.
  Error RestrictToOwner();
  // The given POSIX mode; on Windows the same as RestrictToOwner, since the
  // folder's inherited descriptor decides who reads the file.
  Error SetMode(uint32_t mode);
  Error Write(std::string_view data);
  Error Sync();
  // Locks the file for as long as it stays open, without waiting (see
  // LockOpenFile in file_lock.h); false when that is not possible.
  bool Lock();
  // Closes the handle; a second call does nothing.
  Error Close();
  const std::string& path() const { return path_; }

 private:
  NewFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_;
};

// Moves from onto to, replacing an existing file.
Error RenameReplace(const std::string& from, const std::string& to);
// Flushes a folder's entries to disk so that a rename in it survives a
// power loss. Where the system has no such thing, does nothing.
Error SyncDir(const std::string& path);
// Removes a file; a missing file is an error wrapping ErrNotExist.
Error RemoveFile(const std::string& path);
// The whole file; a missing file is an error wrapping ErrNotExist.
Result<std::string> ReadFile(const std::string& path);

}  // namespace durev::platform
