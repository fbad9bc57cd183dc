// The retry test and the retry loop every area shares, and the check of a
// request timeout given in seconds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/runtime.h"
#include "sdk/client/client.h"
#include "sdk/client/sdk_error.h"

namespace cov::sdk {

bool is_retryable(const SdkError& e);
// A failed send (Middleware) caused by a timeout or a failed or lost
// connection: judged by its cause, never by the URL in its text.
bool is_failed_send_connection(const SdkError& e);

inline constexpr int kMaxRetries = 5;
// min(0.1 * 2^n, 15) * 0.75 seconds, to the nearest nanosecond.
std::chrono::nanoseconds retry_delay(int retry);

// The binding's schedule: kMaxRetries retries, waiting retry_delay(n)
// before the n-th. A schedule maps (n, the failure) to the wait before retry
// n (from 1), or nullopt to give up; it may read the failure (Retry-After).
struct BindingSchedule {
  std::optional<std::chrono::nanoseconds> operator()(int retry, const SdkError&) const {
    if (retry > kMaxRetries) return std::nullopt;
    return retry_delay(retry);
  }
};

// Runs `op` (a callable returning rt::Task<Result<T>>, each call a complete
// new attempt) until it succeeds, fails with an error `retryable` refuses,
// or `schedule` gives up. Waits on `clock`, by default the runtime's clock
// as it is at each wait.
template <class Op, class Retryable, class Schedule = BindingSchedule>
auto retry_with(Op op, Retryable retryable, Schedule schedule = {},
                std::shared_ptr<rt::Clock> clock = nullptr) -> std::invoke_result_t<Op&> {
  for (int retry = 1;; ++retry) {
    auto result = co_await op();
    if (result || !retryable(result.error())) co_return result;
    std::optional<std::chrono::nanoseconds> wait = schedule(retry, result.error());
    if (!wait) co_return result;
    if (clock) {
      co_await clock->sleep_for(*wait);
    } else {
      co_await rt::sleep_for(*wait);
    }
  }
}

// The binding retry: retryable errors on the binding's schedule.
template <class Op>
auto retry_sdk_call(Op op) -> std::invoke_result_t<Op&> {
  return retry_with(std::move(op), is_retryable);
}

// A Usage error unless `seconds` is a positive finite number that rounds to
// at least one nanosecond and fits the duration.
Result<Duration> parse_request_timeout(double seconds);

}  // namespace cov::sdk
