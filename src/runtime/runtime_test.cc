#include "runtime/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/pipe.h"
#include "runtime/slot.h"
#include "runtime/testing/threads.h"
#include "runtime/window.h"

namespace cov::rt {
namespace {
using namespace std::chrono_literals;

struct RuntimeScope {
  RuntimeScope() { Runtime::acquire(); }
  ~RuntimeScope() { Runtime::release(); }
};

TEST(Runtime, AcquireReleaseCyclesJoinEveryThread) {
  using testing::live_threads;
  int before = live_threads();
  for (int i = 0; i < 5; ++i) {
    Runtime::acquire();
    Runtime::acquire();  // counted: the inner release keeps it running
    Runtime::release();
    EXPECT_EQ(block_on([]() -> Task<int> { co_return 7; }()), 7);
    EXPECT_GT(live_threads(), before);
    Runtime::release();
    EXPECT_EQ(live_threads(), before);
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

TEST(Runtime, OneCallAtATimeStaysOnOneWorkerAndAHeldUpWorkerGetsNoMore) {
  RuntimeScope rt;
  auto here = []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); };
  std::set<std::thread::id> lone;
  for (int i = 0; i < 50; ++i) lone.insert(block_on(here()));
  EXPECT_EQ(lone.size(), 1u);

  // The first task holds its worker until the second one runs (bounded):
  // they meet only when the second went to another worker.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> ran;
  std::promise<void> both;
  int ended = 0;
  auto task = [&]() -> Task<void> {
    std::unique_lock l(mu);
    ran.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return ran.size() == 2; });
    co_return;
  };
  auto on_done = [&](std::exception_ptr) {
    std::lock_guard l(mu);
    if (++ended == 2) both.set_value();
  };
  Runtime::get().spawn(task(), on_done);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ran.size() == 1; });
  }
  // Held up for longer than a worker that keeps up ever is.
  for (auto until = std::chrono::steady_clock::now() + 2ms;
       std::chrono::steady_clock::now() < until;) {
  }
  Runtime::get().spawn(task(), on_done);
  both.get_future().wait();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_NE(ran[0], ran[1]);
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

// Senders that wait for room get it in the order they came, for a buffered
// channel and for a rendezvous one.
TEST(Channel, WaitingSendersAreServedFirstComeFirstServed) {
  RuntimeScope rt;
  for (std::size_t capacity : {1u, 0u}) {
    SCOPED_TRACE(capacity);
    auto got = block_on([](std::size_t capacity) -> Task<std::vector<int>> {
      auto ex = co_await boost::asio::this_coro::executor;
      Channel<int> ch(capacity);
      int queued = 0;
      for (int i = 1; i <= 4; ++i) {
        boost::asio::co_spawn(
            ex,
            [](Channel<int>* ch, int* queued, int i) -> Task<void> {
              ++*queued;  // and waits in send() before this thread runs anything else
              co_await ch->send(i);
            }(&ch, &queued, i),
            boost::asio::detached);
      }
      // The senders share this thread: once each has run, each waits.
      while (queued < 4) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      std::vector<int> out;
      for (int i = 0; i < 4; ++i) out.push_back(*co_await ch.receive());
      co_return out;
    }(capacity));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  }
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

namespace cov::rt {
namespace {

bool aborted_error(const std::exception_ptr& ep) {
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// A wait nobody ever ends by waking it.
struct Parked {
  std::mutex mu;
  std::vector<Waker> wakers;
  Task<void> park() {
    co_await suspend([this](Waker w) {
      std::lock_guard l(mu);
      wakers.push_back(std::move(w));
    });
  }
};

// A pipe whose reads block until the test closes its write end.
struct StuckPipe {
  int fds[2] = {-1, -1};
  StuckPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~StuckPipe() { release(); }
  void release() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
  std::function<int()> reader() {
    int fd = fds[0];
    return [fd] {
      char c;
      return static_cast<int>(::read(fd, &c, 1));
    };
  }
};

struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::exception_ptr> eps;
  int count = 0;
  std::function<void(std::exception_ptr)> slot() {
    return [this](std::exception_ptr ep) {
      std::lock_guard l(mu);
      eps.push_back(ep);
      ++count;
      cv.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return count >= n; });
  }
};

TEST(Scope, AbortCancelsOnlyItsOwnTasks) {
  Runtime::acquire();
  Parked parked, other;
  Outcomes a, b;
  auto sa = std::make_shared<Scope>();
  auto sb = std::make_shared<Scope>();
  for (int i = 0; i < 3; ++i) {
    Runtime::get().spawn(parked.park(), a.slot(), sa);
    Runtime::get().spawn(other.park(), b.slot(), sb);
  }
  sa->abort();
  ASSERT_TRUE(a.wait_for(3));
  for (auto& ep : a.eps) EXPECT_TRUE(aborted_error(ep));
  EXPECT_EQ(b.count, 0);
  // Spawned into an aborted scope: refused at once.
  Runtime::get().spawn(parked.park(), a.slot(), sa);
  ASSERT_TRUE(a.wait_for(4));
  EXPECT_TRUE(aborted_error(a.eps.back()));
  // A late wake-up of a cancelled wait does nothing.
  {
    std::lock_guard l(parked.mu);
    for (auto& w : parked.wakers) w.wake();
  }
  // The last release drains what is left before the threads stop.
  Runtime::release();
  EXPECT_EQ(b.count, 3);
  for (auto& ep : b.eps) EXPECT_TRUE(aborted_error(ep));
}

// Streams decode on the compute pool while their tasks wait; timers sleep;
// a file read hangs. Releasing the runtime then must end every task, never
// run one after its thread stopped, and not wait for the stuck read.
TEST(Runtime, ReleaseDrainsBusyTasksAndLeavesStuckReadsBehind) {
  StuckPipe pipe;
  Outcomes done;
  std::atomic<int> decoded{0};
  Runtime::acquire();
  auto busy = [&decoded]() -> Task<void> {
    for (;;) {
      auto slot = std::make_shared<detail::BlockingSlot<int>>();
      Runtime::get().post_compute([slot, &decoded] {
        decoded.fetch_add(1);
        auto f = [] { return 1; };
        detail::run_into(f, *slot);
      });
      co_await suspend([&slot](Waker w) {
        std::unique_lock l(slot->mu);
        if (slot->done) {
          l.unlock();
          w.wake();
          return;
        }
        slot->waiter = std::move(w);
      });
    }
  };
  for (int i = 0; i < 16; ++i) Runtime::get().spawn(busy(), done.slot());
  Runtime::get().spawn(sleep_for(1h), done.slot());
  for (int i = 0; i < 6; ++i) {
    Runtime::get().spawn(
        [](std::function<int()> read) -> Task<void> {
          co_await Runtime::get().blocking(std::move(read));
        }(pipe.reader()),
        done.slot());
  }
  while (decoded.load() < 1000) std::this_thread::yield();
  Runtime::release();
  EXPECT_EQ(done.count, 16 + 1 + 6);
  for (auto& ep : done.eps) EXPECT_TRUE(aborted_error(ep));
  pipe.release();  // the reads left behind return now
}

TEST(Runtime, BlockingWithinGivesUpOnAStuckJobAndTheBlockingPoolGrows) {
  RuntimeScope rt;
  StuckPipe pipe;
  auto r = block_on([read = pipe.reader()]() -> Task<std::string> {
    // More stuck jobs than a fixed pool would have threads.
    std::string out;
    for (int i = 0; i < 6; ++i) {
      auto t = co_await Runtime::get().blocking_within(20ms, read);
      out += t ? "done " : "timeout ";
    }
    auto quick = co_await Runtime::get().blocking_within(10s, [] { return 7; });
    out += quick ? std::to_string(*quick) : "timeout";
    co_return out;
  }());
  EXPECT_EQ(r, "timeout timeout timeout timeout timeout timeout 7");
  pipe.release();
}

// The bounded windows and the one-shot slot, driven step by step: every task
// waits on a gate the test opens, so which task ends when is the test's
// choice and nothing depends on timing.

struct TaskFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one scripted run did. Item i ends with gate i: with its index, or
// with TaskFault "Ei". A task item starts, waits on its gate and ends; a
// slot item is the gate itself.
struct Script {
  explicit Script(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) gates.push_back(std::make_shared<OneShot<int>>());
  }
  std::vector<std::shared_ptr<OneShot<int>>> gates;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::size_t> started;
  std::size_t finished = 0;
  std::vector<std::string> got;
  bool done = false;
  std::exception_ptr error;
  // On the consumer only: items started, results taken, the most started
  // and not yet taken at once.
  std::size_t made = 0, taken = 0, widest = 0;

  template <class P>
  bool wait(P p) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, p);
  }
  void update(const std::function<void()>& f) {
    {
      std::lock_guard l(mu);
      f();
    }
    cv.notify_all();
  }
  void note_start(std::size_t i) {
    ++made;
    widest = std::max(widest, made - taken);
    update([&] { started.insert(i); });
  }
};

enum class Form { Ordered, OrderedSlots, Unordered };

Task<int> gated(Script* run, std::size_t i) {
  int v = 0;
  std::exception_ptr ep;
  try {
    v = co_await run->gates[i]->take();
  } catch (...) {
    ep = std::current_exception();
  }
  run->update([&] { ++run->finished; });
  if (ep) std::rethrow_exception(ep);
  co_return v;
}

void open_gate(Script& run, Form form, std::size_t i, bool fail) {
  if (fail) {
    run.gates[i]->fail(std::make_exception_ptr(TaskFault("E" + std::to_string(i))));
  } else {
    run.gates[i]->set(static_cast<int>(i));
  }
  if (form == Form::OrderedSlots) run.update([&] { ++run.finished; });
}

template <Form F>
auto make_window(Script* run, std::size_t n, std::size_t width) {
  auto task = [run](std::size_t i) {
    run->note_start(i);
    return gated(run, i);
  };
  if constexpr (F == Form::Unordered) {
    return UnorderedWindow<int>(n, width, UnorderedWindow<int>::Make(task));
  } else if constexpr (F == Form::Ordered) {
    return OrderedWindow<int>(n, width, OrderedWindow<int>::Make(task));
  } else {
    return OrderedWindow<int>(n, width, OrderedWindow<int>::Start([run](std::size_t i) {
                                run->note_start(i);
                                return run->gates[i];
                              }));
  }
}

template <Form F>
Task<void> consume(Script* run, std::size_t n, std::size_t width) {
  auto window = make_window<F>(run, n, width);
  for (;;) {
    std::string item;
    try {
      auto v = co_await window.next();
      if (!v) break;
      item = std::to_string(*v);
    } catch (const TaskFault& e) {
      item = e.what();
    }
    ++run->taken;
    run->update([&] { run->got.push_back(item); });
  }
}

void start(Script& run, Form form, std::size_t n, std::size_t width,
           std::shared_ptr<Scope> scope = {}) {
  // Only the task that runs is made: an awaitable assigned over leaks its frame.
  auto make = [&]() -> Task<void> {
    switch (form) {
      case Form::Ordered:
        return consume<Form::Ordered>(&run, n, width);
      case Form::OrderedSlots:
        return consume<Form::OrderedSlots>(&run, n, width);
      case Form::Unordered:
        break;
    }
    return consume<Form::Unordered>(&run, n, width);
  };
  Runtime::get().spawn(
      make(),
      [&run](std::exception_ptr ep) {
        run.update([&] {
          run.error = ep;
          run.done = true;
        });
      },
      std::move(scope));
}

TEST(BoundedWindow, OrderBoundAndFailures) {
  // `opens`: the gates in the order the test opens them, each once its item
  // has started and the one opened before has ended; ~i makes item i fail.
  struct Case {
    const char* name;
    Form form;
    std::size_t n, width;
    std::vector<int> opens;
    std::vector<std::string> want;
    std::size_t widest;
  };
  const std::vector<Case> cases = {
      {"nothing to run", Form::Ordered, 0, 3, {}, {}, 0},
      {"nothing to run, slots", Form::OrderedSlots, 0, 3, {}, {}, 0},
      {"nothing to run, unordered", Form::Unordered, 0, 3, {}, {}, 0},
      {"later items end first: index order kept",
       Form::Ordered,
       4,
       2,
       {1, 0, 3, 2},
       {"0", "1", "2", "3"},
       2},
      {"later slots filled first: index order kept",
       Form::OrderedSlots,
       4,
       2,
       {1, 0, 3, 2},
       {"0", "1", "2", "3"},
       2},
      {"later items end first: finish order",
       Form::Unordered,
       4,
       2,
       {1, 0, 3, 2},
       {"1", "0", "3", "2"},
       2},
      {"width 0 runs one at a time", Form::Ordered, 3, 0, {0, 1, 2}, {"0", "1", "2"}, 1},
      {"width 0 runs one at a time, unordered",
       Form::Unordered,
       3,
       0,
       {0, 1, 2},
       {"0", "1", "2"},
       1},
      {"wider than the work", Form::Unordered, 3, 8, {2, 1, 0}, {"2", "1", "0"}, 3},
      {"a failure in its turn, the rest delivered",
       Form::Ordered,
       3,
       3,
       {2, ~1, 0},
       {"0", "E1", "2"},
       3},
      {"a failed slot in its turn, the rest delivered",
       Form::OrderedSlots,
       3,
       3,
       {2, ~1, 0},
       {"0", "E1", "2"},
       3},
      {"a failure as it ends, the rest delivered",
       Form::Unordered,
       3,
       3,
       {2, ~1, 0},
       {"2", "E1", "0"},
       3},
  };
  RuntimeScope rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script run(c.n);
    start(run, c.form, c.n, c.width);
    for (std::size_t k = 0; k < c.opens.size(); ++k) {
      const int open = c.opens[k];
      const auto i = static_cast<std::size_t>(open < 0 ? ~open : open);
      ASSERT_TRUE(run.wait([&] { return run.started.contains(i); }));
      open_gate(run, c.form, i, open < 0);
      ASSERT_TRUE(run.wait([&] { return run.finished == k + 1; }));
    }
    ASSERT_TRUE(run.wait([&] { return run.done; }));
    EXPECT_EQ(run.error, nullptr);
    EXPECT_EQ(run.got, c.want);
    EXPECT_EQ(run.made, c.n);
    EXPECT_EQ(run.widest, c.widest);
  }
}

// The caller's wait ends with its cancellation; the items it waited for
// finish later, unobserved, with what they captured still alive.
TEST(BoundedWindow, CancelledCallerLeavesItemsToFinish) {
  RuntimeScope rt;
  for (Form form : {Form::Ordered, Form::OrderedSlots, Form::Unordered}) {
    SCOPED_TRACE(static_cast<int>(form));
    Script run(2);
    auto scope = std::make_shared<Scope>();
    start(run, form, 2, 2, scope);
    ASSERT_TRUE(run.wait([&] { return run.started.size() == 2; }));
    scope->abort();
    ASSERT_TRUE(run.wait([&] { return run.done; }));
    EXPECT_TRUE(aborted_error(run.error));
    open_gate(run, form, 0, false);
    open_gate(run, form, 1, true);
    ASSERT_TRUE(run.wait([&] { return run.finished == 2; }));
    EXPECT_TRUE(run.got.empty());
  }
}

// The value is there before the wait, comes while the task waits (set by a
// task that can run only once the waiter has suspended), or never reaches a
// wait that was cancelled.
TEST(OneShot, SetBeforeOrDuringTheWaitOrTheWaitCancelled) {
  RuntimeScope rt;
  enum class When { Before, During, Cancelled };
  for (When when : {When::Before, When::During, When::Cancelled}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto slot = std::make_shared<OneShot<std::string>>();
    if (when == When::Before) slot->set("early");
    auto scope = std::make_shared<Scope>();
    Script run(0);
    Runtime::get().spawn(
        [](std::shared_ptr<OneShot<std::string>> slot, bool during, Script* run) -> Task<void> {
          if (during) {
            // Same executor: it runs once this task is suspended.
            auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(
                ex,
                [](std::shared_ptr<OneShot<std::string>> slot) -> Task<void> {
                  slot->set("during");
                  co_return;
                }(slot),
                boost::asio::detached);
          }
          run->update([&] { run->started.insert(0); });
          auto v = co_await slot->take();
          run->update([&] { run->got.push_back(v); });
        }(slot, when == When::During, &run),
        [&run](std::exception_ptr ep) {
          run.update([&] {
            run.error = ep;
            run.done = true;
          });
        },
        scope);
    if (when == When::Cancelled) {
      ASSERT_TRUE(run.wait([&] { return run.started.contains(0); }));
      scope->abort();
    }
    ASSERT_TRUE(run.wait([&] { return run.done; }));
    if (when == When::Cancelled) {
      slot->set("late");  // goes nowhere
      EXPECT_TRUE(aborted_error(run.error));
      EXPECT_TRUE(run.got.empty());
    } else {
      EXPECT_EQ(run.error, nullptr);
      EXPECT_EQ(run.got, std::vector<std::string>{when == When::Before ? "early" : "during"});
    }
  }
}

// A pipe closes for its receiver once the last sender handle is gone (what
// is buffered still comes first) and for its senders once the receiver is
// gone; a watcher is poked by each item and by the close.
TEST(Pipe, ClosesWithItsHandlesAndPokesWatchers) {
  RuntimeScope rt;
  auto [tx, rx] = make_pipe<int>(2);
  auto seen = std::make_shared<Notifier>();
  rx.watch(seen);
  PipeSender<int> other = tx;
  int one = 1;
  ASSERT_EQ(tx.try_send(one), SendResult::Sent);
  block_on(seen->wait());
  tx.reset();
  EXPECT_TRUE(rx.ready());
  other.reset();
  block_on(seen->wait());
  bool closed = true;
  EXPECT_EQ(rx.try_receive(closed), std::optional<int>(1));
  EXPECT_FALSE(closed);
  EXPECT_EQ(rx.try_receive(closed), std::nullopt);
  EXPECT_TRUE(closed);
  EXPECT_EQ(block_on(rx.receive()), std::nullopt);

  auto [tx2, rx2] = make_pipe<int>(1);
  rx2.close();
  int two = 2;
  EXPECT_EQ(tx2.try_send(two), SendResult::Closed);
  EXPECT_FALSE(block_on(tx2.send(3)));
}

// Only the waits that may be cancelled end with the task, and nothing is lost
// either way: a pinned wait is still served once the task was cancelled; a
// cancelled one leaves the channel as if it had never waited.
TEST(Channel, CancellationEndsOnlyTheCancellableWaits) {
  RuntimeScope rt;
  enum class Wait { Receive, ReceiveCancellable, Send, SendQueued };
  struct Case {
    Wait wait;
    bool cancellable;
    std::vector<std::string> got;  // what the wait returned
    std::vector<int> left;         // in the channel once the test served it
  };
  const Case cases[] = {
      {Wait::Receive, false, {"1"}, {}},
      {Wait::ReceiveCancellable, true, {}, {1}},
      {Wait::Send, false, {"sent"}, {7}},
      {Wait::SendQueued, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.wait));
    const bool sends = c.wait == Wait::Send || c.wait == Wait::SendQueued;
    Channel<int> ch(1);
    int zero = 0;
    if (sends) {
      ASSERT_EQ(ch.try_send(zero), SendResult::Sent);
    }
    auto scope = std::make_shared<Scope>();
    Script run(0);
    Runtime::get().spawn(
        [](Channel<int>* ch, Wait wait, std::shared_ptr<Scope> scope, Script* run) -> Task<void> {
          // Runs at once, up to its post: the cancellation it asks for is
          // delivered once this task waits, and the mark comes after it.
          auto ex = co_await boost::asio::this_coro::executor;
          boost::asio::co_spawn(
              ex,
              [](std::shared_ptr<Scope> scope, Script* run) -> Task<void> {
                scope->abort();
                auto ex = co_await boost::asio::this_coro::executor;
                co_await boost::asio::post(ex, boost::asio::use_awaitable);
                run->update([&] { run->started.insert(0); });
              }(scope, run),
              boost::asio::detached);
          std::string got;
          if (wait == Wait::Receive) {
            got = std::to_string(*co_await ch->receive());
          } else if (wait == Wait::ReceiveCancellable) {
            got = std::to_string(*co_await ch->receive_cancellable());
          } else {
            bool sent = false;
            if (wait == Wait::Send) {
              sent = co_await ch->send(7);
            } else {
              auto q = ch->enqueue(7);
              sent = co_await q.wait();
            }
            got = sent ? "sent" : "refused";
          }
          run->update([&] { run->got.push_back(got); });
        }(&ch, c.wait, scope, &run),
        [&run](std::exception_ptr ep) {
          run.update([&] {
            run.error = ep;
            run.done = true;
          });
        },
        scope);
    ASSERT_TRUE(run.wait([&] { return run.started.contains(0); }));
    if (c.cancellable) {
      ASSERT_TRUE(run.wait([&] { return run.done; }));
    }
    bool closed = false;
    if (sends) {
      EXPECT_EQ(ch.try_receive(closed), std::optional<int>(0));
    } else {
      int one = 1;
      EXPECT_EQ(ch.try_send(one), SendResult::Sent);
    }
    ASSERT_TRUE(run.wait([&] { return run.done; }));
    EXPECT_EQ(aborted_error(run.error), c.cancellable);
    EXPECT_EQ(run.got, c.got);
    std::vector<int> left;
    while (auto v = ch.try_receive(closed)) left.push_back(*v);
    EXPECT_EQ(left, c.left);
  }
}

// How the channel is ended decides what its receiver still gets and what a
// sender waiting for room hears; no send is taken after any of them.
TEST(Channel, EndingDecidesWhatIsStillDelivered) {
  RuntimeScope rt;
  enum class End { Close, Finish, Discard };
  struct Case {
    End end;
    std::vector<int> delivered;
    bool waiting_sent;
  };
  const Case cases[] = {
      {End::Close, {0}, false},
      {End::Finish, {0, 1}, true},
      {End::Discard, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    Channel<int> ch(1);
    int zero = 0;
    ASSERT_EQ(ch.try_send(zero), SendResult::Sent);
    auto waiting = ch.enqueue(1);
    if (c.end == End::Close) ch.close();
    if (c.end == End::Finish) ch.finish();
    if (c.end == End::Discard) ch.discard();
    int late = 2;
    EXPECT_EQ(ch.try_send(late), SendResult::Closed);
    EXPECT_FALSE(block_on(ch.send(3)));
    std::vector<int> delivered;
    while (auto v = block_on(ch.receive())) delivered.push_back(*v);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(block_on(waiting.wait()), c.waiting_sent);
    EXPECT_EQ(block_on(ch.receive_cancellable()), std::nullopt);
  }
}

// Without a buffer, a receiver that waits to look again is woken by the
// sender that comes, and takes its value from it.
TEST(Channel, RendezvousWakesAReceiverThatLooksAgain) {
  RuntimeScope rt;
  Script run(0);
  Runtime::get().spawn(
      [](Script* run) -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        Channel<std::string> ch(0);
        std::optional<std::string> got;
        // Runs at once, up to its wait: the send below finds it waiting.
        boost::asio::co_spawn(
            ex,
            [](Channel<std::string>* ch, std::optional<std::string>* got) -> Task<void> {
              *got = co_await ch->receive_cancellable();
            }(&ch, &got),
            boost::asio::detached);
        std::string a = "a";
        const bool sent = co_await ch.send(std::move(a));
        run->update([&] { run->got.push_back(got.value_or("none") + (sent ? " sent" : "")); });
      }(&run),
      [&run](std::exception_ptr ep) {
        run.update([&] {
          run.error = ep;
          run.done = true;
        });
      });
  ASSERT_TRUE(run.wait([&] { return run.done; }));
  EXPECT_EQ(run.error, nullptr);
  EXPECT_EQ(run.got, std::vector<std::string>{"a sent"});
}

}  // namespace
}  // namespace cov::rt
