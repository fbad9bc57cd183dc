#include "sdk/client/request.h"

#include <algorithm>
#include <span>

#include "base/hex.h"
#include "base/random.h"
#include "http/url.h"

namespace cov::sdk {

namespace {

http::Error builder_error(std::string url) {
  http::Error e;
  e.kind = http::Error::Kind::Builder;
  e.url = std::move(url);
  return e;
}

// A URL of another scheme, which the parser refuses, as an error may show
// it: without user-info, query and fragment.
std::string shown_without_credentials(std::string_view text) {
  text = text.substr(0, std::min(text.find('?'), text.find('#')));
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t host_at = scheme_end + 3;
  const std::size_t authority_end = std::min(text.find('/', host_at), text.size());
  const std::size_t at = text.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < host_at) return std::string(text);
  return std::string(text.substr(0, host_at)) + std::string(text.substr(at + 1));
}

}  // namespace

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  headers_.set(std::move(name), std::move(value));
  return *this;
}

RequestBuilder& RequestBuilder::query(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  has_query_ = true;
  query_.insert(query_.end(), pairs.begin(), pairs.end());
  return *this;
}

RequestBuilder& RequestBuilder::json(std::string text) {
  if (!headers_.get("Content-Type")) headers_.set("Content-Type", "application/json");
  body_ = std::move(text);
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

Result<http::Request> RequestBuilder::build() {
  auto parsed = http::parse_url(url_);
  if (!parsed) {
    std::string shown;
    if (parsed.error().message == "unsupported scheme") shown = shown_without_credentials(url_);
    return cov::unexpected(SdkError::http(builder_error(std::move(shown))));
  }
  if (parsed->host().empty() || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return cov::unexpected(SdkError::http(builder_error(parsed->redacted_without_query())));
  }
  for (const auto& h : headers_) {
    if (!http::valid_header_value(h.value)) {
      return cov::unexpected(SdkError::http(builder_error(parsed->redacted())));
    }
  }
  if (has_query_ && !query_.empty()) {
    // The pairs go after any query already present.
    std::string encoded = http::form_urlencode(query_);
    const auto& present = parsed->query();
    parsed->set_query(present && !present->empty() ? *present + "&" + encoded : encoded);
  }
  http::Request request;
  request.method = method_;
  request.url = std::move(*parsed);
  request.headers = std::move(headers_);
  request.body = std::move(body_);
  return request;
}

RequestBuilder build_request(const SdkClient& client, http::Method method, std::string_view path) {
  // A base URL ending in "/" and a path starting with "/" would make an
  // empty path segment that some servers route elsewhere: keep one slash.
  std::string_view base = client.base_url();
  if (!base.empty() && base.back() == '/' && !path.empty() && path.front() == '/') {
    base.remove_suffix(1);
  }
  std::string url;
  url.reserve(base.size() + path.size());
  url += base;
  url += path;
  return RequestBuilder(method, std::move(url));
}

TraceParent new_traceparent() {
  // Trace id and span id from one draw, written straight into the value.
  unsigned char bytes[24];
  random_bytes(bytes);
  TraceParent t;
  t.value.reserve(55);
  t.value += "00-";
  append_hex_lower(t.value, std::span(bytes).first(16));
  t.value += '-';
  append_hex_lower(t.value, std::span(bytes).subspan(16));
  t.value += "-01";
  t.trace_id.assign(t.value, 3, 32);
  return t;
}

void add_request_timeout_header(const std::optional<Duration>& timeout, http::Request& request) {
  if (!timeout) return;
  std::uint64_t ms = timeout->whole_millis();
  if (ms == 0) return;
  request.headers.set("X-Covalmeric-Request-Timeout-Ms", std::to_string(ms));
}

std::string add_trace_headers(const std::optional<Duration>& timeout, http::Request& request) {
  TraceParent t = new_traceparent();
  request.headers.set("traceparent", std::move(t.value));
  add_request_timeout_header(timeout, request);
  return std::move(t.trace_id);
}

rt::Task<std::string> error_body_text(http::Response response, std::string_view fallback) {
  auto text = co_await http::error_body_text(std::move(response));
  if (!text || text->empty()) co_return std::string(fallback);
  co_return std::move(*text);
}

rt::Task<Result<http::Response>> check_response_status(http::Response response) {
  std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  if (status == 401) {
    co_return cov::unexpected(SdkError::authentication_failed(
        co_await error_body_text(std::move(response), "Unauthorized")));
  }
  if (status == 403) {
    co_return cov::unexpected(
        SdkError::authorization_failed(co_await error_body_text(std::move(response), "Forbidden")));
  }
  std::string_view fallback = status >= 500 && status <= 599 ? "Server error" : "Request failed";
  const bool sent_again = response.sent_again();
  co_return cov::unexpected(
      SdkError::server_error(status, co_await error_body_text(std::move(response), fallback))
          .set_request_sent_again(sent_again));
}

rt::Task<Result<SentResponse>> send_request(const SdkClient& client, http::Request request) {
  std::string trace_id = add_trace_headers(client.request_timeout(), request);
  auto sent = co_await client.send_raw(std::move(request));
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  auto checked = co_await check_response_status(std::move(*sent));
  if (!checked) co_return cov::unexpected(std::move(checked.error()));
  co_return SentResponse{std::move(*checked), std::move(trace_id)};
}

rt::Task<Result<http::Response>> send_request_unchecked(const SdkClient& client,
                                                        http::Request request) {
  add_trace_headers(client.request_timeout(), request);
  co_return co_await client.send_raw(std::move(request));
}

namespace detail {

rt::Task<Result<std::string>> read_body(http::Response response, std::size_t limit) {
  auto body = co_await response.read_all(limit);
  if (!body) co_return cov::unexpected(SdkError::http(std::move(body.error())));
  co_return std::move(*body);
}

rt::Task<Result<SentResponse>> send_accepting(const SdkClient& client, http::Request request,
                                              std::vector<std::uint16_t> accepted) {
  std::string trace_id = add_trace_headers(client.request_timeout(), request);
  auto sent = co_await client.send_raw(std::move(request));
  if (!sent) co_return cov::unexpected(std::move(sent.error()));
  std::uint16_t status = sent->status();
  bool ok = (status >= 200 && status <= 299) ||
            std::find(accepted.begin(), accepted.end(), status) != accepted.end();
  if (!ok) {
    auto checked = co_await check_response_status(std::move(*sent));
    co_return cov::unexpected(std::move(checked.error()));
  }
  co_return SentResponse{std::move(*sent), std::move(trace_id)};
}

}  // namespace detail

}  // namespace cov::sdk
