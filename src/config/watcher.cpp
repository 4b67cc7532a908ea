#include "config/watcher.h"

#include <system_error>

namespace durev::config {

Watcher::Clock::time_point Watcher::clockNow() const { return now ? now() : Clock::now(); }

std::shared_ptr<const Config> Watcher::Current() {
  std::lock_guard lk(mu_);
  if (!checked_ || clockNow() - *checked_ >= minEvery) reloadLocked(false);
  return cur_;
}

void Watcher::reload(bool force) {
  std::lock_guard lk(mu_);
  reloadLocked(force);
}

bool Watcher::Broken() {
  std::lock_guard lk(mu_);
  return broken_;
}

void Watcher::reloadLocked(bool force) {
  checked_ = clockNow();

  // Both calls follow links; any failure counts as "no file to look at".
  std::optional<std::filesystem::file_time_type> modTime;
  int64_t size = -1;
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (!ec) {
    auto n = std::filesystem::file_size(path, ec);
    if (!ec) {
      modTime = t;
      size = static_cast<int64_t>(n);
    }
  }

  if (!force && modTime == modTime_ && size == size_) return;
  // Recorded before loading: a file that fails to load is not tried again
  // until it changes.
  modTime_ = modTime;
  size_ = size;

  auto loaded = Load(path);
  if (!loaded) {
    // Nothing of the old configuration survives a broken file: the empty
    // allowlist refuses everything until the file is mended.
    cur_ = std::make_shared<const Config>();
    broken_ = true;
    if (onError) onError(loaded.error());
    return;
  }
  cur_ = std::make_shared<const Config>(std::move(*loaded));
  broken_ = false;
  if (onReload && !force) onReload(cur_);
}

}  // namespace durev::config
