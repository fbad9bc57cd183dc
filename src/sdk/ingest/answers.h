// What every ingest request shares that needs no repository client: the
// ingest retry rule and the answer steps (status check, JSON decoding).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "base/json/json.h"
#include "http/http.h"
#include "runtime/runtime.h"
#include "sdk/client/method_policy.h"
#include "sdk/client/sdk_error.h"

namespace cov::sdk::ingest {

// Http, Middleware, and ServerError 429 or 500-599.
bool is_ingest_retryable(const SdkError& e);
// The presigned PUT of a staged pack: Http and ServerError 429 or 500-599.
bool is_staged_put_retryable(const SdkError& e);

// The wait before retry n (1..3): 250 ms, 1 s, 4 s, each plus 0-255 ms
// drawn from the thread's own generator.
std::chrono::nanoseconds ingest_retry_delay(int retry);

inline constexpr int kIngestMaxRetries = 3;

// The ingest schedule for sdk::retry_with: three retries after
// ingest_retry_delay(n).
struct IngestSchedule {
  std::optional<std::chrono::nanoseconds> operator()(int retry, const SdkError&) const {
    if (retry > kIngestMaxRetries) return std::nullopt;
    return ingest_retry_delay(retry);
  }
};

// Runs `attempt` (a callable returning rt::Task<Result<T>>, each call one
// complete try with a request of its own) until it succeeds, fails with an
// error `retryable` refuses, or was retried three times; returns the last
// result. Waits on the runtime's clock.
template <class Op>
auto retry_ingest_request(Op attempt, bool (*retryable)(const SdkError&) = is_ingest_retryable)
    -> std::invoke_result_t<Op&> {
  return retry_with(std::move(attempt), retryable, IngestSchedule{});
}

// The body of an answer outside 200-299 as the error's text, as the
// storage requests show theirs (a short prefix; empty when unreadable).
rt::Task<std::string> ingest_error_text(http::Response response);

// 2xx: success, the body left unread; otherwise ServerError {status, body}.
rt::Task<Result<void>> check_ingest_response(http::Response response);

// The body of a 2xx answer, within the JSON reply cap: Http-client failures,
// a body past the cap and undecodable bodies become "bad response body: {}",
// never the decoder's own detail.
rt::Task<Result<std::string>> read_ingest_body(http::Response response);
SdkError bad_response_body(std::string_view why);

template <class T>
Result<T> decode_ingest_body(std::string_view body) {
  auto v = json::read<T>(body, json::ReadOptions{.max_depth = 128});
  if (!v) return cov::unexpected(bad_response_body("error decoding response body"));
  return std::move(*v);
}

// The JSON answer step: 2xx decoded as T; other statuses as check_ingest_response.
template <class T>
rt::Task<Result<T>> read_ingest_answer(http::Response response) {
  const std::uint16_t status = response.status();
  if (status < 200 || status > 299) {
    co_return cov::unexpected(
        SdkError::server_error(status, co_await ingest_error_text(std::move(response))));
  }
  auto body = co_await read_ingest_body(std::move(response));
  if (!body) co_return cov::unexpected(std::move(body.error()));
  co_return decode_ingest_body<T>(*body);
}

}  // namespace cov::sdk::ingest
