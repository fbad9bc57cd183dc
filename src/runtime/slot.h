// A value handed over once, from any thread, to one task that awaits it.
#pragma once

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

  // Called once.
  void set(T v) {
    Waker w;
    {
      std::lock_guard l(mu_);
      value_.emplace(std::move(v));
      w = std::move(waker_);
    }
    w.wake();
  }

  // The value, once it is set; awaited once. Cancelled with the caller, so whoever sets it
  // must own the slot (share it) rather than point into the caller.
  Task<T> take() {
    {
      std::lock_guard l(mu_);
      if (value_) co_return std::move(*value_);
    }
    co_await suspend([this](Waker w) {
      std::unique_lock l(mu_);
      if (value_) {
        l.unlock();
        w.wake();
        return;
      }
      waker_ = std::move(w);
    });
    std::lock_guard l(mu_);
    co_return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  Waker waker_;
};

}  // namespace cov::rt
