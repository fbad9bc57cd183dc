// Tasks that run beside their owner's own task (a build's health check and
// log followers, the concurrent requests of one call): spawned on the
// runtime so that its shutdown cancels and awaits them, cancelled together
// by their owner, and awaited until each has ended.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"

namespace cov::rt {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Dropping the set cancels what still runs (without waiting for it).
  ~TaskSet() { abort(); }

  // `on_end` runs on a worker thread once the task has ended, however it
  // ended, after running() stopped counting it. A task spawned after abort()
  // is cancelled before it starts.
  void spawn(Task<void> task, std::function<void()> on_end = {});
  // Cancels every task of the set, now and later; each stops at its next
  // suspension point.
  void abort();
  std::size_t running() const;
  // Resumes once no task of the set runs.
  Task<void> join();
  // abort() then join().
  Task<void> stop();

 private:
  struct State {
    std::shared_ptr<Scope> scope = std::make_shared<Scope>();
    mutable std::mutex mu;
    std::size_t live = 0;
    std::vector<Waker> joiners;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace cov::rt
