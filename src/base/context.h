#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace durev {

namespace ctxdetail {
struct State;
struct Access;  // how context.cpp makes contexts and reaches their state
}  // namespace ctxdetail

// Unregisters a done-callback when destroyed. If the callback is running on
// another thread at that moment, waits for it to return, so whatever the
// callback captured may be freed right after.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<ctxdetail::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();

 private:
  std::shared_ptr<ctxdetail::State> state_;
  uint64_t id_ = 0;
};

// Cancellation and deadline carried down every call that may wait.
// Copies share the same state. Children end when their parent ends and may
// only shorten the parent's deadline.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background();

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done (or the cause given to
  // cancel); empty before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt when there is none; zero or
  // negative when it has passed).
  std::optional<Clock::duration> remaining() const;

  // Blocks until the context ends or the time passes; true when it ended.
  bool waitUntil(Clock::time_point t) const;
  bool sleepFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }
  void wait() const;

  // Runs fn once when the context ends: at once, on this thread, if it
  // already has; otherwise on the thread that ends it. Keep fn short and
  // non-blocking (wake a poll, close a socket, cancel a statement).
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

 private:
  friend struct ctxdetail::Access;
  // Contexts are made by Background() and the With* functions.
  explicit Context(std::shared_ptr<ctxdetail::State> s) : s_(std::move(s)) {}

  std::shared_ptr<ctxdetail::State> s_;
};

// Ends its context. Calling it more than once, or after the context already
// ended, does nothing. Call it when the work is over to release the link to
// the parent.
class Canceller {
 public:
  Canceller() = default;
  void operator()() const { cancel(ErrCanceled); }
  void cancel(const Error& cause) const;

 private:
  friend struct ctxdetail::Access;
  explicit Canceller(std::shared_ptr<ctxdetail::State> s) : s_(std::move(s)) {}

  std::shared_ptr<ctxdetail::State> s_;
};

std::pair<Context, Canceller> WithCancel(const Context& parent);
std::pair<Context, Canceller> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, Canceller> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Cancels on destruction: `CancelOnExit guard{cancel};`
class CancelOnExit {
 public:
  explicit CancelOnExit(Canceller c) : c_(std::move(c)) {}
  ~CancelOnExit() { c_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Canceller c_;
};

}  // namespace durev
