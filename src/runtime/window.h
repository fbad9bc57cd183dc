// Bounded windows over tasks 0..n-1: at most `width` started and not yet
// taken by the caller, a new one started as each result is taken. The
// ordered window hands results over in index order, the unordered one in
// the order they finished.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace cov::rt {

enum class WindowOrder { ByIndex, ByFinish };

template <class T, WindowOrder Order>
class BoundedWindow {
 public:
  using Make = std::move_only_function<Task<T>(std::size_t index)>;

  BoundedWindow(std::size_t count, std::size_t width, Make make)
      : s_(std::make_shared<State>()), count_(count), width_(width ? width : 1) {
    s_->make = std::move(make);
    s_->slots.resize(count);
  }
  // Tasks still running when the window goes away finish unobserved.
  ~BoundedWindow() {
    std::lock_guard l(s_->mu);
    s_->abandoned = true;
  }
  BoundedWindow(const BoundedWindow&) = delete;
  BoundedWindow& operator=(const BoundedWindow&) = delete;

  // The next result; nullopt after the last. What a task threw is thrown
  // here, in its turn. The wait is cancelled with the caller.
  Task<std::optional<T>> next() {
    if (taken_ == count_) co_return std::nullopt;
    auto ex = co_await boost::asio::this_coro::executor;
    while (started_ < count_ && started_ - taken_ < width_) start(ex, started_++);
    co_await suspend([this](Waker w) {
      std::unique_lock l(s_->mu);
      if (ready_locked()) {
        l.unlock();
        w.wake();
        return;
      }
      s_->want = taken_;
      s_->waker = std::move(w);
    });
    Slot slot;
    {
      std::lock_guard l(s_->mu);
      std::size_t i = taken_;
      if constexpr (Order == WindowOrder::ByFinish) {
        i = s_->finished.front();
        s_->finished.pop_front();
      }
      slot = std::move(s_->slots[i]);
    }
    ++taken_;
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
    std::deque<std::size_t> finished;  // by finish only: indices, as they finished
    std::size_t want = 0;              // by index only: what the waker waits for
    Waker waker;
    bool abandoned = false;
  };

  bool ready_locked() const {
    if constexpr (Order == WindowOrder::ByIndex) {
      return s_->slots[taken_].done;
    } else {
      return !s_->finished.empty();
    }
  }

  static Task<void> run(std::shared_ptr<State> s, std::size_t i, Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    Waker w;
    {
      std::lock_guard l(s->mu);
      if (s->abandoned) co_return;
      s->slots[i].done = true;
      s->slots[i].value = std::move(value);
      s->slots[i].error = error;
      if constexpr (Order == WindowOrder::ByIndex) {
        if (i == s->want) w = std::move(s->waker);
      } else {
        s->finished.push_back(i);
        w = std::move(s->waker);
      }
    }
    w.wake();
  }

  void start(const boost::asio::any_io_executor& ex, std::size_t i) {
    // Made here, before it is awaited (g++ 12: see rt::Task); `make` lives
    // in the shared state, so a task still running after the window is
    // gone keeps what it captured.
    Task<T> task = s_->make(i);
    boost::asio::co_spawn(ex, run(s_, i, std::move(task)), boost::asio::detached);
  }

  std::shared_ptr<State> s_;
  std::size_t count_, width_;
  std::size_t started_ = 0, taken_ = 0;
};

// Results strictly in index order.
template <class T>
using OrderedWindow = BoundedWindow<T, WindowOrder::ByIndex>;

// Results as the tasks finish.
template <class T>
using UnorderedWindow = BoundedWindow<T, WindowOrder::ByFinish>;

}  // namespace cov::rt
