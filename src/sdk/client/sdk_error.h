// The SDK's one error value. Every SDK operation returns its result or an
// SdkError; retries test it (is_retryable) and the binding layer converts it
// (src/binding/conversion.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "http/http.h"

namespace cov::sdk {

enum class SdkErrorKind {
  RequestError,
  AuthenticationFailed,
  AuthorizationFailed,
  Http,
  Middleware,
  BuildError,
  InvalidHeaderValue,
  ClientError,
  Io,
  Json,
  JsonPath,
  SecretError,
  ServerError,
  EventSource,
  // An argument the caller gave that the SDK refuses before any request.
  Usage,
};

enum class RequestErrorKind {
  ApplicationNotFound,
  FunctionCallNotFound,
  HttpRequestFailed,
  InvalidRequestData,
  JsonError,
  RequestNotFound,
};

enum class SecretErrorKind {
  HttpRequestFailed,
  InvalidSecretData,
  JsonError,
  OrganizationNotFound,
  ProjectNotFound,
  SecretNotFound,
};

enum class BuildErrorKind {
  BuildNotFound,
  HttpRequestFailed,
  InvalidBuildRequest,
  JsonError,
};

class SdkError {
 public:
  // One constructor per kind.
  static SdkError authentication_failed(std::string body);
  static SdkError authorization_failed(std::string body);
  static SdkError http(http::Error e);
  static SdkError middleware(http::Error e);
  // A send middleware's own failure (not an HTTP client error).
  static SdkError middleware_text(std::string text);
  static SdkError invalid_header_value(std::string text);
  static SdkError client_error(std::string text);
  // An operating-system error number with its description.
  static SdkError io_errno(int err);
  static SdkError io_message(std::string message);
  static SdkError json(json::Error e);
  static SdkError json_path(json::Error e);
  static SdkError server_error(std::uint16_t status, std::string message);
  static SdkError event_source(std::string text);
  static SdkError usage(std::string message);
  static SdkError request_error(RequestErrorKind k, std::string text);
  static SdkError request_error(RequestErrorKind k, http::Error e);
  static SdkError request_error(RequestErrorKind k, json::Error e);
  static SdkError secret_error(SecretErrorKind k, std::string text);
  static SdkError secret_error(SecretErrorKind k, http::Error e);
  static SdkError secret_error(SecretErrorKind k, json::Error e);
  static SdkError build_error(BuildErrorKind k, std::string text);
  static SdkError build_error(BuildErrorKind k, http::Error e);
  static SdkError build_error(BuildErrorKind k, json::Error e);

  SdkErrorKind kind() const { return kind_; }
  // The payload text of AuthenticationFailed, AuthorizationFailed,
  // ClientError, InvalidHeaderValue, EventSource, Usage and the message of
  // ServerError.
  const std::string& message() const { return text_; }
  std::uint16_t status() const { return status_; }
  const http::Error* http_error() const { return http_ ? &*http_ : nullptr; }
  const json::Error* json_error() const { return json_ ? &*json_ : nullptr; }
  std::optional<int> os_error() const { return os_error_; }

  // The error's text as every kind renders it.
  std::string text() const;

  // A timeout or a failure to connect anywhere in an Http error's causes.
  bool is_http_timeout() const;
  bool is_http_connect() const;
  // An Http error whose connection broke after the request went out.
  bool is_http_connection_lost() const;
  // A ServerError whose request the HTTP layer sent more than once: the
  // server may have carried out an earlier copy (http::Response::sent_again).
  bool request_sent_again() const { return sent_again_; }
  SdkError& set_request_sent_again(bool again) {
    sent_again_ = again;
    return *this;
  }

 private:
  explicit SdkError(SdkErrorKind k) : kind_(k) {}
  SdkErrorKind kind_;
  int nested_ = 0;
  std::string text_;
  std::uint16_t status_ = 0;
  bool sent_again_ = false;
  std::optional<int> os_error_;
  std::optional<http::Error> http_;
  std::optional<json::Error> json_;
};

template <class T>
using Result = cov::expected<T, SdkError>;

}  // namespace cov::sdk
