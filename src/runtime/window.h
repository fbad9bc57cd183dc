// Bounded windows over work items 0..n-1: at most `width` started and not
// yet taken by the caller, a new one started as each result is taken. The
// ordered window hands results over in index order, the unordered one in
// the order they finished. What an item threw is thrown by next() in its
// turn; the caller's wait is cancelled with it. Work still running when its
// window goes away finishes unobserved.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/slot.h"

namespace cov::rt {

namespace detail {
// Runs `task` and hands its outcome to `done`; `keep` holds what made the
// task (a coroutine lambda's captures) until it has ended.
template <class T, class Done, class Keep>
Task<void> run_into_window(Task<T> task, Done done, [[maybe_unused]] Keep keep) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  done(std::move(value), error);
}
}  // namespace detail

template <class T>
class OrderedWindow {
 public:
  // Item i is a task, made when its turn to start comes.
  using Make = std::move_only_function<Task<T>(std::size_t index)>;
  // Item i is work started elsewhere (on the blocking pool, say), or done at
  // once, that fills the slot returned.
  using Start = std::move_only_function<std::shared_ptr<OneShot<T>>(std::size_t index)>;

  OrderedWindow(std::size_t count, std::size_t width, Make make)
      : count_(count), width_(width ? width : 1), make_(std::make_shared<Make>(std::move(make))) {}
  OrderedWindow(std::size_t count, std::size_t width, Start start)
      : count_(count), width_(width ? width : 1), start_(std::move(start)) {}
  OrderedWindow(const OrderedWindow&) = delete;
  OrderedWindow& operator=(const OrderedWindow&) = delete;

  // The result of item `taken`, then the next one, ...; nullopt after the
  // last.
  Task<std::optional<T>> next() {
    if (taken_ == count_) co_return std::nullopt;
    if (started_ < count_ && started_ - taken_ < width_) {
      auto ex = co_await boost::asio::this_coro::executor;
      while (started_ < count_ && started_ - taken_ < width_) {
        in_flight_.push_back(start(ex, started_++));
      }
    }
    auto slot = std::move(in_flight_.front());
    in_flight_.pop_front();
    ++taken_;
    co_return co_await slot->take();
  }

 private:
  std::shared_ptr<OneShot<T>> start(const boost::asio::any_io_executor& ex, std::size_t i) {
    if (start_) return start_(i);
    auto slot = std::make_shared<OneShot<T>>();
    // Made before it is awaited (g++ 12: see rt::Task).
    Task<T> task = (*make_)(i);
    auto done = [slot](std::optional<T> value, std::exception_ptr error) {
      if (error) {
        slot->fail(error);
      } else {
        slot->set(std::move(*value));
      }
    };
    boost::asio::co_spawn(ex, detail::run_into_window(std::move(task), std::move(done), make_),
                          boost::asio::detached);
    return slot;
  }

  std::size_t count_, width_;
  std::shared_ptr<Make> make_;
  Start start_;
  std::deque<std::shared_ptr<OneShot<T>>> in_flight_;
  std::size_t started_ = 0, taken_ = 0;
};

template <class T>
class UnorderedWindow {
 public:
  using Make = std::move_only_function<Task<T>(std::size_t index)>;

  UnorderedWindow(std::size_t count, std::size_t width, Make make)
      : make_(std::make_shared<Make>(std::move(make))),
        finished_(std::make_shared<Channel<Finished>>(count)),
        count_(count),
        width_(width ? width : 1) {}
  // What finishes later is dropped.
  ~UnorderedWindow() { finished_->discard(); }
  UnorderedWindow(const UnorderedWindow&) = delete;
  UnorderedWindow& operator=(const UnorderedWindow&) = delete;

  // The next result to finish; nullopt after the last.
  Task<std::optional<T>> next() {
    if (taken_ == count_) co_return std::nullopt;
    auto ex = co_await boost::asio::this_coro::executor;
    while (started_ < count_ && started_ - taken_ < width_) start(ex, started_++);
    std::optional<Finished> f = co_await finished_->receive_cancellable();
    ++taken_;
    if (f->error) std::rethrow_exception(f->error);
    co_return std::move(f->value);
  }

 private:
  struct Finished {
    std::optional<T> value;
    std::exception_ptr error;
  };

  void start(const boost::asio::any_io_executor& ex, std::size_t i) {
    // Made before it is awaited (g++ 12: see rt::Task); `make` is kept for
    // as long as a task may run.
    Task<T> task = (*make_)(i);
    auto done = [ch = finished_](std::optional<T> value, std::exception_ptr error) {
      Finished f{std::move(value), error};
      ch->try_send(f);  // room for every item; refused once the window is gone
    };
    boost::asio::co_spawn(ex, detail::run_into_window(std::move(task), std::move(done), make_),
                          boost::asio::detached);
  }

  std::shared_ptr<Make> make_;
  // In the order they finished.
  std::shared_ptr<Channel<Finished>> finished_;
  std::size_t count_, width_;
  std::size_t started_ = 0, taken_ = 0;
};

}  // namespace cov::rt
