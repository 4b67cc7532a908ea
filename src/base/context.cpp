#include "base/context.h"

#include "base/task_group.h"

#include <condition_variable>
#include <map>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

namespace durev {
namespace ctxdetail {

using Clock = Context::Clock;

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool background = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  bool firing = false;
  std::thread::id firingThread;
  Subscription parentLink;  // callback registered on the parent
  uint64_t timerId = 0;
};

void end(const std::shared_ptr<State>& s, const Error& cause);

struct Access {
  static Context context(std::shared_ptr<State> s) { return Context(std::move(s)); }
  static Canceller canceller(std::shared_ptr<State> s) { return Canceller(std::move(s)); }
  static const std::shared_ptr<State>& state(const Context& c) { return c.s_; }
};

// One thread for every deadline in the process: wakes at the earliest one.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }

  // The entry's id, or ErrThreadStart when the timer thread could not be
  // started (nothing was added then; a later call tries again).
  Result<uint64_t> add(Clock::time_point when, std::weak_ptr<State> s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      try {
        // Detached on purpose: the one timer serves every context for the
        // life of the process, contexts held by static objects included, so
        // no owner could join it before the last deadline is gone.
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        return WrapAs(ErrThreadStart.text() + ": " + e.code().message(), ErrThreadStart);
      }
      started_ = true;
    }
    uint64_t id = next_++;
    queue_.emplace(std::make_pair(when, id), std::move(s));
    // Only a deadline before the time the thread sleeps until changes when
    // it must wake. Most come later (request time limits all have the same
    // length), and waking the thread for each cost a switch per context; a
    // thread that wakes for an entry removed since finds the next one.
    if (when < wakeAt_) cv_.notify_one();
    return id;
  }

  // The thread is not woken: if this was the earliest entry it wakes at
  // that time once, finds it gone and sleeps until the next.
  void remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lk(mu_);
    queue_.erase(std::make_pair(when, id));
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        wakeAt_ = Clock::time_point::max();
        cv_.wait(lk);
        wakeAt_ = Clock::time_point::min();  // awake: it looks at the queue before it sleeps again
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be removed while the lock is released.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        wakeAt_ = when;
        cv_.wait_until(lk, when);
        wakeAt_ = Clock::time_point::min();
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      lk.unlock();
      if (s) end(s, ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<State>> queue_;
  uint64_t next_ = 1;
  bool started_ = false;
  // When the thread sleeps until: max while the queue is empty, min while
  // it is awake (it looks at the queue before it sleeps again).
  Clock::time_point wakeAt_ = Clock::time_point::min();
};

void end(const std::shared_ptr<State>& s, const Error& cause) {
  std::map<uint64_t, std::function<void()>> cbs;
  Subscription link;
  uint64_t timerId = 0;
  Clock::time_point when{};
  {
    std::lock_guard lk(s->mu);
    if (s->done || s->background) return;
    s->done = true;
    s->err = cause;
    cbs.swap(s->callbacks);
    s->firing = true;
    s->firingThread = std::this_thread::get_id();
    link = std::move(s->parentLink);
    timerId = s->timerId;
    if (s->deadline) when = *s->deadline;
    s->cv.notify_all();
  }
  if (timerId) DeadlineTimer::get().remove(when, timerId);
  link.reset();
  for (auto& [id, fn] : cbs) fn();
  std::lock_guard lk(s->mu);
  s->firing = false;
  s->cv.notify_all();
}

}  // namespace ctxdetail

using ctxdetail::State;

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void Subscription::reset() {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  state_->callbacks.erase(id_);
  if (state_->firing && state_->firingThread != std::this_thread::get_id()) {
    state_->cv.wait(lk, [&] { return !state_->firing; });
  }
  lk.unlock();
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<State> kBackground = [] {
    auto s = std::make_shared<State>();
    s->background = true;
    return s;
  }();
  return ctxdetail::Access::context(kBackground);
}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return *d - Clock::now();
}

bool Context::waitUntil(Clock::time_point t) const {
  std::unique_lock lk(s_->mu);
  if (s_->background) {
    // Nothing can end the root: a plain sleep.
    lk.unlock();
    std::this_thread::sleep_until(t);
    return false;
  }
  return s_->cv.wait_until(lk, t, [&] { return s_->done; });
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  if (s_->background) AbortWith("wait() on the background context", "");
  s_->cv.wait(lk, [&] { return s_->done; });
}

Subscription Context::onDone(std::function<void()> fn) const {
  std::unique_lock lk(s_->mu);
  if (s_->background) return {};
  if (s_->done) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  return Subscription(s_, id);
}

void Canceller::cancel(const Error& cause) const {
  if (s_) ctxdetail::end(s_, cause ? cause : ErrCanceled);
}

namespace {

std::pair<Context, Canceller> makeChild(const Context& parent, std::optional<Context::Clock::time_point> deadline,
                                        const std::shared_ptr<State>& ps) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lk(ps->mu);
    s->deadline = ps->deadline;
  }
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  std::weak_ptr<State> weak = s;
  auto link = parent.onDone([weak, parent] {
    if (auto c = weak.lock()) ctxdetail::end(c, parent.err());
  });
  {
    std::lock_guard lk(s->mu);
    if (!s->done) s->parentLink = std::move(link);
  }
  bool ended;
  {
    std::lock_guard lk(s->mu);
    ended = s->done;
  }
  if (s->deadline && !ended) {
    if (Context::Clock::now() >= *s->deadline) {
      ctxdetail::end(s, ErrDeadlineExceeded);
    } else {
      auto id = ctxdetail::DeadlineTimer::get().add(*s->deadline, weak);
      if (!id) {
        // Nothing would end it at its deadline: end it now, with the reason.
        ctxdetail::end(s, id.error());
      } else {
        std::lock_guard lk(s->mu);
        s->timerId = *id;
      }
    }
  }
  return {ctxdetail::Access::context(s), ctxdetail::Access::canceller(s)};
}

}  // namespace

std::pair<Context, Canceller> WithCancel(const Context& parent) {
  return makeChild(parent, std::nullopt, ctxdetail::Access::state(parent));
}

std::pair<Context, Canceller> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return makeChild(parent, deadline, ctxdetail::Access::state(parent));
}

std::pair<Context, Canceller> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace durev
