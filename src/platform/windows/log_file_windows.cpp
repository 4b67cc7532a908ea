/*
 * Append-only log files and standard-error output over Win32 handles. Open asks for append access
 * alone, so writes through any handle land at the file's end, and it reports the size found at
 * open. write and WriteStandardError share one loop that pushes the whole buffer in chunks, stops
 * at the first failure and returns how many bytes went out.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/log_file.h"
#include "platform/secfile_platform.h"
#include "platform/windows/text_internal.h"

namespace durev::platform {
namespace {

size_t writeAll(HANDLE h, std::string_view data, Error& err, const std::string& what) {
  size_t done = 0;
  while (done < data.size()) {
    size_t left = data.size() - done;
    // WriteFile takes a DWORD count, so at most 1 GiB goes per call: a 3 GiB buffer needs three
    // calls.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
      err = SysError("write", what, ::GetLastError());
      break;
    }
    // A call that succeeds yet writes nothing would loop forever, so it is reported as a write
    // fault.
    if (n == 0) {
      err = SysError("write", what, ERROR_WRITE_FAULT);
      break;
    }
    done += n;
  }
  return done;
}

}  // namespace

Result<AppendFile> AppendFile::Open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
  HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, ::GetLastError());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    return SysError("stat", path, e);
  }
  return AppendFile(path, reinterpret_cast<intptr_t>(h), static_cast<int64_t>(size.QuadPart));
}

size_t AppendFile::write(std::string_view data, Error& err) {
  return writeAll(reinterpret_cast<HANDLE>(handle_), data, err, path_);
}

Error AppendFile::close() {
  if (handle_ == -1) return {};
  auto h = reinterpret_cast<HANDLE>(handle_);
  // The handle is forgotten before closing, so a second close returns no error and closes nothing
  // twice.
  handle_ = -1;
  if (!::CloseHandle(h)) return SysError("close", path_, ::GetLastError());
  return {};
}

size_t WriteStandardError(std::string_view data, Error& err) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  // Reporting every byte as written keeps callers from treating an absent stderr as a failure.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return data.size();  // no console: nowhere to write
  return writeAll(h, data, err, "stderr");
}

// Windows folders have no modes: the protection comes from the descriptor
// the folder inherits.
Error MakeDirs(const std::string& path, uint32_t /*mode*/) { return MakeDirAll(path, DirKind::kPrivate); }

}  // namespace durev::platform
