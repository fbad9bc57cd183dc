// Runs tasks 0..n-1 with at most `width` started but not yet consumed, and
// hands their results to the caller strictly in index order.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/runtime.h"

namespace cov::sdk::storage {

template <class T>
class OrderedWindow {
 public:
  using Make = std::function<rt::Task<T>(std::size_t index)>;

  // A width of 0 is raised to 1; otherwise next() would start nothing and wait forever.
  OrderedWindow(std::size_t count, std::size_t width, Make make)
      : s_(std::make_shared<State>()), count_(count), width_(width ? width : 1) {
    s_->make = std::move(make);
    s_->slots.resize(count);
  }
  // Tasks still running when the window goes away finish unobserved.
  ~OrderedWindow() {
    // The lock orders this against a finishing task, which either stores its result first or sees
    // the flag and drops it. The tasks share ownership of the state, so it outlives the window.
    std::lock_guard l(s_->mu);
    s_->abandoned = true;
  }
  OrderedWindow(const OrderedWindow&) = delete;
  OrderedWindow& operator=(const OrderedWindow&) = delete;

  // The result of task `next`, then the next one, ...; nullopt after the last.
  rt::Task<std::optional<T>> next() {
    if (consumed_ == count_) co_return std::nullopt;
    auto ex = co_await boost::asio::this_coro::executor;
    while (started_ < count_ && started_ - consumed_ < width_) start(ex, started_++);
    const std::size_t i = consumed_;
    co_await rt::detail::suspend([&](rt::detail::Waker w) {
      std::unique_lock l(s_->mu);
      // Checking done and registering the waker happen under one lock, so a task cannot finish in
      // between and leave next() asleep.
      if (s_->slots[i].done) {
        l.unlock();
        w.wake();
        return;
      }
      s_->waiting = i;
      s_->waker = std::move(w);
    });
    Slot slot;
    {
      std::lock_guard l(s_->mu);
      slot = std::move(s_->slots[i]);
    }
    // Advances before a possible rethrow, so a failed task counts as consumed and a further call
    // goes on with the following index. With width 2, the first call starts tasks 0 and 1; once 0
    // is consumed, the second call starts 2.
    ++consumed_;
    if (slot.error) std::rethrow_exception(slot.error);
    co_return std::move(slot.value);
  }

 private:
  struct Slot {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct State {
    std::mutex mu;
    Make make;
    std::vector<Slot> slots;
    // Index that next() is suspended on, if any. There is room for one waiter, so calls to next()
    // must not overlap.
    std::optional<std::size_t> waiting;
    rt::detail::Waker waker;
    bool abandoned = false;
  };

  void start(const boost::asio::any_io_executor& ex, std::size_t i) {
    // The task captures this copy rather than the window itself, which may be gone before it ends.
    auto s = s_;
    boost::asio::co_spawn(
        ex,
        [s, i]() -> rt::Task<void> {
          std::optional<T> value;
          std::exception_ptr error;
          try {
            value.emplace(co_await s->make(i));
          } catch (...) {
            error = std::current_exception();
          }
          rt::detail::Waker w;
          {
            std::lock_guard l(s->mu);
            if (s->abandoned) co_return;
            s->slots[i].done = true;
            s->slots[i].value = std::move(value);
            s->slots[i].error = error;
            // Only the task being waited for takes the waker; one that finishes early just fills
            // its slot. The wake itself comes after the lock is released.
            if (s->waiting == i) {
              s->waiting.reset();
              w = std::move(s->waker);
            }
          }
          w.wake();
        },
        boost::asio::detached);
  }

  std::shared_ptr<State> s_;
  std::size_t count_, width_;
  std::size_t started_ = 0, consumed_ = 0;
};

}  // namespace cov::sdk::storage
