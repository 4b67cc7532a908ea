#pragma once

// The service's log file "agent.log", rotated by size into agent.log.1 (the
// newest) up to agent.log.<keep> (the oldest). A record is never split across
// two files.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logging.h"
#include "platform/log_file.h"

namespace durev::logging {

class RotatingFile final : public Writer {
 public:
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile() override;

  // Appends data whole; rotates first when a non-empty live file would grow
  // past maxBytes. The count is what reached the file.
  WriteResult Write(std::string_view data) override;
  durev::Error Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<RotatingFile>> OpenRotating(std::string_view folder, int64_t maxBytes, int keep);
  RotatingFile(std::string path, int64_t maxBytes, int keep)
      : path_(std::move(path)), maxBytes_(maxBytes), keep_(keep) {}

  // Both expect mu_ held (or the object not yet shared).
  durev::Error open();
  durev::Error rotate();

  std::mutex mu_;
  std::string path_;
  int64_t maxBytes_;
  int keep_;
  platform::AppendFile f_;
  int64_t size_ = 0;
};

// Creates folder (and its parents) and opens folder/agent.log for appending,
// counting what it already holds toward maxBytes.
Result<std::shared_ptr<RotatingFile>> OpenRotating(std::string_view folder, int64_t maxBytes, int keep);

}  // namespace durev::logging
