// What the append-only log file does the same way on every system; the
// system calls are in posix/ and windows/.

#include "platform/log_file.h"

#include <utility>

namespace durev::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), sizeAtOpen_(other.sizeAtOpen_) {
  other.handle_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    (void)close();  // replaced: nobody is left to hear about a failed close
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    sizeAtOpen_ = other.sizeAtOpen_;
    other.handle_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() { (void)close(); }  // nobody is left to hear about it

}  // namespace durev::platform
