// A result handed over once, from any thread, to one task that awaits it.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.h"

namespace cov::rt {

template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // set() or fail(), once.
  void set(T v) {
    Waker w;
    {
      std::lock_guard l(mu_);
      value_.emplace(std::move(v));
      w = std::move(waker_);
    }
    w.wake();
  }
  void fail(std::exception_ptr ep) {
    Waker w;
    {
      std::lock_guard l(mu_);
      error_ = std::move(ep);
      w = std::move(waker_);
    }
    w.wake();
  }

  // The value once it is set, or what fail() was given thrown; awaited once.
  // Returns at once when it is already there. Cancelled with the caller, so
  // whoever fills the slot must own it (share it) rather than point into the
  // caller.
  Task<T> take() {
    {
      std::lock_guard l(mu_);
      if (filled_locked()) co_return take_locked();
    }
    co_await suspend([this](Waker w) {
      std::unique_lock l(mu_);
      if (filled_locked()) {
        l.unlock();
        w.wake();
        return;
      }
      waker_ = std::move(w);
    });
    std::lock_guard l(mu_);
    co_return take_locked();
  }

 private:
  bool filled_locked() const { return value_ || error_; }
  T take_locked() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

  std::mutex mu_;
  std::optional<T> value_;
  std::exception_ptr error_;
  Waker waker_;
};

}  // namespace cov::rt
