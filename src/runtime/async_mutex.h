// Fair (FIFO) mutex for runtime tasks; holding it across a co_await is fine.
#pragma once

#include <deque>
#include <mutex>

#include "runtime/runtime.h"

namespace cov::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      // Clearing `m_` first makes a second unlock(), or the destructor after one, do nothing.
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    {
      std::lock_guard l(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    // Pinned, so a cancellation does not end the wait: unlock() may already have handed this
    // waiter the lock.
    co_await suspend_pinned([&](Waker w) {
      // Looks again under `mu_`, since the holder may have unlocked after the first check. Queued
      // without this, the task could wait for an unlock that never comes.
      std::unique_lock l(mu_);
      if (!locked_) {
        locked_ = true;
        l.unlock();
        w.wake();
        return;
      }
      waiters_.push_back(std::move(w));
    });
    // Ownership was handed over by unlock().
    co_return Guard(this);
  }

 private:
  // With waiters queued, `locked_` stays true while the oldest is woken, so a newcomer calling
  // lock() in between queues up instead of overtaking it.
  void unlock() {
    Waker next;
    {
      std::lock_guard l(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next.wake();
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<Waker> waiters_;
};

}  // namespace cov::rt
