/*
 * Checks the retry loops, the delay formula and the parsing of timeouts. The retry tests count the
 * attempts inside the operation and read the waits back from a manual clock, so both the number of
 * retries and the exact length of each wait are compared.
 */
#include "sdk/client/method_policy.h"
#include "sdk/client/testing/manual_clock.h"

#include <gtest/gtest.h>

namespace cov::sdk {
namespace {

using namespace std::chrono_literals;

using RetryTest = testing::ManualClockTest;

TEST_F(RetryTest, RetryableErrorsWaitOnTheScheduleThenGiveUp) {
  int calls = 0;
  // The coroutine lambda is a temporary that lives to the end of this statement, and block_on has
  // its result by then, so the captures by reference stay valid.
  auto result = rt::block_on([&]() -> rt::Task<Result<int>> {
    co_return co_await retry_sdk_call([&]() -> rt::Task<Result<int>> {
      ++calls;
      co_return cov::unexpected(SdkError::server_error(503, std::to_string(calls)));
    });
  }());
  ASSERT_FALSE(result);
  // The first attempt plus kMaxRetries (5) retries.
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(result.error().message(), "6");  // the last attempt's error
  // Wait n is 0.1 * 2^n * 0.75 seconds: 0.2 * 0.75 = 0.15 for the first, 3.2 * 0.75 = 2.4 for the
  // fifth. No wait follows the last failure.
  std::vector<std::chrono::nanoseconds> expected = {150ms, 300ms, 600ms, 1200ms, 2400ms};
  EXPECT_EQ(clock_->sleeps(), expected);
}

TEST_F(RetryTest, SuccessAfterFailuresAndNonRetryableStopAtOnce) {
  int calls = 0;
  auto ok = rt::block_on([&]() -> rt::Task<Result<int>> {
    co_return co_await retry_sdk_call([&]() -> rt::Task<Result<int>> {
      // Calls 1 and 2 fail and call 3 succeeds, which makes two waits.
      if (++calls < 3) co_return cov::unexpected(SdkError::server_error(502, ""));
      co_return 42;
    });
  }());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(clock_->sleeps().size(), 2u);

  calls = 0;
  auto failed = rt::block_on([&]() -> rt::Task<Result<int>> {
    co_return co_await retry_sdk_call([&]() -> rt::Task<Result<int>> {
      ++calls;
      co_return cov::unexpected(SdkError::server_error(500, ""));
    });
  }());
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls, 1);
  // Still the two waits of the first half: a 500 is not retryable and adds none.
  EXPECT_EQ(clock_->sleeps().size(), 2u);
}

// Another area's retry: its own test, a schedule reading the failure (as a
// Retry-After would be) and a clock of its own.
TEST_F(RetryTest, RetryWithTakesTheTestTheScheduleAndTheClock) {
  auto own_clock = std::make_shared<rt::ManualClock>();
  int calls = 0;
  auto schedule = [](int retry, const SdkError& e) -> std::optional<std::chrono::nanoseconds> {
    // Gives up when asked about retry 3, hence three calls and two waits.
    if (retry > 2) return std::nullopt;
    return std::chrono::seconds(std::stoi(e.message()));
  };
  auto result = rt::block_on([&]() -> rt::Task<Result<int>> {
    co_return co_await retry_with(
        [&]() -> rt::Task<Result<int>> {
          ++calls;
          // The binding's own test would refuse a 500, so the retries below show that the test
          // passed in is the one used. The message, 10 times the call number, is what the schedule
          // reads as seconds.
          co_return cov::unexpected(SdkError::server_error(500, std::to_string(calls * 10)));
        },
        [](const SdkError& e) { return e.status() == 500; }, schedule, own_clock);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(result.error().message(), "30");
  std::vector<std::chrono::nanoseconds> expected = {10s, 20s};
  EXPECT_EQ(own_clock->sleeps(), expected);
  // The fixture's clock saw nothing: the waits went to the clock passed in.
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST(RetryDelay, Schedule) {
  EXPECT_EQ(retry_delay(1), 150ms);
  EXPECT_EQ(retry_delay(2), 300ms);
  EXPECT_EQ(retry_delay(3), 600ms);
  EXPECT_EQ(retry_delay(4), 1200ms);
  EXPECT_EQ(retry_delay(5), 2400ms);
  // 0.1 * 2^10 = 102.4 is cut to 15, and 15 * 0.75 = 11.25 seconds.
  EXPECT_EQ(retry_delay(10), 11250ms);  // the cap
}

TEST(ParseRequestTimeout, AcceptsPositiveFiniteSeconds) {
  struct Case {
    double in;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  // The two ties are 976562.5 ns, which goes down to the even 976562, and 2929687.5 ns, which goes
  // up to the even 2929688.
  for (const auto& c : std::vector<Case>{{2.5, 2, 500000000},
                                         {0.5, 0, 500000000},
                                         {0.0009, 0, 900000},
                                         {1e-9, 0, 1},
                                         {30, 30, 0},
                                         // exact ties round to even
                                         {0.0009765625, 0, 976562},
                                         {0.0029296875, 0, 2929688},
                                         {1e15, 1000000000000000ull, 0}}) {
    auto d = parse_request_timeout(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->secs, c.secs) << c.in;
    EXPECT_EQ(d->nanos, c.nanos) << c.in;
  }
}

}  // namespace
}  // namespace cov::sdk
