#pragma once

// The files behind the agent's log: its append-only file, its folder and
// the process's standard error.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace durev::platform {

// A file opened for appending, created when missing (owner read/write,
// group read where the system has modes). Others may read, rename and
// delete it while it stays open, so a rotation never waits for a reader.
class AppendFile {
 public:
  // Errors are SysError values ("open <path>: ...").
  static Result<AppendFile> Open(const std::string& path);

  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  bool isOpen() const { return handle_ != -1; }
  // The file's size when it was opened.
  int64_t sizeAtOpen() const { return sizeAtOpen_; }
  // Writes all of data at the end of the file; returns how much reached it,
  // with err set when a failure stopped it.
  size_t write(std::string_view data, Error& err);
  Error close();

 private:
  AppendFile(std::string path, intptr_t handle, int64_t size)
      : path_(std::move(path)), handle_(handle), sizeAtOpen_(size) {}
  std::string path_;
  intptr_t handle_ = -1;
  int64_t sizeAtOpen_ = 0;
};

// Writes all of data to the process's standard error; returns how much got
// there, with err set when a failure stopped it.
size_t WriteStandardError(std::string_view data, Error& err);

// Creates the folder and its missing parents (mode where the system has
// modes); a folder already there, also made meanwhile by someone else, is
// fine. Errors are SysError values.
Error MakeDirs(const std::string& path, uint32_t mode);

}  // namespace durev::platform
