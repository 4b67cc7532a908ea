#include "sql/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/task_group.h"

namespace durev::sql {
namespace {

class SystemClock final : public Clock {
 public:
  ~SystemClock() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Whatever is still pending runs now: a handle waiting for its delayed
    // close is closed rather than leaked.
    for (auto& [key, fn] : timers_) fn();
  }

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void after(Duration d, std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    if (stop_) {
      lk.unlock();
      fn();
      return;
    }
    timers_.emplace(std::make_pair(now() + d, next_++), std::move(fn));
    // Started on first use. Should the system refuse the thread, the next
    // timer tries again, and whatever is pending runs at destruction at the
    // latest (never here: the caller may hold locks a timer takes).
    if (!thread_.joinable()) (void)StartThread(thread_, [this] { loop(); });
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto due = timers_.begin()->first.first;
      if (now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      runDueLocked(lk);
    }
  }

  void runDueLocked(std::unique_lock<std::mutex>& lk) {
    while (!timers_.empty() && timers_.begin()->first.first <= now()) {
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> timers_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<Clock> NewSystemClock() { return std::make_shared<SystemClock>(); }

}  // namespace durev::sql
