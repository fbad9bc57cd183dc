/*
 * Decides which failed ingest requests are worth another try and how long to wait, and turns HTTP
 * answers into results. A response is consumed by the step that reads it, so the status is taken
 * first.
 */
#include "sdk/ingest/answers.h"

#include <random>

#include "http/limits.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::ingest {
namespace {

bool server_busy(const SdkError& e) {
  const auto s = e.status();
  return e.kind() == SdkErrorKind::ServerError && (s == 429 || (s >= 500 && s <= 599));
}

// One generator per thread, seeded on first use, so no lock is needed.
std::uint32_t thread_random() {
  thread_local std::mt19937 rng(std::random_device{}());
  return static_cast<std::uint32_t>(rng());
}

}  // namespace

bool is_ingest_retryable(const SdkError& e) {
  return e.kind() == SdkErrorKind::Http || e.kind() == SdkErrorKind::Middleware || server_busy(e);
}

bool is_staged_put_retryable(const SdkError& e) {
  // Unlike is_ingest_retryable, this leaves Middleware errors final.
  return e.kind() == SdkErrorKind::Http || server_busy(e);
}

std::chrono::nanoseconds ingest_retry_delay(int retry) {
  using std::chrono::milliseconds;
  milliseconds backoff(250);
  // Multiplies once per retry after the first: 250, 1000, 4000 ms. From the fourth on, the cap
  // holds it at 4000.
  for (int i = 1; i < retry; ++i) backoff = std::min(backoff * 4, milliseconds(4000));
  return backoff + milliseconds(thread_random() & 0xff);
}

rt::Task<std::string> ingest_error_text(http::Response response) {
  co_return co_await storage::storage_body_text(std::move(response));
}

rt::Task<Result<void>> check_ingest_response(http::Response response) {
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return Result<void>{};
  co_return cov::unexpected(
      SdkError::server_error(status, co_await ingest_error_text(std::move(response))));
}

SdkError bad_response_body(std::string_view why) {
  return SdkError::client_error("bad response body: " + std::string(why));
}

rt::Task<Result<std::string>> read_ingest_body(http::Response response) {
  auto body = co_await response.read_all(http::limits::kReplyBytes);
  if (!body) co_return cov::unexpected(bad_response_body(body.error().text()));
  co_return std::move(*body);
}

}  // namespace cov::sdk::ingest
