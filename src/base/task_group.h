#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace durev {

// Returned (wrapped with the system's reason) when the system refuses a new
// thread: callers answer "busy" or end what they were starting, they never
// crash.
extern const Error ErrThreadStart;

// Owns the threads of a set of tasks. Each task runs on a thread of its own
// under the group's context, a child of the parent given at construction.
// The destructor cancels that context and joins every thread, so nothing a
// task uses may be destroyed before the group: declare the group after (below)
// what its tasks touch. Never destroy a group from one of its own tasks.
//
//   TaskGroup tasks(ctx);
//   if (auto err = tasks.start([&](const Context& tctx) { work(tctx); })) return busy(err);
//   if (tasks.running() >= limit) ...
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(groupContext) on a new thread. When the thread cannot be created
  // fn never runs and the error is ErrThreadStart with the cause. An exception
  // escaping fn is a broken invariant and aborts, as it would on any thread.
  [[nodiscard]] Error start(std::function<void(const Context&)> fn);

  // Tasks started and not yet returned.
  int running() const;

  // Ends the group's context (tasks see it as cancelled); starting stays possible.
  void cancel();

  // Blocks until every task has returned and its thread is joined.
  void wait();

  const Context& context() const { return ctx_; }

 private:
  explicit TaskGroup(std::pair<Context, Canceller> ctx);
  void finished(uint64_t id);
  void reap();

  Context ctx_;
  Canceller cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  int running_ = 0;
  std::map<uint64_t, std::thread> threads_;  // started, not yet returned
  std::list<std::thread> done_;              // returned, not yet joined
  std::set<uint64_t> early_;                 // returned before start() stored their thread
};

// Starts fn on t, the owner's single thread (heartbeat, timer). Same failure
// as TaskGroup::start; t is left empty then.
[[nodiscard]] Error StartThread(std::jthread& t, std::function<void()> fn);

namespace taskdetail {
// Fault injection for tests: the next n thread starts (TaskGroup::start and
// StartThread, any thread of the process) fail as if the system refused them.
void failNextStarts(int n);
}  // namespace taskdetail

}  // namespace durev
