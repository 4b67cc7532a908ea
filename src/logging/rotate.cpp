#include "logging/rotate.h"

#include "paths/paths.h"
#include "platform/log_file.h"
#include "platform/secfile_platform.h"

namespace durev::logging {
namespace {

// Using a closed file, as after a failed reopen.
const Error ErrInvalid = Error::New("invalid argument");

}  // namespace

Result<std::shared_ptr<RotatingFile>> OpenRotating(std::string_view folder, int64_t maxBytes, int keep) {
  if (Error err = platform::MakeDirs(std::string(folder), 0750)) return Wrap("não criou a pasta de log: %w", err);
  std::string path = paths::join(paths::kNative, folder, "agent.log");
  std::shared_ptr<RotatingFile> rf(new RotatingFile(std::move(path), maxBytes, keep));
  if (Error err = rf->open()) return err;
  return rf;
}

RotatingFile::~RotatingFile() = default;

Error RotatingFile::open() {
  auto f = platform::AppendFile::Open(path_);
  if (!f) return Wrap("não abriu o log: %w", f.error());
  f_ = std::move(*f);
  size_ = f_.sizeAtOpen();
  return {};
}

Error RotatingFile::rotate() {
  (void)f_.close();  // the file is left behind either way; the reopen reports trouble
  for (int n = keep_ - 1; n >= 1; n--) {
    std::string from = path_ + "." + std::to_string(n);
    std::string to = path_ + "." + std::to_string(n + 1);
    // Missing older files are normal; the rename replaces the oldest.
    (void)platform::RenameReplace(from, to);
  }
  (void)platform::RenameReplace(path_, path_ + ".1");  // a failed rotation keeps appending to the live file
  return open();
}

WriteResult RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > maxBytes_) {
    if (Error err = rotate()) return {0, err};
  }
  if (!f_.isOpen()) return {0, Wrap("não gravou o log: %w", ErrInvalid)};
  Error err;
  size_t done = f_.write(data, err);
  if (err) err = Wrap("não gravou o log: %w", err);
  size_ += static_cast<int64_t>(done);
  return {done, err};
}

Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (!f_.isOpen()) return Wrap("não fechou o log: %w", ErrInvalid);
  if (Error err = f_.close()) return Wrap("não fechou o log: %w", err);
  return {};
}

}  // namespace durev::logging
