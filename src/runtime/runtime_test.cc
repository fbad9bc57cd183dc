#include "runtime/runtime.h"

#include <dirent.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace cov::rt {
namespace {
using namespace std::chrono_literals;

int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct RuntimeScope {
  RuntimeScope() { Runtime::acquire(); }
  ~RuntimeScope() { Runtime::release(); }
};

TEST(Runtime, AcquireReleaseCyclesJoinEveryThread) {
  int before = thread_count();
  for (int i = 0; i < 5; ++i) {
    Runtime::acquire();
    Runtime::acquire();  // counted: the inner release keeps it running
    Runtime::release();
    EXPECT_EQ(block_on([]() -> Task<int> { co_return 7; }()), 7);
    EXPECT_GT(thread_count(), before);
    Runtime::release();
    EXPECT_EQ(thread_count(), before);
  }
}

TEST(Runtime, SpawnReportsReturnAndPanicOnWorker) {
  RuntimeScope rt;
  std::promise<std::pair<bool, std::string>> done;
  Runtime::get().spawn([]() -> Task<void> { co_return; }(),
                       [&](std::exception_ptr ep) {
                         done.set_value({ep == nullptr, ""});
                       });
  EXPECT_TRUE(done.get_future().get().first);

  std::promise<std::string> panic;
  Runtime::get().spawn(
      []() -> Task<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      [&](std::exception_ptr ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          panic.set_value(std::string(e.what()) + (detail::on_runtime_thread() ? "@worker" : ""));
        }
      });
  EXPECT_EQ(panic.get_future().get(), "boom@worker");
}

TEST(Runtime, BlockOnRethrows) {
  RuntimeScope rt;
  EXPECT_THROW(block_on([]() -> Task<void> {
                 throw std::runtime_error("x");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Runtime, BlockingRunsOffTheWorkersAndResumesOnOne) {
  RuntimeScope rt;
  auto r = block_on([]() -> Task<std::string> {
    bool off = co_await Runtime::get().blocking([] { return !detail::on_runtime_thread(); });
    co_await Runtime::get().blocking([] {});
    std::string failure;
    try {
      co_await Runtime::get().blocking([]() -> int { throw std::runtime_error("bad"); });
    } catch (const std::exception& e) {
      failure = e.what();
    }
    co_return std::string(off ? "off" : "on") + (detail::on_runtime_thread() ? "/worker/" : "/?/") +
        failure;
  }());
  EXPECT_EQ(r, "off/worker/bad");
}

TEST(Clock, ManualClockRecordsSleepsWithoutWaiting) {
  RuntimeScope rt;
  auto manual = std::make_shared<ManualClock>();
  set_clock(manual);
  auto t0 = std::chrono::steady_clock::now();
  block_on([]() -> Task<void> {
    co_await sleep_for(150ms);
    co_await sleep_for(2400ms);
    co_await sleep_for(3600s);
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(manual->sleeps(), (std::vector<std::chrono::nanoseconds>{150ms, 2400ms, 3600s}));
  EXPECT_EQ(manual->now(), 150ms + 2400ms + 3600s);
  set_clock(nullptr);
  EXPECT_NE(clock(), manual);
}

TEST(Clock, DefaultClockReallySleeps) {
  RuntimeScope rt;
  auto c = clock();
  auto t0 = c->now();
  block_on(sleep_for(5ms));
  EXPECT_GE(c->now() - t0, 5ms);
}

TEST(Channel, BoundedDeliversInOrderAndDrainsAfterClose) {
  RuntimeScope rt;
  auto got = block_on([]() -> Task<std::vector<int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    Channel<int> ch(2);
    std::atomic<int> sent{0};
    // The producer outruns the consumer; capacity 2 holds it back.
    boost::asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(co_await ch.send(i));
            sent++;
          }
          ch.close();
        },
        boost::asio::detached);
    std::vector<int> out;
    co_await sleep_for(10ms);
    EXPECT_LE(sent.load(), 3);
    while (auto v = co_await ch.receive()) out.push_back(*v);
    EXPECT_FALSE(co_await ch.send(1));
    co_return out;
  }());
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, RendezvousAndCloseWakesWaiters) {
  RuntimeScope rt;
  auto r = block_on([]() -> Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    Channel<std::string> ch(0);
    std::promise<bool> sender_result;
    boost::asio::co_spawn(
        ex, [&]() -> Task<void> { sender_result.set_value(co_await ch.send("a")); },
        boost::asio::detached);
    auto a = co_await ch.receive();
    // A receiver blocked on an empty channel is released by close().
    boost::asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          co_await sleep_for(5ms);
          ch.close();
        },
        boost::asio::detached);
    auto none = co_await ch.receive();
    // The sender finished before close() ran (same thread, FIFO), so this
    // does not block.
    EXPECT_TRUE(sender_result.get_future().get());
    co_return *a + (none ? "value" : "closed");
  }());
  EXPECT_EQ(r, "aclosed");
}

TEST(AsyncMutex, FifoAndExclusive) {
  RuntimeScope rt;
  auto order = block_on([]() -> Task<std::vector<int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    AsyncMutex m;
    std::vector<int> order;
    std::atomic<int> inside{0}, finished{0};
    auto g = co_await m.lock();
    for (int i = 0; i < 8; ++i) {
      boost::asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            co_await sleep_for(std::chrono::milliseconds(i));  // queue up in order
            auto g = co_await m.lock();
            EXPECT_EQ(++inside, 1);
            order.push_back(i);
            co_await sleep_for(1ms);
            --inside;
            finished++;
          },
          boost::asio::detached);
    }
    co_await sleep_for(30ms);
    g.unlock();
    while (finished.load() < 8) co_await sleep_for(1ms);
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace cov::rt
