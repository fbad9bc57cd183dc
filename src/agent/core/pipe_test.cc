// The agent's pipes and turns: senders waiting for room are served first
// come, first served, ahead of any newcomer; a sender that stops waiting
// leaves the queue; turns are taken in the order they were handed out.
#include "agent/core/pipe.h"

#include <gtest/gtest.h>

#include "agent/core/test_support.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cov::agent {
namespace {

using namespace std::chrono_literals;
using test::within;

class PipeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rt::Runtime::acquire(); }
  static void TearDownTestSuite() { rt::Runtime::release(); }

  static std::vector<int> drain(PipeReceiver<int>& rx) {
    std::vector<int> out;
    bool closed = false;
    while (auto v = rx.try_receive(closed)) out.push_back(*v);
    return out;
  }
};

TEST_F(PipeTest, WaitingSendersAreServedInTurn) {
  auto [tx, rx] = make_pipe<int>(1);
  int zero = 0;
  ASSERT_EQ(tx.try_send(zero), SendResult::Sent);
  std::vector<PipeSender<int>::Queued> queued;
  for (int i = 1; i <= 5; ++i) queued.push_back(tx.enqueue(i));
  std::vector<int> got;
  bool closed = false;
  for (int i = 0; i <= 5; ++i) {
    auto v = rx.try_receive(closed);
    ASSERT_TRUE(v);
    got.push_back(*v);
    // The room just made went to the oldest waiting sender, not to this one.
    int newcomer = 100 + i;
    EXPECT_EQ(tx.try_send(newcomer), i < 5 ? SendResult::Full : SendResult::Sent);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (auto& q : queued) EXPECT_EQ(within(q.wait()), std::optional<bool>(true));
  EXPECT_EQ(drain(rx), std::vector<int>{105});
}

TEST_F(PipeTest, ASenderThatStopsWaitingLeavesTheQueue) {
  auto [tx, rx] = make_pipe<int>(1);
  int zero = 0;
  ASSERT_EQ(tx.try_send(zero), SendResult::Sent);
  {
    auto dropped = tx.enqueue(1);  // never awaited
  }
  auto scope = std::make_shared<rt::Scope>();
  auto cancelled = std::make_shared<PipeSender<int>::Queued>(tx.enqueue(2));
  auto waiter = std::async(std::launch::async, [&] {
    return within(
        [](std::shared_ptr<PipeSender<int>::Queued> q) -> rt::Task<bool> {
          co_return co_await q->wait();
        }(cancelled),
        scope);
  });
  std::this_thread::sleep_for(50ms);
  scope->abort();
  EXPECT_EQ(waiter.get(), std::nullopt);
  cancelled.reset();
  auto kept = tx.enqueue(3);
  EXPECT_EQ(drain(rx), (std::vector<int>{0, 3}));
  EXPECT_EQ(within(kept.wait()), std::optional<bool>(true));
}

TEST_F(PipeTest, ClosingTheReceiverDropsWaitingValues) {
  auto [tx, rx] = make_pipe<int>(1);
  int zero = 0;
  ASSERT_EQ(tx.try_send(zero), SendResult::Sent);
  auto q = tx.enqueue(1);
  rx.close();
  EXPECT_EQ(within(q.wait()), std::optional<bool>(false));
  int late = 2;
  EXPECT_EQ(tx.try_send(late), SendResult::Closed);
}

// Turns waited for in the opposite order still end in the order given;
// a turn dropped unused is skipped.
TEST_F(PipeTest, TurnsAreTakenInTheOrderGiven) {
  Turns turns;
  std::vector<Turns::Turn> given;
  for (int i = 0; i < 6; ++i) given.push_back(turns.take());
  given[2] = Turns::Turn{};  // dropped: skipped
  auto order = std::make_shared<std::vector<int>>();
  auto mu = std::make_shared<std::mutex>();
  std::vector<std::future<std::optional<bool>>> done;
  for (int i = 5; i >= 0; --i) {
    if (i == 2) continue;
    done.push_back(std::async(std::launch::async, [&, i, t = std::move(given[i])]() mutable {
      return within([](Turns::Turn t, int i, std::shared_ptr<std::vector<int>> order,
                       std::shared_ptr<std::mutex> mu) -> rt::Task<bool> {
        co_await t.wait();
        {
          std::lock_guard l(*mu);
          order->push_back(i);
        }
        t.end();
        co_return true;
      }(std::move(t), i, order, mu));
    }));
    std::this_thread::sleep_for(5ms);
  }
  for (auto& d : done) EXPECT_EQ(d.get(), std::optional<bool>(true));
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 3, 4, 5}));
}

}  // namespace
}  // namespace cov::agent
