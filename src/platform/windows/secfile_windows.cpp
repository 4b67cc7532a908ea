#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/secfile_platform.h"
#include "platform/windows/handle_internal.h"
#include "platform/windows/secfile_api_internal.h"
#include "platform/windows/text_internal.h"

namespace durev::platform {
namespace {

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    std::wstring w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    text = narrow(w);
  }
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

struct LocalDeleter {
  void operator()(void* p) const {
    if (p) ::LocalFree(p);
  }
};
using LocalPtr = std::unique_ptr<void, LocalDeleter>;

// Who may do what in each kind of folder. Inheritable entries only, and a
// protected DACL so that nothing comes in from the parent folder.
std::string sddlFor(DirKind kind, const std::string& serviceSid) {
  switch (kind) {
    case DirKind::kPrivate: return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + serviceSid + ")";
    case DirKind::kConfig:
      return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)(A;OICI;FRFX;;;" + serviceSid + ")";
    case DirKind::kAdmin: return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  }
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

Error setDACL(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!secfileApi().convertStringSecurityDescriptor(widen(sddl).c_str(), SDDL_REVISION_1, &raw, nullptr))
    return Wrap("permissões da pasta: %w",
                SysError("ConvertStringSecurityDescriptorToSecurityDescriptor", sddl, ::GetLastError()));
  LocalPtr sd(raw);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted))
    return Wrap("permissões da pasta: %w", SysError("GetSecurityDescriptorDacl", sddl, ::GetLastError()));
  if (!present || !dacl) return Wrap("permissões da pasta: %w", Error::New("descritor sem DACL: " + sddl));
  std::wstring wpath = widen(path);
  DWORD rc = secfileApi().setNamedSecurityInfo(wpath.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Wrap("não restringiu " + path + ": %w", SysError("SetNamedSecurityInfo", path, rc));
  return {};
}

// The user of this process's token; false when the token cannot be read.
bool isCurrentUser(PSID sid) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
  if (!::GetTokenInformation(raw, TokenUser, buf.get(), size, &size)) return false;
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.get());
  return ::EqualSid(user->User.Sid, sid) != FALSE;
}

// What a folder gets at its creation, before the descriptor of its kind: the
// strictest of the three, so that it never holds what its parent would hand
// down (in ProgramData, ordinary users may add files to new folders).
constexpr const char* kBornSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Error createProtected(const std::wstring& w) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!secfileApi().convertStringSecurityDescriptor(widen(kBornSDDL).c_str(), SDDL_REVISION_1, &raw, nullptr))
    return SysError("ConvertStringSecurityDescriptorToSecurityDescriptor", kBornSDDL, ::GetLastError());
  LocalPtr sd(raw);
  SECURITY_ATTRIBUTES sa{sizeof sa, raw, FALSE};
  if (!secfileApi().createDirectory(w.c_str(), &sa)) return SysError("mkdir", narrow(w), ::GetLastError());
  return {};
}

// Folders on the way are ordinary ones; the last one is born protected.
Error makeDirAll(const std::string& path, bool last) {
  std::wstring w = widen(path);
  DWORD attr = secfileApi().getFileAttributes(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return SysError("mkdir", path, ERROR_DIRECTORY);
  }
  // Parent first; stop at a drive root or a share.
  size_t end = path.size();
  while (end > 0 && (path[end - 1] == '\\' || path[end - 1] == '/')) end--;
  size_t sep = path.find_last_of("\\/", end == 0 ? 0 : end - 1);
  if (sep != std::string::npos && sep > 0) {
    std::string parent = path.substr(0, sep);
    bool driveRoot = parent.size() == 2 && parent[1] == ':';
    if (!driveRoot) {
      if (auto err = makeDirAll(parent, false)) return err;
    }
  }
  Error err;
  if (last) {
    err = createProtected(w);
  } else if (!secfileApi().createDirectory(w.c_str(), nullptr)) {
    err = SysError("mkdir", path, ::GetLastError());
  }
  if (err) {
    // Someone else may have made it meanwhile; a folder is all we wanted.
    DWORD now = secfileApi().getFileAttributes(w.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return err;
  }
  return {};
}

}  // namespace

SecfileApi& secfileApi() {
  static SecfileApi api;
  return api;
}

const Error ErrExist = Error::New("file already exists");

Error SysError(std::string_view op, std::string_view path, int64_t code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(systemMessage(static_cast<DWORD>(code)));
  Error cause;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) cause = ErrNotExist;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) cause = ErrExist;
  return MakeError<SysErrorNode>(std::move(text), code, std::move(cause));
}

bool IsPathMissing(const Error& err) {
  const auto* node = As<SysErrorNode>(err);
  return node && (node->code() == ERROR_FILE_NOT_FOUND || node->code() == ERROR_PATH_NOT_FOUND);
}

// Every kind is born with the administrators-only descriptor; the kind's own
// is applied next.
Error MakeDirAll(const std::string& path, DirKind /*kind*/) { return makeDirAll(path, true); }

Error ProtectDir(const std::string& path, DirKind kind, const std::string& serviceSid) {
  return setDACL(path, sddlFor(kind, serviceSid));
}

Result<bool> IsPlainDir(const std::string& path) {
  // Attributes of the entry itself: junctions, symbolic links and mount
  // points all carry the reparse-point bit.
  DWORD attr = secfileApi().getFileAttributes(widen(path).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return SysError("GetFileAttributes", path, ::GetLastError());
  return (attr & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

Result<Owner> FileOwner(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = secfileApi().getNamedSecurityInfo(widen(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                               nullptr, nullptr, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return SysError("GetNamedSecurityInfo", path, rc);
  LocalPtr sd(raw);
  Owner o;
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(owner, &text)) {
    o.id = narrow(text);
    ::LocalFree(text);
  }
  o.systemOrAdmin = ::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  o.currentUser = isCurrentUser(owner);
  return o;
}

Result<NewFile> NewFile::Create(const std::string& path) {
  HANDLE h =
      secfileApi().createFile(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, ::GetLastError());
  return NewFile(path, reinterpret_cast<intptr_t>(h));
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

Error NewFile::SetMode(uint32_t /*mode*/) { return RestrictToOwner(); }

bool IsPermission(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    if (auto* p = dynamic_cast<const SysErrorNode*>(e->node()); p && p->code() == ERROR_ACCESS_DENIED) return true;
  }
  return false;
}

Error NewFile::RestrictToOwner() {
  // Only the read-only attribute maps to a mode here; access comes from the
  // folder's inherited descriptor.
  std::wstring w = widen(path_);
  DWORD attr = ::GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return SysError("chmod", path_, ::GetLastError());
  if ((attr & FILE_ATTRIBUTE_READONLY) && !::SetFileAttributesW(w.c_str(), attr & ~FILE_ATTRIBUTE_READONLY))
    return SysError("chmod", path_, ::GetLastError());
  return {};
}

Error NewFile::Write(std::string_view data) {
  auto h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return SysError("write", path_, ::GetLastError());
    data.remove_prefix(written);
  }
  return {};
}

Error NewFile::Sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return SysError("sync", path_, ::GetLastError());
  return {};
}

Error NewFile::Close() {
  if (handle_ == -1) return {};
  auto h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) return SysError("close", path_, ::GetLastError());
  return {};
}

namespace {

// POSIX semantics (Windows 10 1607 and later): the new file takes the name
// even while readers hold the old one open, as a rename does on Linux.
// mingw declares FileRenameInfoEx only for a later API level than ours.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

DWORD posixReplace(const std::wstring& from, const std::wstring& to) {
  // The temporary name itself, not what a link put there would point to
  // (MoveFileEx and rename(2) move the link); written through, as
  // MOVEFILE_WRITE_THROUGH asks the other way.
  Handle h(secfileApi().createFile(
      from.c_str(), DELETE | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_WRITE_THROUGH, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    h.release();
    return ::GetLastError();
  }
  const DWORD nameBytes = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = nameBytes;
  std::memcpy(info->FileName, to.data(), nameBytes);
  if (!secfileApi().setFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())))
    return ::GetLastError();
  (void)::FlushFileBuffers(h.get());  // the data itself was synced before the rename
  return ERROR_SUCCESS;
}

}  // namespace

Error RenameReplace(const std::string& from, const std::string& to) {
  const std::wstring wideFrom = widen(from);
  const std::wstring wideTo = widen(to);
  DWORD code = posixReplace(wideFrom, wideTo);
  if (code == ERROR_SUCCESS) return {};
  // Older systems: while a reader has the old file open the replace is
  // refused; readers hold it only for a moment, so try again for a while
  // rather than lose the write.
  for (int attempt = 0; attempt < 60; attempt++) {
    if (secfileApi().moveFileEx(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    const DWORD attrs = secfileApi().getFileAttributes(wideTo.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) break;  // never replaceable
    ::Sleep(attempt < 10 ? 1 : 10);
  }
  return SysError("rename " + from, to, code);
}

// MOVEFILE_WRITE_THROUGH already waited for the rename to reach the disk.
Error SyncDir(const std::string& /*path*/) { return {}; }

Error RemoveFile(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) return SysError("remove", path, ::GetLastError());
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    h.release();
    return SysError("open", path, e);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return SysError("read", path, ::GetLastError());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace durev::platform
