/*
 * Builds the client in steps: a ClientConfig is filled in, its credentials and scope are checked
 * and turned into default headers, and the result is frozen in one shared state next to the HTTP
 * client. A send then walks the middleware list of that state by index and ends at the HTTP
 * client. Errors while building come back as results, and the first one stops the build.
 */
#include "sdk/client/client.h"

#include <limits>

namespace cov::sdk {

const std::string_view kDefaultUserAgent = "covalmeric-sdk-node/0.5.125";

std::uint64_t Duration::whole_millis() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The test is the sum below solved for secs, so it cannot overflow itself. 2 s and 500000000 ns
  // pass it and give 2000 + 500 = 2500.
  if (secs > (kMax - nanos / 1000000) / 1000) return kMax;
  return secs * 1000 + nanos / 1000000;
}

std::chrono::nanoseconds Duration::to_chrono() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = std::numeric_limits<Rep>::max();
  // With a 64-bit count the limit is 9223372036 whole seconds, about 292 years. Anything longer
  // becomes the maximum, because signed overflow in the product below would be undefined.
  if (secs > static_cast<std::uint64_t>((kMax - nanos) / 1000000000)) {
    return std::chrono::nanoseconds(kMax);
  }
  return std::chrono::nanoseconds(static_cast<Rep>(secs) * 1000000000 + nanos);
}

ClientConfig new_client_config(std::string base_url, std::string bearer_token, bool use_scope,
                               std::optional<std::string> organization_id,
                               std::optional<std::string> project_id,
                               std::optional<std::string> user_agent) {
  ClientConfig c(std::move(base_url));
  c = with_bearer_token(std::move(c), std::move(bearer_token));
  if (user_agent) c = with_user_agent(std::move(c), std::move(*user_agent));
  // One id without the other is dropped without an error, so a config made here never carries half
  // a scope.
  if (use_scope && organization_id && project_id) {
    c = with_scope(std::move(c), std::move(*organization_id), std::move(*project_id));
  }
  return c;
}

// Takes the config by value and hands it back, so that calls chain by moving it, as
// new_client_config does.
ClientConfig with_bearer_token(ClientConfig c, std::string token) {
  c.bearer_token = std::move(token);
  return c;
}

ClientConfig with_user_agent(ClientConfig c, std::string user_agent) {
  c.user_agent = std::move(user_agent);
  return c;
}

ClientConfig with_scope(ClientConfig c, std::string organization_id, std::string project_id) {
  c.organization_id = std::move(organization_id);
  c.project_id = std::move(project_id);
  return c;
}

Result<std::string> header_value(std::string_view text) {
  if (!http::valid_header_value(text)) {
    // The message leaves the text out: it can be the bearer token.
    return cov::unexpected(SdkError::invalid_header_value("failed to parse header value"));
  }
  return std::string(text);
}

Result<http::Client> build_transport_client(http::Headers default_headers,
                                            const std::string& user_agent,
                                            std::optional<Duration> request_timeout) {
  http::ClientOptions options;
  options.default_headers = std::move(default_headers);
  options.user_agent = user_agent;
  // With no timeout given, the transport's own default stays in force.
  if (request_timeout) options.timeout = request_timeout->to_chrono();
  auto client = http::Client::build(std::move(options));
  if (!client) return cov::unexpected(SdkError::http(std::move(client.error())));
  return std::move(*client);
}

Result<SdkClient> build_sdk_client(ClientConfig config) {
  // Paths are appended to the base URL as text: a query or a fragment there
  // would sit in front of, or swallow, every request path.
  if (auto base = http::parse_url(config.base_url); base && (base->query() || base->fragment())) {
    return cov::unexpected(SdkError::client_error("api url `" + base->redacted_without_query() +
                                                  "` must not carry a query or a fragment"));
  }
  http::Headers headers;
  if (config.bearer_token) {
    auto v = header_value("Bearer " + *config.bearer_token);
    if (!v) return cov::unexpected(std::move(v.error()));
    headers.set("Authorization", std::move(*v));
  }
  if (config.organization_id) {
    auto v = header_value(*config.organization_id);
    if (!v) return cov::unexpected(std::move(v.error()));
    headers.set("X-Forwarded-Organization-Id", std::move(*v));
  }
  if (config.project_id) {
    auto v = header_value(*config.project_id);
    if (!v) return cov::unexpected(std::move(v.error()));
    headers.set("X-Forwarded-Project-Id", std::move(*v));
  }
  std::string user_agent =
      config.user_agent ? std::move(*config.user_agent) : std::string(kDefaultUserAgent);
  // The headers go in as a copy, because the state below keeps the same set for default_headers().
  auto http = build_transport_client(headers, user_agent, config.request_timeout);
  if (!http) return cov::unexpected(std::move(http.error()));
  return SdkClient(std::make_shared<const SdkClient::State>(
      SdkClient::State{std::move(headers), std::move(config.base_url), std::move(user_agent),
                       config.request_timeout, std::move(*http), std::move(config.middlewares)}));
}

namespace {

// A request the HTTP client refuses to build never left the machine: that is
// `Http`; every other failed send is `Middleware`.
SdkError send_failure(http::Error e) {
  if (e.kind == http::Error::Kind::Builder) return SdkError::http(std::move(e));
  return SdkError::middleware(std::move(e));
}

// The state stays alive with the task: a middleware may hold `next` past
// the client's own life.
rt::Task<Result<http::Response>> send_through(std::shared_ptr<const SdkClient::State> s,
                                              std::size_t at, http::Request request) {
  // The end of the chain. With two middlewares the index runs 0, 1, 2 and the third call sends;
  // with none, the first call does.
  if (at >= s->middlewares.size()) {
    auto r = co_await s->http.send(std::move(request));
    if (!r) co_return cov::unexpected(send_failure(std::move(r.error())));
    co_return std::move(*r);
  }
  // The reference outlives the await below: the parameter s sits in the coroutine's frame and
  // keeps the list alive.
  const std::shared_ptr<Middleware>& m = s->middlewares[at];
  // Holds its position by value, so a middleware may call it more than once, and each call runs
  // the rest of the chain anew.
  Middleware::Next next = [s, at](http::Request req) {
    return send_through(s, at + 1, std::move(req));
  };
  co_return co_await m->handle(std::move(request), std::move(next));
}

}  // namespace

rt::Task<Result<http::Response>> SdkClient::send_raw(http::Request request) const {
  // The task gets its own share of the state, so it does not depend on this SdkClient object
  // staying alive.
  return send_through(s_, 0, std::move(request));
}

}  // namespace cov::sdk
