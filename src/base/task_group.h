#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace durev {

// Returned (wrapped with the system's reason) when the system refuses a new
// thread: callers answer "busy" or end what they were starting, they never
// crash.
extern const Error ErrThreadStart;

// How many threads a group keeps parked between tasks, and for how long.
struct TaskGroupOptions {
  int MaxIdle = 8;
  std::chrono::milliseconds IdleTimeout{10000};
};

// Owns the threads of a set of tasks. Each task runs on a thread of its own
// under the group's context, a child of the parent given at construction.
// A thread whose task returned waits a while (parked) for the next task
// instead of ending, so a steady stream of tasks does not pay for a new
// thread each time. The destructor cancels the context and joins every
// thread, parked ones included, so nothing a task uses may be destroyed
// before the group: declare the group after (below) what its tasks touch.
// Never destroy a group from one of its own tasks.
//
//   TaskGroup tasks(ctx);
//   if (auto err = tasks.start([&](const Context& tctx) { work(tctx); })) return busy(err);
//   if (tasks.running() >= limit) ...
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background(), TaskGroupOptions opts = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(groupContext) on a parked thread, or on a new one when none is
  // parked. When a new thread cannot be created fn never runs and the error
  // is ErrThreadStart with the cause. An exception escaping fn is a broken
  // invariant and aborts, as it would on any thread.
  [[nodiscard]] Error start(std::function<void(const Context&)> fn);

  // Tasks started and not yet returned.
  int running() const;
  // Threads parked, waiting for a task.
  int idle() const;

  // Ends the group's context (tasks see it as cancelled); starting stays possible.
  void cancel();

  // Blocks until every task has returned (and what it captured is
  // destroyed). Parked threads stay until their idle time runs out or the
  // group is destroyed.
  void wait();

  const Context& context() const { return ctx_; }

 private:
  struct Worker;
  TaskGroup(std::pair<Context, Canceller> ctx, TaskGroupOptions opts);
  void work(Worker* w);
  void reap();

  Context ctx_;
  Canceller cancel_;
  TaskGroupOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a task returned or a thread ended
  int running_ = 0;
  bool closing_ = false;
  std::list<std::unique_ptr<Worker>> workers_;  // every thread not yet joined
  std::vector<Worker*> idle_;                   // parked, the latest last
};

// Starts fn on t, the owner's single thread (heartbeat, timer). Same failure
// as TaskGroup::start; t is left empty then.
[[nodiscard]] Error StartThread(std::jthread& t, std::function<void()> fn);

namespace taskdetail {
// Fault injection for tests: the next n thread creations (new threads of
// TaskGroup::start and StartThread, any thread of the process) fail as if the
// system refused them. A task handed to a parked thread creates none.
void failNextStarts(int n);
}  // namespace taskdetail

}  // namespace durev
