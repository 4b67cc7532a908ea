/*
 * Cross-process locks on whole files through LockFileEx, plus cleanup of leftover numbered
 * temporary files and a mode query that Windows can only answer with the caller's fallback.
 * Acquire opens or creates the file, then retries the non-blocking lock with a growing pause until
 * its deadline. The lock lasts as long as the handle, which FileLock owns and closes on release,
 * move-assignment or destruction. LockOpenFile and NewFile::Lock make the same single attempt on a
 * handle opened elsewhere.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <thread>

#include "platform/file_lock.h"
#include "platform/secfile_platform.h"
#include "platform/windows/text_internal.h"

namespace durev::platform {
namespace {

// The whole file, without waiting; false when someone else holds it.
bool lockWhole(HANDLE h, DWORD* err) {
  OVERLAPPED ov{};
  // Offset 0 with a length of MAXDWORD:MAXDWORD covers every byte the file could ever have, so two
  // holders always conflict whatever the file's size; FAIL_IMMEDIATELY turns a held lock into
  // ERROR_LOCK_VIOLATION instead of a wait.
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) return true;
  if (err) *err = ::GetLastError();
  return false;
}

}  // namespace

const Error ErrLockBusy = Error::New("trava ocupada por outro processo");

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds maxWait) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, ::GetLastError());
  // Wrapping the handle at once means every return below that does not hand back the lock closes
  // it through the destructor.
  FileLock lock(reinterpret_cast<intptr_t>(h));
  const auto until = std::chrono::steady_clock::now() + maxWait;
  // Pauses grow 2, 4, 8, 16, 32, then 50 ms, each cut to the time left: a 100 ms limit gives
  // attempts near 0, 2, 6, 14, 30, 62 and 100 ms.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    DWORD err = 0;
    if (lockWhole(h, &err)) return lock;
    // Only contention is retried; any other failure returns at once with the system's code.
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return SysError("LockFileEx", path, err);
    const auto now = std::chrono::steady_clock::now();
    // A zero maxWait makes exactly one attempt before this busy error, which is built from
    // ErrLockBusy.
    if (now >= until) return WrapAs("LockFileEx " + path + ": " + ErrLockBusy.text(), ErrLockBusy);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// -1 marks an empty FileLock, so the moved-from object closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Any lock this object held is dropped before it takes over the other's handle.
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with the handle
  handle_ = -1;
}

bool LockOpenFile(intptr_t handle) { return lockWhole(reinterpret_cast<HANDLE>(handle), nullptr); }

bool NewFile::Lock() { return handle_ != -1 && LockOpenFile(handle_); }

void RemoveStaleTemporaries(const std::string& folder, std::string_view prefix) {
  std::string base = folder;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileW(widen(base + std::string(prefix) + "*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const std::string name = narrow(fd.cFileName);
    // The wildcard also matches the bare prefix and any suffix, so the name is checked again:
    // longer than the prefix and all digits after it, as prefix123 is.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    // A live writer keeps its file open without delete sharing, so this
    // fails for it and succeeds only for a file nobody has open.
    ::DeleteFileW(widen(base + name).c_str());
  } while (::FindNextFileW(find, &fd));
  ::FindClose(find);
}

// Windows files carry no mode bits, so this only checks that the path exists and then returns
// fallback; a missing path gives the stat error.
Result<uint32_t> FileMode(const std::string& path, uint32_t fallback) {
  if (::GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return SysError("stat", path, ::GetLastError());
  }
  return fallback;
}

}  // namespace durev::platform
