#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>

namespace cov::rt {
namespace asio = boost::asio;

namespace {
std::mutex g_mu;
int g_count = 0;
Runtime* g_runtime = nullptr;
thread_local bool t_runtime_thread = false;

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 2u, 8u);
}

// Waking a sleeping thread costs tens of microseconds on virtual machines,
// more than a whole small request. A worker that has just run something keeps
// polling for a short while before it sleeps, so the next step of a call in
// flight finds it awake.
void run_worker(asio::io_context& io, std::atomic<bool>& awake) {
  using namespace std::chrono;
  constexpr auto kSpin = microseconds(200);
  while (!io.stopped()) {
    awake.store(false, std::memory_order_relaxed);
    if (io.run_one() == 0) break;  // stopped
    awake.store(true, std::memory_order_relaxed);
    auto until = steady_clock::now() + kSpin;
    while (!io.stopped()) {
      if (io.poll() > 0) {
        until = steady_clock::now() + kSpin;
        continue;
      }
      if (steady_clock::now() >= until) break;
      std::this_thread::yield();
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
std::shared_ptr<Clock>& clock_slot() {
  static std::shared_ptr<Clock> c = std::make_shared<SteadyClock>();
  return c;
}
}  // namespace

namespace detail {
bool on_runtime_thread() { return t_runtime_thread; }
}  // namespace detail

Runtime::Runtime() : blocking_pool_(4) {
  unsigned n = worker_count();
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->work.emplace(asio::make_work_guard(w->io));
    w->thread = std::thread([w = w.get()] {
      // Named so that profilers and debuggers tell the runtime's threads apart.
      pthread_setname_np(pthread_self(), "cov-worker");
      t_runtime_thread = true;
      run_worker(w->io, w->awake);
    });
    workers_.push_back(std::move(w));
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard l(hooks_mu_);
    hooks.swap(stop_hooks_);
  }
  for (auto& h : hooks) h();
  blocking_pool_.stop();
  blocking_pool_.join();
  for (auto& w : workers_) {
    w->work.reset();
    w->io.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers_.clear();
}

Runtime& Runtime::acquire() {
  std::lock_guard l(g_mu);
  if (g_count++ == 0) g_runtime = new Runtime();
  return *g_runtime;
}

void Runtime::release() {
  Runtime* r = nullptr;
  {
    std::lock_guard l(g_mu);
    assert(g_count > 0);
    if (g_count == 0 || --g_count > 0) return;
    r = std::exchange(g_runtime, nullptr);
  }
  // Joined outside the lock: stop hooks may still look the runtime up.
  delete r;
}

Runtime& Runtime::get() {
  std::lock_guard l(g_mu);
  assert(g_runtime);
  return *g_runtime;
}

asio::any_io_executor Runtime::executor() {
  // A worker that is awake takes new work without a wake-up; rotate the
  // starting point so that under load every awake worker gets its share.
  const unsigned n = static_cast<unsigned>(workers_.size());
  unsigned start = next_.fetch_add(1, std::memory_order_relaxed);
  for (unsigned k = 0; k < n; ++k) {
    Worker& w = *workers_[(start + k) % n];
    if (w.awake.load(std::memory_order_relaxed)) return w.io.get_executor();
  }
  return workers_[start % n]->io.get_executor();
}

void Runtime::spawn(Task<void> task, std::function<void(std::exception_ptr)> on_done) {
  asio::co_spawn(executor(), std::move(task),
                 [on_done = std::move(on_done)](std::exception_ptr ep) { on_done(ep); });
}

void Runtime::on_stop(std::function<void()> hook) {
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
