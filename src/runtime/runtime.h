// The process-wide asynchronous runtime: worker threads, the blocking pool,
// the injectable clock every timer and retry wait goes through, task spawning
// with failure capture, bounded channels and the async mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>

namespace cov::rt {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
// A suspended coroutine's resumption. wake() posts it to the coroutine's own
// executor, so it may be called from any thread (the HTTP transport's included).
class Waker {
 public:
  Waker() = default;
  Waker(boost::asio::any_io_executor ex, boost::asio::any_completion_handler<void()> h)
      : ex_(std::move(ex)), h_(std::move(h)) {}
  Waker(Waker&&) noexcept = default;
  // Boost 1.81's any_completion_handler move-assignment recurses forever;
  // swap instead.
  Waker& operator=(Waker&& o) noexcept {
    ex_ = std::move(o.ex_);
    boost::asio::any_completion_handler<void()> tmp(std::move(o.h_));
    h_.swap(tmp);
    return *this;
  }
  explicit operator bool() const { return static_cast<bool>(h_); }
  void wake() {
    if (!h_) return;
    boost::asio::post(ex_, [h = std::move(h_)]() mutable { std::move(h)(); });
  }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::any_completion_handler<void()> h_;
};

// Suspends the caller and hands `reg` its Waker once it is suspended; `reg`
// either stores the Waker or wakes it at once.
template <class Reg>
boost::asio::awaitable<void> suspend(Reg reg) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&reg](auto h) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h);
        reg(Waker(std::move(ex), boost::asio::any_completion_handler<void()>(std::move(h))));
      },
      boost::asio::use_awaitable);
}

// Result of a blocking call carried back to the awaiting coroutine; void
// becomes monostate so one code path serves both.
template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
bool on_runtime_thread();
}  // namespace detail

class Runtime {
 public:
  // Starts the runtime on the first acquire; later calls only count.
  static Runtime& acquire();
  // The last release stops and joins every thread the runtime owns.
  static void release();
  // The running runtime; precondition: acquired.
  static Runtime& get();

  boost::asio::any_io_executor executor();

  // Runs `task`; on_done(nullptr) when it returns, on_done(ep) when an
  // exception escapes it. Called once, on a worker thread.
  void spawn(Task<void> task, std::function<void(std::exception_ptr)> on_done);

  // Runs f() on the blocking pool and resumes the caller on its own executor.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F f);

  // Runs f() on the blocking pool without waiting for it.
  template <class F>
  void post_blocking(F f) {
    boost::asio::post(blocking_pool_, std::move(f));
  }

  // Called (in registration order) by the last release before the worker
  // threads stop; services such as the HTTP transport join their threads here.
  void on_stop(std::function<void()> hook);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

 private:
  Runtime();
  void stop();

  // One io_context per worker thread: tasks are spread round-robin and stay
  // on their thread, so wake-ups never contend on one shared queue.
  struct Worker {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    // True while the thread runs or polls for work, false while it sleeps.
    std::atomic<bool> awake{false};
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
  boost::asio::thread_pool blocking_pool_;
  std::mutex hooks_mu_;
  std::vector<std::function<void()>> stop_hooks_;
};

template <class F>
Task<std::invoke_result_t<F>> Runtime::blocking(F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  using S = detail::Slot<R>;
  auto slot = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::exception_ptr, std::optional<S>)>(
      [this, f = std::move(f)](auto handler) mutable {
        asio::post(blocking_pool_, [f = std::move(f), handler = std::move(handler)]() mutable {
          std::exception_ptr ep;
          std::optional<S> out;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), ep, out = std::move(out)]() mutable {
            std::move(handler)(ep, std::move(out));
          });
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

// Injectable clock: every retry wait, poll and timer goes through it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds now() = 0;  // monotonic
  virtual Task<void> sleep_for(std::chrono::nanoseconds d) = 0;
};

std::shared_ptr<Clock> clock();
// Tests replace the clock; nullptr restores the default.
void set_clock(std::shared_ptr<Clock> c);
Task<void> sleep_for(std::chrono::nanoseconds d);

// Sleeps are recorded and advance now() at once; nothing really waits.
class ManualClock : public Clock {
 public:
  std::chrono::nanoseconds now() override;
  Task<void> sleep_for(std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Runs t on the runtime and waits for it from a thread outside the runtime;
// rethrows what escapes t.
template <class T>
T block_on(Task<T> t) {
  namespace asio = boost::asio;
  if (detail::on_runtime_thread()) throw std::logic_error("block_on called on a runtime thread");
  auto p = std::make_shared<std::promise<detail::Slot<T>>>();
  auto fut = p->get_future();
  asio::co_spawn(
      Runtime::get().executor(),
      [](Task<T> t, std::shared_ptr<std::promise<detail::Slot<T>>> p) -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value({});
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(t), p),
      asio::detached);
  if constexpr (std::is_void_v<T>) {
    fut.get();
  } else {
    return fut.get();
  }
}

}  // namespace cov::rt

#include "runtime/async_mutex.h"
#include "runtime/channel.h"
