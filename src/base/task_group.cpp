#include "base/task_group.h"

#include <atomic>
#include <exception>
#include <system_error>

namespace durev {

const Error ErrThreadStart = Error::New("não abriu uma thread");

namespace taskdetail {
namespace {
std::atomic<int> failStarts{0};

// Consumes one injected failure, if any.
bool injectedFailure() {
  int n = failStarts.load();
  while (n > 0) {
    if (failStarts.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}
}  // namespace

void failNextStarts(int n) { failStarts.store(n); }
}  // namespace taskdetail

namespace {

// Creates the thread, turning the system's refusal into an error.
template <class ThreadT, class F>
Error spawn(ThreadT& out, F&& body) {
  if (taskdetail::injectedFailure()) {
    return WrapAs(
        ErrThreadStart.text() + ": " + std::make_error_code(std::errc::resource_unavailable_try_again).message(),
        ErrThreadStart);
  }
  try {
    out = ThreadT(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return WrapAs(ErrThreadStart.text() + ": " + e.code().message(), ErrThreadStart);
  } catch (const std::bad_alloc&) {
    return WrapAs(ErrThreadStart.text() + ": sem memória", ErrThreadStart);
  }
  return {};
}

}  // namespace

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, Canceller> ctx) : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

TaskGroup::~TaskGroup() {
  cancel();
  wait();
}

Error TaskGroup::start(std::function<void(const Context&)> fn) {
  reap();
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    ++running_;
  }
  std::thread t;
  Error err = spawn(t, [this, id, fn = std::move(fn)]() mutable {
    fn(ctx_);
    fn = nullptr;  // what the task captured goes before the group learns it is over
    finished(id);
  });
  std::lock_guard lk(mu_);
  if (err) {
    --running_;
    cv_.notify_all();
    return err;
  }
  if (early_.erase(id)) {
    done_.push_back(std::move(t));
  } else {
    threads_.emplace(id, std::move(t));
  }
  cv_.notify_all();
  return {};
}

void TaskGroup::finished(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = threads_.find(id);
  if (it != threads_.end()) {
    done_.push_back(std::move(it->second));
    threads_.erase(it);
  } else {
    early_.insert(id);
  }
  --running_;
  cv_.notify_all();
}

void TaskGroup::reap() {
  std::list<std::thread> done;
  {
    std::lock_guard lk(mu_);
    done.swap(done_);
  }
  // Each of these has returned from its task: the joins are short.
  for (auto& t : done) t.join();
}

int TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void TaskGroup::cancel() { cancel_(); }

void TaskGroup::wait() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0 && early_.empty(); });
  }
  reap();
}

Error StartThread(std::jthread& t, std::function<void()> fn) { return spawn(t, std::move(fn)); }

}  // namespace durev
