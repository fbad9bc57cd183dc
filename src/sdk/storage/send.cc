// Sending storage requests once or with the storage retry, mapping their
// statuses, and reading their bodies.
#include <algorithm>

#include "base/text.h"
#include "sdk/client/method_policy.h"
#include "sdk/storage/header_values.h"
#include "sdk/storage/storage.h"

namespace cov::sdk::storage {

rt::Task<std::string> storage_body_text(http::Response response) {
  // No fallback wording here: an unreadable body shows as empty.
  co_return (co_await http::error_body_text(std::move(response))).value_or(std::string());
}

Task<http::Response> send_storage_request(const ArtifactStorageClient& c, StorageRequest& request) {
  // Building comes first, so a request that cannot be built never reaches the network.
  auto built = request.builder.build();
  if (!built) co_return cov::unexpected(std::move(built.error()));
  http::Client http = c.repo_http;  // copies share the connection pool
  auto sent = co_await http.send(std::move(*built));
  if (!sent) co_return cov::unexpected(SdkError::http(std::move(sent.error())));
  co_return std::move(*sent);
}

// Without Retry-After, attempts 0 to 3 wait 50, 100, 200 and 400 ms. Retry-After can only lengthen
// these waits: 1 second at attempt 0 gives 1000 ms, while 0 seconds at attempt 3 still gives 400
// ms.
std::chrono::nanoseconds storage_retry_delay(int attempt,
                                             std::optional<std::uint64_t> retry_after) {
  using std::chrono::milliseconds;
  milliseconds backoff(50LL << attempt);
  if (!retry_after) return backoff;
  constexpr std::uint64_t kCapSecs = 2;
  // The cap is applied before the multiplication, so a huge header value cannot overflow: 3600
  // becomes 2, then 2000 ms.
  milliseconds hinted(static_cast<std::int64_t>(std::min(*retry_after, kCapSecs) * 1000));
  return std::min(std::max(backoff, hinted), milliseconds(2000));
}

std::optional<std::uint64_t> retry_after(const http::Headers& headers) {
  auto v = headers.get("retry-after");
  if (!v) return std::nullopt;
  return retry_after_value(*v);
}

namespace {

// A 404 also arrives as a ServerError but fails the status test, so it is returned at once.
bool storage_retryable(const SdkError& e) {
  if (e.kind() == SdkErrorKind::Http) return true;  // any transport failure
  return e.kind() == SdkErrorKind::ServerError &&
         (e.status() == 429 || (e.status() >= 500 && e.status() <= 599));
}

// One attempt: a copy of the request sent, its status mapped (which reads
// the start of a failed answer's body), its Retry-After kept for the wait.
Task<http::Response> storage_attempt(http::Client http, const http::Request& request,
                                     std::optional<std::uint64_t>& hint) {
  // Cleared first so that a transport failure does not inherit an earlier answer's wait. After a
  // 503 with Retry-After and then a dropped connection, the next wait is the plain backoff.
  hint.reset();
  auto sent = co_await http.send(request);
  if (!sent) co_return cov::unexpected(SdkError::http(std::move(sent.error())));
  // Read before the response is moved into the status check.
  hint = retry_after(sent->headers());
  co_return co_await check_storage_response(std::move(*sent));
}

}  // namespace

Task<http::Response> send_with_retry(const ArtifactStorageClient& c, StorageRequest& request) {
  auto built = request.builder.build();
  // Each attempt sends a copy of the same built request, which a streamed body does not allow, so
  // it is refused before the first attempt.
  if (!built || built->streamed_body) {
    co_return cov::unexpected(
        SdkError::client_error("direct upload request body cannot be retried"));
  }
  // Links the two halves of the retry: storage_attempt writes it, and StorageSchedule reads it
  // through the pointer. It lives in this coroutine's frame and so outlasts every attempt.
  std::optional<std::uint64_t> hint;
  co_return co_await sdk::retry_with([&] { return storage_attempt(c.repo_http, *built, hint); },
                                     storage_retryable, StorageSchedule{&hint});
}

Task<http::Response> check_storage_response(http::Response response) {
  std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  // Must be read before the next line, which gives the response away to read its body.
  const bool sent_again = response.sent_again();
  std::string text = co_await storage_body_text(std::move(response));
  if (status == 401) co_return cov::unexpected(SdkError::authentication_failed(std::move(text)));
  if (status == 403) co_return cov::unexpected(SdkError::authorization_failed(std::move(text)));
  // Everything else outside 2xx lands here, 3xx included, with the status kept for
  // storage_retryable to judge.
  co_return cov::unexpected(
      SdkError::server_error(status, std::move(text)).set_request_sent_again(sent_again));
}

Task<std::string> finish_storage_request(Result<http::Response> response, std::string trace_id) {
  if (!response) co_return cov::unexpected(std::move(response.error()));
  auto ok = co_await check_storage_response(std::move(*response));
  if (!ok) co_return cov::unexpected(std::move(ok.error()));
  co_return std::move(trace_id);
}

rt::Task<std::optional<std::string>> read_body_limited(http::Response response,
                                                       std::uint64_t expected) {
  if (auto announced = response.headers().get("content-length")) {
    auto n = decimal_u64(*announced);
    // A differing announced length is refused without reading the body. A header that is not a
    // number is ignored, and the byte count below decides.
    if (n && *n != expected) co_return std::nullopt;
  }
  std::string out;
  // `expected` may be more than can be allocated; that gives no body instead of an exception.
  try {
    out.reserve(expected);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  for (;;) {
    auto piece = co_await response.next_chunk();
    if (!piece) co_return std::nullopt;
    if (!*piece) break;
    // `out` never grows past `expected`, so the subtraction cannot wrap. With 10 expected and 8
    // held, a piece of 3 exceeds the 2 left and ends the read.
    if ((*piece)->size() > expected - out.size()) co_return std::nullopt;
    out += **piece;
  }
  // Catches a body that ended early.
  if (out.size() != expected) co_return std::nullopt;
  co_return out;
}

Task<std::string> read_storage_body(http::Response response) {
  std::string body;
  for (;;) {
    auto piece = co_await response.next_chunk();
    if (!piece) co_return cov::unexpected(SdkError::http(std::move(piece.error())));
    if (!*piece) co_return body;
    // Checked before appending, so `body` never exceeds the cap and the subtraction cannot wrap.
    if ((*piece)->size() > kMaxStorageReply - body.size()) {
      co_return cov::unexpected(SdkError::client_error("artifact storage answer is larger than " +
                                                       std::to_string(kMaxStorageReply >> 20) +
                                                       " MiB"));
    }
    body += **piece;
  }
}

}  // namespace cov::sdk::storage
