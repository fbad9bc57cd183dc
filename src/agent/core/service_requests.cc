// Function Service requests: the authenticated POST, its capped answer, segments, status texts.
#include "agent/core/loop.h"

#include <fmt/format.h>

#include "base/text.h"

namespace cov::agent::detail {
namespace {

// Answers decoded as JSON are read at most this far.
constexpr std::size_t kAnswerCap = 64u << 20;

// Reads the whole body, failing past `cap` bytes.
rt::Task<cov::expected<std::string, std::string>> read_capped(http::Response& r, std::size_t cap) {
  // A failed chunk discards what was read so far, so a caller sees the whole body or an error, not
  // a prefix.
  std::string out;
  for (;;) {
    auto c = co_await r.next_chunk();
    if (!c) co_return cov::unexpected(c.error().text());
    if (!*c) co_return out;
    // The test comes before the append, so `out` stays within the cap; a body of exactly `cap`
    // bytes still passes.
    if (out.size() + (*c)->size() > cap) {
      co_return cov::unexpected(fmt::format("answer body exceeds {} bytes", cap));
    }
    out += **c;
  }
}

}  // namespace

// `config` is held by reference across the suspensions, so the caller must keep it alive until the
// task ends. A 2xx answer yields the body undecoded; callers parse it themselves.
rt::Task<AResult<std::string>> function_service_post(http::Client client,
                                                     const FunctionAgentConfig& config,
                                                     std::string path, std::string body) {
  auto url = http::parse_url(path, &config.function_service_url);
  if (!url)
    co_return fail(
        AgentError::msg(url.error().message).context("join Function Service agent path"));
  http::Request req;
  req.method = http::Method::Post;
  req.url = url->href();
  req.headers.set("Authorization", "Bearer " + config.registration_token);
  req.headers.set("content-type", "application/json");
  req.body = std::move(body);
  auto resp = co_await client.send(std::move(req));
  if (!resp)
    co_return fail(
        AgentError::msg(resp.error().text()).context("send request to Function Service"));
  const std::uint16_t status = resp->status();
  if (status >= 200 && status <= 299) {
    auto text = co_await read_capped(*resp, kAnswerCap);
    if (!text)
      co_return fail(
          AgentError::msg(text.error()).context("decode Function Service agent response"));
    co_return std::move(*text);
  }
  // An error body that cannot be read becomes empty text, so the status is still reported.
  std::string shown = (co_await http::error_body_text(std::move(*resp))).value_or(std::string());
  // 410 alone becomes a fence error, which keeps it apart from the plain failure that other
  // statuses give.
  if (status == 410) {
    co_return fail(AgentError::fence(fmt::format("{}: {}", heartbeat_status_text(status), shown)));
  }
  co_return fail(
      fmt::format("Function Service returned {}: {}", heartbeat_status_text(status), shown));
}

// One path segment; "", "." and ".." would change which resource is meant.
AResult<std::string> segment(std::string_view s) {
  // Dots need no escaping in a URL, so encoding would let them through: agents/../attempts
  // resolves to attempts. Hence the refusal before encoding.
  if (s.empty() || s == "." || s == "..") {
    return fail(fmt::format("path segment `{}` is not allowed", s));
  }
  return http::percent_encode_segment(s);
}

}  // namespace cov::agent::detail

namespace cov::agent {

std::string heartbeat_status_text(std::uint16_t status) {
  // A code with a phrase reads like "410 Gone"; without one the placeholder follows the number.
  std::string_view reason = http_reason_phrase(status);
  return fmt::format("{} {}", status,
                     reason.empty() ? std::string_view("<unknown status code>") : reason);
}

}  // namespace cov::agent
