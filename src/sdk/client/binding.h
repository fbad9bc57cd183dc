// What the JavaScript classes share: conversion of SdkError into the
// binding's error, the retry test and the binding retry, and the argument
// checks of request timeouts and JSON-text arguments.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/json/json.h"
#include "runtime/runtime.h"
#include "sdk/client/client.h"
#include "sdk/client/js_error.h"
#include "sdk/client/sdk_error.h"

namespace cov::sdk {

JsError to_js_error(const SdkError& e);
bool is_retryable(const SdkError& e);

inline constexpr int kMaxRetries = 5;
// min(0.1 * 2^n, 15) * 0.75 seconds, to the nearest nanosecond.
std::chrono::nanoseconds retry_delay(int retry);

// Runs `op` (a callable returning rt::Task<Result<T>>, each call a complete
// new attempt) until it succeeds, fails with a non-retryable error, or has
// been retried kMaxRetries times. Waits on the runtime's clock.
template <class Op>
auto retry_sdk_call(Op op) -> std::invoke_result_t<Op&> {
  int retries = 0;
  for (;;) {
    auto result = co_await op();
    if (result || !is_retryable(result.error()) || retries >= kMaxRetries) co_return result;
    ++retries;
    co_await rt::sleep_for(retry_delay(retries));
  }
}

cov::expected<Duration, JsError> parse_request_timeout(double seconds);
cov::expected<json::Value, JsError> parse_json_argument(std::string_view text);

}  // namespace cov::sdk
