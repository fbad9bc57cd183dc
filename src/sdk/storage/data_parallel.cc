#include "sdk/storage/data_parallel.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/digest/digest.h"

namespace cov::sdk::storage {

namespace {

thread_local bool t_pool_thread = false;

std::atomic<bool> g_exiting{false};
std::atomic<int> g_running{0};  // items running now, on any thread

// An exit handler, registered after OpenSSL's own (it was initialised
// first), so that it runs before OpenSSL is torn down.
void stop_items_for_exit() {
  g_exiting.store(true);
  for (int i = 0; i < 2000 && g_running.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void watch_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)digest::sha256({});  // OpenSSL is initialised, its exit handler registered
    std::atexit(stop_items_for_exit);
  });
}

// Runs item i unless the process exits; false once it does.
bool run_item(const std::function<void(std::size_t)>& fn, std::size_t i) {
  g_running.fetch_add(1);
  struct Leave {
    ~Leave() { g_running.fetch_sub(1); }
  } leave;
  if (g_exiting.load()) return false;
  fn(i);
  return true;
}

std::size_t pool_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

boost::asio::thread_pool& pool() {
  static auto& p = *new boost::asio::thread_pool(pool_threads());
  return p;
}

// Shared with the helpers: one that starts after the last item was taken
// finds nothing to do and touches only this.
struct Work {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;
  std::exception_ptr failure;

  // Takes items until none is left.
  void take() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      std::exception_ptr ep;
      try {
        run_item(*fn, i);
      } catch (...) {
        ep = std::current_exception();
      }
      std::lock_guard l(mu);
      if (ep && !failure) failure = ep;
      if (++done == n) cv.notify_all();
    }
  }
};

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  watch_exit();
  if (n == 1 || t_pool_thread) {
    for (std::size_t i = 0; i < n && run_item(fn, i); ++i) {
    }
    return;
  }
  auto work = std::make_shared<Work>();
  work->fn = &fn;
  work->n = n;
  const std::size_t helpers = std::min(n - 1, pool_threads());
  for (std::size_t h = 0; h < helpers; ++h) {
    boost::asio::post(pool(), [work] {
      t_pool_thread = true;
      work->take();
    });
  }
  work->take();
  std::unique_lock l(work->mu);
  work->cv.wait(l, [&] { return work->done == work->n; });
  if (work->failure) std::rethrow_exception(work->failure);
}

void parallel_copy(void* dst, const void* src, std::size_t n) {
  constexpr std::size_t kStep = std::size_t{2} << 20;
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  parallel_for((n + kStep - 1) / kStep, [&](std::size_t i) {
    const std::size_t at = i * kStep;
    std::memcpy(d + at, s + at, std::min(kStep, n - at));
  });
}

bool exiting() { return g_exiting.load(std::memory_order_relaxed); }

}  // namespace cov::sdk::storage
