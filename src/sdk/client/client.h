// The SdkClient every remote operation runs on, and its configuration: base
// URL, credentials and scope as default headers, user agent, request
// timeout, send middlewares. Building and sending one request (trace and
// timeout headers, status mapping, JSON replies) is in request.h; how the
// JavaScript constructors' options become a ClientConfig, in config.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "runtime/runtime.h"
#include "sdk/client/sdk_error.h"

namespace cov::sdk {

// Whole seconds and nanoseconds, the shape request timeouts are given in.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // Whole milliseconds, computed without overflow (saturating).
  std::uint64_t whole_millis() const;
  // For the transport: saturates at the largest representable span.
  std::chrono::nanoseconds to_chrono() const;
  bool operator==(const Duration&) const = default;
};

// A send middleware: wraps every send of a client. `next` sends onward.
class Middleware {
 public:
  using Next = std::function<rt::Task<Result<http::Response>>(http::Request)>;
  virtual ~Middleware() = default;
  virtual rt::Task<Result<http::Response>> handle(http::Request request, Next next) = 0;
};

struct ClientConfig {
  std::string base_url;
  std::vector<std::shared_ptr<Middleware>> middlewares;
  std::optional<std::string> bearer_token;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> user_agent;
  std::optional<Duration> request_timeout;

  explicit ClientConfig(std::string base) : base_url(std::move(base)) {}
};

ClientConfig new_client_config(std::string base_url, std::string bearer_token, bool use_scope,
                               std::optional<std::string> organization_id,
                               std::optional<std::string> project_id,
                               std::optional<std::string> user_agent);
ClientConfig with_bearer_token(ClientConfig c, std::string token);
ClientConfig with_user_agent(ClientConfig c, std::string user_agent);
ClientConfig with_scope(ClientConfig c, std::string organization_id, std::string project_id);

// The user agent sent when none is configured.
extern const std::string_view kDefaultUserAgent;

// A header value, or InvalidHeaderValue for 0x00-0x08, 0x0A-0x1F and 0x7F.
Result<std::string> header_value(std::string_view text);

Result<http::Client> build_transport_client(http::Headers default_headers,
                                            const std::string& user_agent,
                                            std::optional<Duration> request_timeout);

// Cheap to copy: copies share one immutable state (every call copies the
// client it runs on).
class SdkClient {
 public:
  const http::Headers& default_headers() const { return s_->default_headers; }
  const std::string& base_url() const { return s_->base_url; }
  const std::string& user_agent() const { return s_->user_agent; }
  const std::optional<Duration>& request_timeout() const { return s_->request_timeout; }

  // Sends through the middleware list, then the HTTP client.
  rt::Task<Result<http::Response>> send_raw(http::Request request) const;

  struct State {
    http::Headers default_headers;
    std::string base_url;
    std::string user_agent;
    std::optional<Duration> request_timeout;
    // Sending does not change the client (its copies share everything);
    // send() is merely not marked const.
    mutable http::Client http;
    std::vector<std::shared_ptr<Middleware>> middlewares;
  };

 private:
  friend Result<SdkClient> build_sdk_client(ClientConfig config);
  explicit SdkClient(std::shared_ptr<const State> s) : s_(std::move(s)) {}

  std::shared_ptr<const State> s_;
};

Result<SdkClient> build_sdk_client(ClientConfig config);

}  // namespace cov::sdk
