/*
 * Counts the tasks of a set in a state shared with their end callbacks, so a callback still finds
 * its mutex and count once the set is gone. Whoever brings the count to zero wakes all waiting
 * joiners.
 */
#include "runtime/task_set.h"

#include <utility>

namespace cov::rt {

void TaskSet::spawn(Task<void> task, std::function<void()> on_end) {
  {
    // Counted before the spawn: a task that ended at once would otherwise take the count below
    // zero.
    std::lock_guard l(s_->mu);
    ++s_->live;
  }
  Runtime::get().spawn(
      std::move(task),
      [s = s_, on_end = std::move(on_end)](std::exception_ptr) {
        std::vector<Waker> ready;
        {
          std::lock_guard l(s->mu);
          if (--s->live == 0) ready.swap(s->joiners);
        }
        // Woken outside the lock, as a resumed joiner takes the same mutex.
        for (auto& w : ready) w.wake();
        if (on_end) on_end();
      },
      s_->scope);
}

void TaskSet::abort() { s_->scope->abort(); }

std::size_t TaskSet::running() const {
  std::lock_guard l(s_->mu);
  return s_->live;
}

Task<void> TaskSet::join() {
  for (;;) {
    {
      std::lock_guard l(s_->mu);
      if (s_->live == 0) co_return;
    }
    // A plain pointer, as elsewhere in the runtime (g++ 12: see rt::Task).
    State* s = s_.get();
    co_await suspend([s](Waker w) {
      std::unique_lock l(s->mu);
      // Tested again under the lock that guards the push: if the last task ended since the check
      // above, nobody would be left to wake this joiner.
      if (s->live == 0) {
        l.unlock();
        w.wake();
        return;
      }
      s->joiners.push_back(std::move(w));
    });
  }
}

Task<void> TaskSet::stop() {
  abort();
  co_await join();
}

}  // namespace cov::rt
