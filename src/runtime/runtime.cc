#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <deque>

namespace cov::rt {
namespace asio = boost::asio;

namespace {
std::mutex g_mu;
int g_count = 0;
Runtime* g_runtime = nullptr;
// A runtime being stopped: its tasks still look it up while they end.
Runtime* g_stopping = nullptr;
thread_local bool t_runtime_thread = false;

// What a worker does when it is not running anything.
constexpr int kAsleep = 0;   // waits until work comes: a wake-up is slow
constexpr int kNapping = 1;  // short timed waits: a wake-up is fast
constexpr int kPolling = 2;  // runs, or looks for work without waiting

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 2u, 8u);
}

// Waking a sleeping thread costs tens of microseconds on virtual machines,
// more than a whole small request, and the longer it slept the more. A worker
// that has just run something keeps polling for a short while, so the next
// step of a call in flight finds it awake. While tasks placed on it wait
// (for an answer, the next event of a stream), it then naps in short timed
// waits for a while before it sleeps for good: a napping thread wakes fast
// and costs little. `mode` tells the spawner which it does, and `caught_up`
// when it last found nothing left to run.
void run_worker(asio::io_context& io, std::atomic<int>& mode, std::atomic<std::int64_t>& caught_up,
                const std::atomic<int>& tasks) {
  using namespace std::chrono;
  constexpr auto kSpin = microseconds(100);
  constexpr auto kNap = microseconds(100);
  constexpr auto kNaps = milliseconds(20);
  bool ran = false;
  while (!io.stopped()) {
    if (!ran) {
      mode.store(kAsleep, std::memory_order_relaxed);
      if (io.run_one() == 0) break;  // stopped
    }
    mode.store(kPolling, std::memory_order_relaxed);
    ran = false;
    auto until = steady_clock::now() + kSpin;
    while (!io.stopped()) {
      if (io.poll() > 0) {
        until = steady_clock::now() + kSpin;
        continue;
      }
      auto now = steady_clock::now();
      caught_up.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      if (now >= until) break;
      std::this_thread::yield();
    }
    mode.store(kNapping, std::memory_order_relaxed);
    const auto naps_end = steady_clock::now() + kNaps;
    while (!io.stopped() && tasks.load(std::memory_order_relaxed) > 0 &&
           steady_clock::now() < naps_end) {
      if (io.run_one_for(kNap) > 0) {
        ran = true;
        break;
      }
      // A nap that ran nothing says the worker keeps up; one held by a long
      // task inside run_one_for says nothing, so it gets no more work.
      caught_up.store(steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
}

class SteadyClock final : public Clock {
 public:
  std::chrono::nanoseconds now() override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  Task<void> sleep_for(std::chrono::nanoseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }
};

std::mutex g_clock_mu;
// Never destroyed: a worker may still sleep while the process exits.
std::shared_ptr<Clock>& clock_slot() {
  static auto* c = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
  return *c;
}
}  // namespace

namespace detail {
bool on_runtime_thread() { return t_runtime_thread; }

bool WakeState::fire(std::exception_ptr ep) {
  Handler h;
  {
    std::lock_guard l(mu_);
    if (!h_) return false;
    h.swap(h_);
  }
  asio::post(ex_, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
  return true;
}

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

struct TaskEntry {
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  std::shared_ptr<const Scope> scope;
  bool done = false;  // on the task's executor only
};

// Threads for work that may block for long (open() and read() of a file on
// a hung mount, a FIFO nobody writes to). A job never waits for a free
// thread: the pool grows up to kMaxThreads, and threads idle for a while
// end. Stopping joins only the idle threads; one stuck in a system call is
// left behind and ends with the process.
class FilePool : public std::enable_shared_from_this<FilePool> {
 public:
  static constexpr unsigned kMaxThreads = 64;

  void post(std::move_only_function<void()> job) {
    bool spawn = false;
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(job));
      if (idle_ >= jobs_.size()) {
        cv_.notify_one();
      } else if (threads_.size() < kMaxThreads) {
        spawn = true;
      } else {
        cv_.notify_one();
      }
      if (spawn) {
        auto t = std::make_shared<Thread>();
        threads_.push_back(t);
        t->thread = std::thread([self = shared_from_this(), t] { self->run(*t); });
      }
    }
  }

  void stop() {
    std::vector<std::shared_ptr<Thread>> all;
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      all.swap(threads_);
      cv_.notify_all();
    }
    for (auto& t : all) {
      std::unique_lock l(mu_);
      if (t->busy) {
        // Stuck or slow: it finds the pool stopped once it returns.
        t->thread.detach();
        continue;
      }
      l.unlock();
      t->thread.join();
    }
  }

 private:
  struct Thread {
    std::thread thread;
    bool busy = true;  // under mu_
  };

  void run(Thread& self) {
    pthread_setname_np(pthread_self(), "cov-blocking");
    std::unique_lock l(mu_);
    for (;;) {
      self.busy = false;
      ++idle_;
      bool woke =
          cv_.wait_for(l, std::chrono::seconds(30), [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      self.busy = true;
      if (stopping_ && jobs_.empty()) break;
      if (!woke) {
        // Idle for long: end unless stopping has taken this thread.
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [&](const auto& t) { return t.get() == &self; });
        if (it == threads_.end()) continue;
        (*it)->thread.detach();
        threads_.erase(it);
        break;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      job = nullptr;
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::shared_ptr<Thread>> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

void post_file_job(FilePool& pool, std::move_only_function<void()> job) {
  pool.post(std::move(job));
}
}  // namespace detail

namespace {
// Stopped runtimes' io_contexts are kept, never destroyed: a thread left
// stuck in a file read may still post its completion to one, and its
// pending handlers must never run the destructors of abandoned calls.
std::vector<std::unique_ptr<asio::io_context>>& retired() {
  static auto* v = new std::vector<std::unique_ptr<asio::io_context>>();
  return *v;
}
std::atomic<bool> g_exiting{false};
}  // namespace

Runtime::Runtime() : compute_pool_(4), files_(std::make_shared<detail::FilePool>()) {
  clock();  // made before any task runs, so that exit never sees it half gone
  unsigned n = worker_count();
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->io = std::make_unique<asio::io_context>(1);
    w->work.emplace(asio::make_work_guard(*w->io));
    w->thread = std::thread([w = w.get()] {
      // Named so that profilers and debuggers tell the runtime's threads apart.
      pthread_setname_np(pthread_self(), "cov-worker");
      t_runtime_thread = true;
      run_worker(*w->io, w->mode, w->caught_up, w->tasks);
    });
    workers_.push_back(std::move(w));
  }
}

Runtime::~Runtime() {
  stop();
  std::lock_guard l(g_mu);
  for (auto& w : workers_) retired().push_back(std::move(w->io));
}

void Runtime::stop() {
  using namespace std::chrono;
  if (stopped_) return;
  stopped_ = true;
  // Every task is cancelled and ends (its transfers aborted, its waits
  // abandoned) before anything it might still use is stopped.
  {
    std::unique_lock l(tasks_mu_);
    stopping_ = true;
    for (auto& e : tasks_) {
      asio::post(e->ex, [e] {
        if (!e->done) e->signal.emit(asio::cancellation_type::terminal);
      });
    }
    tasks_cv_.wait_for(l, seconds(5), [&] { return tasks_.empty(); });
  }
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard l(hooks_mu_);
    hooks.swap(stop_hooks_);
  }
  for (auto& h : hooks) h();
  compute_pool_.join();
  files_->stop();
  for (auto& w : workers_) {
    w->work.reset();
    w->io->stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Runtime::cancel_scope(const Scope* scope) {
  std::lock_guard l(tasks_mu_);
  for (auto& e : tasks_) {
    if (e->scope.get() != scope) continue;
    asio::post(e->ex, [e] {
      if (!e->done) e->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

void Scope::abort() {
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard l(g_mu);
  if (Runtime* r = g_runtime ? g_runtime : g_stopping) r->cancel_scope(this);
}

void Runtime::stop_for_exit() {
  g_exiting.store(true, std::memory_order_release);
  Runtime* r = nullptr;
  {
    std::lock_guard l(g_mu);
    r = g_runtime;
  }
  // Stopped, never freed: environments still running (workers about to be
  // ended) keep finding it, and it refuses their new calls.
  if (r) r->stop();
}

bool Runtime::exiting() { return g_exiting.load(std::memory_order_acquire); }

Runtime& Runtime::acquire() {
  std::lock_guard l(g_mu);
  if (g_count++ == 0) {
    g_runtime = new Runtime();
    // The main thread's environment is not cleaned up when the process
    // exits: the runtime then stops here, before the libraries it uses
    // are torn down (their exit handlers were registered earlier).
    static bool registered = (std::atexit(&Runtime::stop_for_exit), true);
    (void)registered;
  }
  return *g_runtime;
}

void Runtime::release() {
  Runtime* r = nullptr;
  {
    std::lock_guard l(g_mu);
    assert(g_count > 0);
    if (g_count == 0 || --g_count > 0) return;
    r = std::exchange(g_runtime, nullptr);
    g_stopping = r;
  }
  // Stopped outside the lock: ending tasks and stop hooks still look the
  // runtime up.
  r->stop();
  {
    std::lock_guard l(g_mu);
    if (g_stopping == r) g_stopping = nullptr;
  }
  delete r;
}

Runtime& Runtime::get() {
  std::lock_guard l(g_mu);
  assert(g_runtime || g_stopping);
  return g_runtime ? *g_runtime : *g_stopping;
}

unsigned Runtime::pick_worker() {
  // New work goes to the first worker awake (polling or napping) that keeps
  // up (it ran out of work moments ago) and carries few tasks, so a lone caller's calls keep
  // one warm worker (its caches, no wake-up) and many calls that mostly
  // wait share a few, while the others sleep instead of polling. Otherwise
  // a sleeping worker without a task is woken, then the worker with the
  // fewest tasks takes it. Each spawn counts on its worker at once, so a
  // burst spreads.
  constexpr int kShare = 16;
  // A polling worker checks in every few microseconds, a napping one after
  // each nap (see run_worker).
  constexpr std::int64_t kKeepsUp =
      std::chrono::nanoseconds(std::chrono::microseconds(100)).count();
  constexpr std::int64_t kNapKeepsUp =
      std::chrono::nanoseconds(std::chrono::microseconds(400)).count();
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const unsigned n = static_cast<unsigned>(workers_.size());
  for (unsigned i = 0; i < n; ++i) {
    const Worker& w = *workers_[i];
    const int mode = w.mode.load(std::memory_order_relaxed);
    if (mode != kAsleep && w.tasks.load(std::memory_order_relaxed) < kShare &&
        now - w.caught_up.load(std::memory_order_relaxed) <
            (mode == kNapping ? kNapKeepsUp : kKeepsUp))
      return i;
  }
  for (unsigned i = 0; i < n; ++i) {
    if (workers_[i]->tasks.load(std::memory_order_relaxed) == 0) return i;
  }
  unsigned best = next_.fetch_add(1, std::memory_order_relaxed) % n;
  for (unsigned i = 0; i < n; ++i) {
    if (workers_[i]->tasks.load(std::memory_order_relaxed) <
        workers_[best]->tasks.load(std::memory_order_relaxed))
      best = i;
  }
  return best;
}

asio::any_io_executor Runtime::executor() { return workers_[pick_worker()]->io->get_executor(); }

void Runtime::spawn(Task<void> task, std::function<void(std::exception_ptr)> on_done,
                    std::shared_ptr<Scope> scope) {
  auto e = std::make_shared<detail::TaskEntry>();
  Worker& w = *workers_[pick_worker()];
  w.tasks.fetch_add(1, std::memory_order_relaxed);
  e->ex = w.io->get_executor();
  e->scope = scope;
  bool refused = false;
  {
    std::lock_guard l(tasks_mu_);
    refused = stopping_ || (scope && scope->aborted());
    if (!refused) tasks_.push_back(e);
  }
  if (refused) {
    w.tasks.fetch_sub(1, std::memory_order_relaxed);
    on_done(detail::aborted());
    return;
  }
  asio::co_spawn(
      e->ex, std::move(task),
      asio::bind_cancellation_slot(
          e->signal.slot(), [this, e, &w, on_done = std::move(on_done)](std::exception_ptr ep) {
            e->done = true;
            w.tasks.fetch_sub(1, std::memory_order_relaxed);
            on_done(ep);
            std::lock_guard l(tasks_mu_);
            std::erase(tasks_, e);
            if (tasks_.empty()) tasks_cv_.notify_all();
          }));
  // Aborted while being spawned: cancel it like the others.
  if (scope && scope->aborted()) {
    asio::post(e->ex, [e] {
      if (!e->done) e->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

void Runtime::on_stop(std::function<void()> hook) {
  // Services register here right after initialising their libraries (TLS
  // among them), which add exit handlers of their own: registered again
  // now, the runtime stops before those run.
  static bool registered = (std::atexit(&Runtime::stop_for_exit), true);
  (void)registered;
  std::lock_guard l(hooks_mu_);
  stop_hooks_.push_back(std::move(hook));
}

std::shared_ptr<Clock> clock() {
  std::lock_guard l(g_clock_mu);
  return clock_slot();
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard l(g_clock_mu);
  clock_slot() = c ? std::move(c) : std::make_shared<SteadyClock>();
}

Task<void> sleep_for(std::chrono::nanoseconds d) {
  auto c = clock();
  co_await c->sleep_for(d);
}

std::chrono::nanoseconds ManualClock::now() {
  std::lock_guard l(mu_);
  return now_;
}

Task<void> ManualClock::sleep_for(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  sleeps_.push_back(d);
  now_ += d;
  co_return;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  now_ += d;
}

std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
  std::lock_guard l(mu_);
  return sleeps_;
}

}  // namespace cov::rt
