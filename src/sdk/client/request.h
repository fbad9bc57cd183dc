// Building, tracing and sending one request of an SDK operation, mapping the
// HTTP status to an SdkError and decoding JSON replies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "http/http.h"
#include "http/limits.h"
#include "http/url.h"
#include "runtime/runtime.h"
#include "sdk/client/client.h"
#include "sdk/client/sdk_error.h"

namespace cov::sdk {

// A request under construction: method and URL text, plus whatever the
// operation adds. Finishing it (build) parses the URL; nothing is sent.
class RequestBuilder {
 public:
  RequestBuilder(http::Method method, std::string url) : method_(method), url_(std::move(url)) {}

  RequestBuilder& header(std::string name, std::string value);
  // Appends form-urlencoded pairs to the URL's query, as URLSearchParams
  // would write them.
  RequestBuilder& query(const std::vector<std::pair<std::string, std::string>>& pairs);
  // A JSON body; sets Content-Type: application/json unless already set.
  RequestBuilder& json(std::string text);
  RequestBuilder& body(std::string bytes);

  const std::string& url_text() const { return url_; }

  // Http ("builder error") when the URL does not parse or has no host, or a
  // header cannot be sent.
  Result<http::Request> build();

 private:
  http::Method method_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> query_;
  bool has_query_ = false;
  http::Headers headers_;
  std::optional<std::string> body_;
};

// The client's base URL followed by the path, as texts: nothing is encoded,
// and a "/" on both sides of the join is kept once.
RequestBuilder build_request(const SdkClient& client, http::Method method, std::string_view path);

// `value` as one path segment, percent-encoded (letters, digits and "-._~"
// kept). "", "." and ".." would address another resource once the path is
// normalised: they are refused with ClientError, its text `refusal()`.
template <class Refusal>
Result<std::string> path_segment(std::string_view value, Refusal&& refusal) {
  if (value.empty() || value == "." || value == "..") {
    return cov::unexpected(SdkError::client_error(std::string(refusal())));
  }
  return http::percent_encode_segment(value);
}

struct TraceParent {
  std::string value;     // "00-{trace id}-{span id}-01"
  std::string trace_id;  // 32 lowercase hexadecimal digits
};
TraceParent new_traceparent();

void add_request_timeout_header(const std::optional<Duration>& timeout, http::Request& request);
// Sets a fresh traceparent and the timeout header; returns the trace id.
std::string add_trace_headers(const std::optional<Duration>& timeout, http::Request& request);

struct SentResponse {
  http::Response response;
  std::string trace_id;
};

rt::Task<Result<SentResponse>> send_request(const SdkClient& client, http::Request request);
rt::Task<Result<http::Response>> send_request_unchecked(const SdkClient& client,
                                                        http::Request request);
// The response itself for 2xx; otherwise the mapped error (reads the body).
rt::Task<Result<http::Response>> check_response_status(http::Response response);
// The body as every client shows it (http::error_body_text: a short prefix,
// the rest never read), or the fallback when it is empty or cannot be read.
rt::Task<std::string> error_body_text(http::Response response, std::string_view fallback);

// An operation's value and the trace id of the request that obtained it.
template <class T>
struct Traced {
  T value;
  std::string trace_id;
};

namespace detail {
// Reads the body of an accepted response; Http when it cannot be read or is
// longer than `limit`.
rt::Task<Result<std::string>> read_body(http::Response response,
                                        std::size_t limit = static_cast<std::size_t>(-1));
rt::Task<Result<SentResponse>> send_accepting(const SdkClient& client, http::Request request,
                                              std::vector<std::uint16_t> accepted);

// Replies are read whole; text after the first complete value is ignored.
inline constexpr json::ReadOptions kReplyOptions{.ignore_trailing = true, .max_depth = 128};

template <class T>
rt::Task<Result<Traced<T>>> decode(Result<SentResponse> sent) {
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  auto body = co_await read_body(std::move(sent->response), http::limits::kReplyBytes);
  if (!body) co_return cov::unexpected(std::move(body.error()));
  // Read in place: a large record is not moved into its result.
  Result<Traced<T>> out(std::in_place);
  if (auto ok = json::read_into(*body, out->value, kReplyOptions); !ok) {
    co_return cov::unexpected(SdkError::json_path(std::move(ok.error())));
  }
  out->trace_id = std::move(sent->trace_id);
  co_return std::move(out);
}
}  // namespace detail

template <class T>
rt::Task<Result<Traced<T>>> send_json_request(const SdkClient& client, http::Request request) {
  co_return co_await detail::decode<T>(co_await send_request(client, std::move(request)));
}

// Like send_json_request, but the listed error statuses are decoded like 2xx
// replies.
template <class T>
rt::Task<Result<Traced<T>>> send_json_request_accepting(const SdkClient& client,
                                                        http::Request request,
                                                        std::vector<std::uint16_t> accepted) {
  co_return co_await detail::decode<T>(
      co_await detail::send_accepting(client, std::move(request), std::move(accepted)));
}

}  // namespace cov::sdk
