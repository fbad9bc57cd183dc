#include "sdk/client/sdk_error.h"

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace cov::sdk {

SdkError SdkError::authentication_failed(std::string body) {
  SdkError e(SdkErrorKind::AuthenticationFailed);
  e.text_ = std::move(body);
  return e;
}
SdkError SdkError::authorization_failed(std::string body) {
  SdkError e(SdkErrorKind::AuthorizationFailed);
  e.text_ = std::move(body);
  return e;
}
SdkError SdkError::http(http::Error h) {
  SdkError e(SdkErrorKind::Http);
  e.http_ = std::move(h);
  return e;
}
SdkError SdkError::middleware(http::Error h) {
  SdkError e(SdkErrorKind::Middleware);
  e.http_ = std::move(h);
  return e;
}
SdkError SdkError::middleware_text(std::string text) {
  SdkError e(SdkErrorKind::Middleware);
  e.text_ = std::move(text);
  return e;
}
SdkError SdkError::invalid_header_value(std::string text) {
  SdkError e(SdkErrorKind::InvalidHeaderValue);
  e.text_ = std::move(text);
  return e;
}
SdkError SdkError::client_error(std::string text) {
  SdkError e(SdkErrorKind::ClientError);
  e.text_ = std::move(text);
  return e;
}
SdkError SdkError::io_errno(int err) {
  SdkError e(SdkErrorKind::Io);
  e.os_error_ = err;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  e.text_ = s ? s : "";
  return e;
}
SdkError SdkError::io_message(std::string message) {
  SdkError e(SdkErrorKind::Io);
  e.text_ = std::move(message);
  return e;
}
SdkError SdkError::json(json::Error j) {
  SdkError e(SdkErrorKind::Json);
  e.json_ = std::move(j);
  return e;
}
SdkError SdkError::json_path(json::Error j) {
  SdkError e(SdkErrorKind::JsonPath);
  e.json_ = std::move(j);
  return e;
}
SdkError SdkError::server_error(std::uint16_t status, std::string message) {
  SdkError e(SdkErrorKind::ServerError);
  e.status_ = status;
  e.text_ = std::move(message);
  return e;
}
SdkError SdkError::event_source(std::string text) {
  SdkError e(SdkErrorKind::EventSource);
  e.text_ = std::move(text);
  return e;
}
SdkError SdkError::usage(std::string message) {
  SdkError e(SdkErrorKind::Usage);
  e.text_ = std::move(message);
  return e;
}

#define COV_NESTED(factory, Kind, EnumT)                  \
  SdkError SdkError::factory(EnumT k, std::string text) { \
    SdkError e(SdkErrorKind::Kind);                       \
    e.nested_ = static_cast<int>(k);                      \
    e.text_ = std::move(text);                            \
    return e;                                             \
  }                                                       \
  SdkError SdkError::factory(EnumT k, http::Error h) {    \
    SdkError e(SdkErrorKind::Kind);                       \
    e.nested_ = static_cast<int>(k);                      \
    e.http_ = std::move(h);                               \
    return e;                                             \
  }                                                       \
  SdkError SdkError::factory(EnumT k, json::Error j) {    \
    SdkError e(SdkErrorKind::Kind);                       \
    e.nested_ = static_cast<int>(k);                      \
    e.json_ = std::move(j);                               \
    return e;                                             \
  }
COV_NESTED(request_error, RequestError, RequestErrorKind)
COV_NESTED(secret_error, SecretError, SecretErrorKind)
COV_NESTED(build_error, BuildError, BuildErrorKind)
#undef COV_NESTED

std::string SdkError::text() const {
  // A nested kind's payload: whichever of text, HTTP or JSON error it holds.
  auto payload = [&]() -> std::string {
    if (http_) return http_->text();
    if (json_) return json_->text();
    return text_;
  };
  switch (kind_) {
    case SdkErrorKind::RequestError: {
      static constexpr const char* kFmt[] = {"Application not found: {}",
                                             "Function call not found: {}",
                                             "HTTP request failed: {}",
                                             "Invalid request data: {}",
                                             "JSON error: {}",
                                             "Request not found: {}"};
      return fmt::format(fmt::runtime(kFmt[nested_]), payload());
    }
    case SdkErrorKind::SecretError: {
      static constexpr const char* kFmt[] = {
          "HTTP request failed: {}",    "Invalid secret data: {}", "JSON error: {}",
          "Organization not found: {}", "Project not found: {}",   "Secret not found: {}"};
      return fmt::format(fmt::runtime(kFmt[nested_]), payload());
    }
    case SdkErrorKind::BuildError:
      switch (static_cast<BuildErrorKind>(nested_)) {
        case BuildErrorKind::BuildNotFound:
          return fmt::format("Build not found: {}", text_);
        case BuildErrorKind::HttpRequestFailed:
          return fmt::format("HTTP request failed: {}", payload());
        case BuildErrorKind::InvalidBuildRequest:
          return fmt::format("Invalid build request: {}", text_);
        case BuildErrorKind::JsonError:
          return fmt::format("JSON error: {}", payload());
      }
      return text_;
    case SdkErrorKind::AuthenticationFailed:
      return "Authentication failed: " + text_;
    case SdkErrorKind::AuthorizationFailed:
      return "Authorization failed: " + text_;
    case SdkErrorKind::Http:
      return http_->text();
    case SdkErrorKind::Middleware:
      return http_ ? http_->text() : text_;
    case SdkErrorKind::InvalidHeaderValue:
      return "Invalid header value: " + text_;
    case SdkErrorKind::ClientError:
      return "Client error: " + text_;
    case SdkErrorKind::Io:
      if (os_error_) return fmt::format("{} (os error {})", text_, *os_error_);
      return text_;
    case SdkErrorKind::Json:
      return json_->text();
    case SdkErrorKind::JsonPath:
      return json_->text_with_path();
    case SdkErrorKind::ServerError: {
      std::string_view phrase = http_reason_phrase(status_);
      return fmt::format("Server error: {} {} - {}", status_,
                         phrase.empty() ? std::string_view("<unknown status code>") : phrase,
                         text_);
    }
    case SdkErrorKind::EventSource:
      return "EventSource error: " + text_;
    case SdkErrorKind::Usage:
      return text_;
  }
  return text_;
}

bool SdkError::is_http_timeout() const {
  return kind_ == SdkErrorKind::Http && http_ && http_->timeout;
}
bool SdkError::is_http_connect() const {
  return kind_ == SdkErrorKind::Http && http_ && http_->connect;
}
bool SdkError::is_http_connection_lost() const {
  return kind_ == SdkErrorKind::Http && http_ && http_->connection_lost;
}

}  // namespace cov::sdk
