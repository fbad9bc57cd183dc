// The process-wide asynchronous runtime: worker threads, the blocking pool,
// the injectable clock every timer and retry wait goes through, task spawning
// with failure capture, the low-level wait (Waker, suspend), bounded
// channels and the async mutex. The pipe, the bounded windows and the
// one-shot slot have headers of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// The parts of Asio the runtime uses, not <boost/asio.hpp>: sockets, streams
// and buffers are libcurl's business, and every file includes this header.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cov::rt {

// g++ 12 mishandles some expressions inside a co_await: a temporary with a
// destructor (a lambda with captures, a std::function, a braced list) may be
// destroyed twice or too early, and a co_await inside ?: is miscompiled.
// Coroutines therefore name such values before awaiting them, use plain
// functions or plain-pointer captures, and split ?: into two statements;
// the places that do so say "(g++ 12: see rt::Task)".
template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
// Where a suspended coroutine's resumption waits: taken once, by a wake-up or
// by the task's cancellation, whichever comes first.
class WakeState {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr)>;
  WakeState(boost::asio::any_io_executor ex, Handler h) : ex_(std::move(ex)), h_(std::move(h)) {}
  // Posts the resumption to the coroutine's executor; false when it was
  // already taken.
  bool fire(std::exception_ptr ep);

 private:
  std::mutex mu_;
  boost::asio::any_io_executor ex_;
  Handler h_;
};

std::exception_ptr aborted();
}  // namespace detail

// A suspended coroutine's resumption: the low-level wait that channels,
// windows and slots are built from. Code outside the runtime uses it only
// where none of those fits (a wake-up from a thread of its own, a wait on a
// condition of its own). wake() posts the resumption to the coroutine's own
// executor, so it may be called from any thread (the HTTP transport's
// included). Once the coroutine was cancelled, a late wake() does nothing.
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<detail::WakeState> s) : s_(std::move(s)) {}
  explicit operator bool() const { return static_cast<bool>(s_); }
  void wake() {
    if (auto s = std::move(s_)) s->fire(nullptr);
  }

 private:
  std::shared_ptr<detail::WakeState> s_;
};

namespace detail {
template <class Reg>
boost::asio::awaitable<void> suspend_with(Reg& reg, bool cancellable) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(std::exception_ptr)>(
      [&reg, cancellable](auto h) {
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h);
        auto s = std::make_shared<WakeState>(std::move(ex), WakeState::Handler(std::move(h)));
        if (cancellable && slot.is_connected()) {
          slot.assign([s](boost::asio::cancellation_type) { s->fire(aborted()); });
        }
        reg(Waker(s));
      },
      boost::asio::use_awaitable);
}
}  // namespace detail

// Suspends the caller and hands `reg` its Waker once it is suspended; `reg`
// either stores the Waker or wakes it at once. The task's cancellation
// resumes the caller at once with operation_aborted thrown, so whatever
// keeps the Waker must hold nothing that lives in the caller's frame.
template <class Reg>
boost::asio::awaitable<void> suspend(Reg reg) {
  co_await detail::suspend_with(reg, true);
}

// The same, never resumed by cancellation: for waits that hand values
// through pointers into the caller's frame (channels, the async mutex).
template <class Reg>
boost::asio::awaitable<void> suspend_pinned(Reg reg) {
  co_await detail::suspend_with(reg, false);
}

namespace detail {
// Result of a blocking call carried back to the awaiting coroutine; void
// becomes monostate so one code path serves both.
template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
bool on_runtime_thread();
}  // namespace detail

class Runtime;

// The tasks of one owner (a Node environment): aborting the scope cancels
// every task spawned in it, and those spawned into it later at once.
class Scope {
 public:
  void abort();
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> aborted_{false};
};

namespace detail {
class FilePool;
struct TaskEntry;

// What a blocking job hands back to its waiter.
template <class S>
struct BlockingSlot {
  std::mutex mu;
  bool done = false;
  bool timed_out = false;
  std::exception_ptr ep;
  std::optional<S> out;
  Waker waiter;
};

template <class F, class S>
void run_into(F& f, BlockingSlot<S>& slot) {
  using R = std::invoke_result_t<F&>;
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
  Waker w;
  {
    std::lock_guard l(slot.mu);
    slot.done = true;
    slot.ep = ep;
    // Constructed in place: results need only be movable, not assignable.
    if (out) slot.out.emplace(std::move(*out));
    w = std::move(slot.waiter);
  }
  w.wake();
}

void post_file_job(FilePool& pool, std::move_only_function<void()> job);
}  // namespace detail

class Runtime {
 public:
  // Starts the runtime on the first acquire; later calls only count.
  static Runtime& acquire();
  // The last release cancels every task, waits for them to end, then stops
  // and joins every thread the runtime owns (a thread stuck in a file read
  // is left behind, never waited for).
  static void release();
  // The running runtime; precondition: acquired.
  static Runtime& get();
  // Stops the runtime for good because the process exits: tasks are
  // cancelled and drained, threads stopped; later calls are refused.
  // Registered with atexit, and called earlier by embedders that know
  // (static objects may already be gone when atexit handlers run).
  static void stop_for_exit();
  // True once the process has begun to exit: nothing may call into the
  // embedder any more.
  static bool exiting();

  boost::asio::any_io_executor executor();

  // Runs `task`; on_done(nullptr) when it returns, on_done(ep) when an
  // exception escapes it (operation_aborted when it was cancelled). Called
  // once, on a worker thread, or at once when the scope or the runtime is
  // already stopping.
  void spawn(Task<void> task, std::function<void(std::exception_ptr)> on_done,
             std::shared_ptr<Scope> scope = {});

  // Runs f() on the blocking pool (file reads, anything that may block for
  // long) and resumes the caller on its own executor. The pool grows while
  // its threads are busy, so jobs stuck in open() or read() cannot take it
  // all. The wait is cancelled with the task; f must own what it uses.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F f);

  // The same within `limit`: nullopt when f has not returned by then (it
  // goes on running and its result is dropped).
  template <class F>
  Task<std::optional<detail::Slot<std::invoke_result_t<F>>>> blocking_within(
      std::chrono::nanoseconds limit, F f);

  // Runs f() on the blocking pool without waiting for it.
  template <class F>
  void post_blocking(F f) {
    detail::post_file_job(*files_, std::move(f));
  }

  // Runs f() on the compute pool: short CPU work (decoding) that never
  // blocks, kept apart from file work so that a stuck read never delays it.
  template <class F>
  void post_compute(F f) {
    boost::asio::post(compute_pool_, std::move(f));
  }

  // Called (in registration order) by the last release after the tasks
  // have ended and before the worker threads stop; services such as the
  // HTTP transport join their threads here.
  void on_stop(std::function<void()> hook);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

 private:
  friend class Scope;
  Runtime();
  void stop();
  bool stopped_ = false;
  void cancel_scope(const Scope* scope);

  // One io_context per worker thread: a task stays on the thread it was
  // given (see pick_worker), so wake-ups never contend on one shared queue.
  struct Worker {
    std::unique_ptr<boost::asio::io_context> io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    // Whether it sleeps, naps or polls (see run_worker).
    std::atomic<int> mode{0};
    // Spawned tasks placed here that have not ended.
    std::atomic<int> tasks{0};
    // When it last had nothing left to run (steady clock, nanoseconds).
    std::atomic<std::int64_t> caught_up{0};
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
  unsigned pick_worker();
  boost::asio::thread_pool compute_pool_;
  std::shared_ptr<detail::FilePool> files_;
  std::mutex hooks_mu_;
  std::vector<std::function<void()>> stop_hooks_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::vector<std::shared_ptr<detail::TaskEntry>> tasks_;
  bool stopping_ = false;
};

template <class F>
Task<std::invoke_result_t<F>> Runtime::blocking(F f) {
  using R = std::invoke_result_t<F>;
  using S = detail::Slot<R>;
  auto slot = std::make_shared<detail::BlockingSlot<S>>();
  detail::post_file_job(*files_,
                        [slot, f = std::move(f)]() mutable { detail::run_into(f, *slot); });
  co_await suspend([&slot](Waker w) {
    std::unique_lock l(slot->mu);
    if (slot->done) {
      l.unlock();
      w.wake();
      return;
    }
    slot->waiter = std::move(w);
  });
  std::lock_guard l(slot->mu);
  if (slot->ep) std::rethrow_exception(slot->ep);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->out);
}

template <class F>
Task<std::optional<detail::Slot<std::invoke_result_t<F>>>> Runtime::blocking_within(
    std::chrono::nanoseconds limit, F f) {
  namespace asio = boost::asio;
  using S = detail::Slot<std::invoke_result_t<F>>;
  auto slot = std::make_shared<detail::BlockingSlot<S>>();
  detail::post_file_job(*files_,
                        [slot, f = std::move(f)]() mutable { detail::run_into(f, *slot); });
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([slot](boost::system::error_code ec) {
    if (ec) return;
    Waker w;
    {
      std::lock_guard l(slot->mu);
      slot->timed_out = true;
      w = std::move(slot->waiter);
    }
    w.wake();
  });
  co_await suspend([&slot](Waker w) {
    std::unique_lock l(slot->mu);
    if (slot->done || slot->timed_out) {
      l.unlock();
      w.wake();
      return;
    }
    slot->waiter = std::move(w);
  });
  timer.cancel();
  std::lock_guard l(slot->mu);
  if (!slot->done) co_return std::nullopt;
  if (slot->ep) std::rethrow_exception(slot->ep);
  co_return std::move(slot->out);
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
