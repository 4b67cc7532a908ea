#pragma once

// The configuration in force for a running agent, reread from its file on
// demand. No thread, no timer, no file notification: a look at the file
// happens inside Current, at most once per minEvery, and the file is read
// and parsed only when its modification time or size changed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace durev::config {

class Watcher {
 public:
  using Clock = std::chrono::steady_clock;

  // Filled by the creator before the first reload(true); not changed after.
  std::string path;
  Clock::duration minEvery{};
  // Both run inside the watcher's lock: they must not call back into it.
  std::function<void(const Error&)> onError;
  std::function<void(const std::shared_ptr<const Config>&)> onReload;
  // The clock for minEvery; steady_clock::now when empty (tests inject one).
  std::function<Clock::time_point()> now;

  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The configuration in force, after a look at the file when at least
  // minEvery has passed since the last one. Never null; a record handed out
  // is never changed afterwards.
  std::shared_ptr<const Config> Current();
  // Looks at the file now. With force, loads it even if it looks unchanged
  // and does not call onReload.
  void reload(bool force);
  // Whether the last load failed.
  bool Broken();

 private:
  void reloadLocked(bool force);
  Clock::time_point clockNow() const;

  std::mutex mu_;
  std::shared_ptr<const Config> cur_ = std::make_shared<const Config>();
  // Modification time and size at the last look: none and -1 when the file
  // could not be examined. Before the first look they match no file, so
  // that look always loads.
  std::optional<std::filesystem::file_time_type> modTime_;
  int64_t size_ = 0;
  std::optional<Clock::time_point> checked_;  // none: never looked
  bool broken_ = false;
};

}  // namespace durev::config
