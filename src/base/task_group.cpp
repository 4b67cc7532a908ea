#include "base/task_group.h"

#include <algorithm>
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

// One thread of the group. Every field is guarded by the group's mutex.
struct TaskGroup::Worker {
  std::thread thread;  // stored by start() once created
  std::condition_variable wake;
  std::function<void(const Context&)> job;  // the task handed over, empty while parked
  bool ended = false;                       // the thread has left work()
};

TaskGroup::TaskGroup(const Context& parent, TaskGroupOptions opts) : TaskGroup(WithCancel(parent), opts) {}

TaskGroup::TaskGroup(std::pair<Context, Canceller> ctx, TaskGroupOptions opts)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)), opts_(opts) {}

TaskGroup::~TaskGroup() {
  cancel();
  wait();
  std::unique_lock lk(mu_);
  closing_ = true;
  for (Worker* w : idle_) w->wake.notify_one();
  // start() has returned for every worker (no task is left to call it), so
  // each has its thread stored once it has ended.
  cv_.wait(lk, [&] { return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->ended; }); });
  std::list<std::unique_ptr<Worker>> all;
  all.swap(workers_);
  lk.unlock();
  for (auto& w : all) w->thread.join();
}

Error TaskGroup::start(std::function<void(const Context&)> fn) {
  reap();
  std::unique_lock lk(mu_);
  ++running_;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(fn);
    lk.unlock();
    w->wake.notify_one();
    return {};
  }
  workers_.push_back(std::make_unique<Worker>());
  auto it = std::prev(workers_.end());
  Worker* w = it->get();
  w->job = std::move(fn);
  lk.unlock();
  std::thread t;
  Error err = spawn(t, [this, w] { work(w); });
  lk.lock();
  if (err) {
    --running_;
    std::unique_ptr<Worker> unborn = std::move(*it);
    workers_.erase(it);
    cv_.notify_all();
    lk.unlock();  // the task's captures go without the lock held
    return err;
  }
  w->thread = std::move(t);
  return {};
}

void TaskGroup::work(Worker* w) {
  std::unique_lock lk(mu_);
  while (w->job) {
    auto fn = std::move(w->job);
    w->job = nullptr;
    lk.unlock();
    fn(ctx_);
    fn = nullptr;  // what the task captured goes before the group learns it is over
    lk.lock();
    --running_;
    cv_.notify_all();
    if (closing_ || static_cast<int>(idle_.size()) >= opts_.MaxIdle) break;
    idle_.push_back(w);
    // start() takes a worker off idle_ before it hands it a task.
    if (!w->wake.wait_for(lk, opts_.IdleTimeout, [&] { return w->job || closing_; }) || !w->job) {
      std::erase(idle_, w);
    }
  }
  w->ended = true;
  cv_.notify_all();
}

void TaskGroup::reap() {
  std::list<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if ((*it)->ended && (*it)->thread.joinable()) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  // Each of these has left its loop: the joins are short.
  for (auto& w : ended) w->thread.join();
}

int TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

int TaskGroup::idle() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(idle_.size());
}

void TaskGroup::cancel() { cancel_(); }

void TaskGroup::wait() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }
  reap();
}

Error StartThread(std::jthread& t, std::function<void()> fn) { return spawn(t, std::move(fn)); }

}  // namespace durev
