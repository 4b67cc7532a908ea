#pragma once

// Advisory locks between processes of the agent, and the clean-up of
// temporary files that a killed write left behind. flock on POSIX,
// LockFileEx on Windows; a lock goes away with the process that held it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace durev::platform {

// The lock stayed with another process for the whole wait.
extern const Error ErrLockBusy;

// An exclusive lock on a lock file, held until destruction. The file is
// created (owner read/write) when missing and never removed: removing it
// could let two processes lock two different files of the same name.
class FileLock {
 public:
  // Takes the lock, waiting at most maxWait for another holder to let go.
  // A lock still held after that gives an error wrapping ErrLockBusy.
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds maxWait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void release();
  intptr_t handle_;
};

// Locks the open file for as long as it stays open, without waiting; true
// when locked. Temporary files are locked by their writer, so a clean-up
// can tell a live write from one whose process is gone.
bool LockOpenFile(intptr_t handle);

// Removes, in folder, every file named prefix followed by decimal digits
// that no live process holds locked (LockOpenFile): the temporary files of
// writes that were killed before their rename. Best effort: whatever cannot
// be removed stays.
void RemoveStaleTemporaries(const std::string& folder, std::string_view prefix);

// The permission bits of an existing file (POSIX mode & 07777). Windows has
// no such bits: there the result is the given fallback.
Result<uint32_t> FileMode(const std::string& path, uint32_t fallback);

}  // namespace durev::platform
