/*
 * Turns SDK failures into the JSON-carrying error that JavaScript receives, and parses JSON
 * arguments with the same error type for refusals. The error's kind picks the category; HTTP and
 * middleware failures are then split further by how the transport failed.
 */
#include "binding/conversion.h"

#include "sdk/client/method_policy.h"

namespace cov::binding {

using sdk::SdkErrorKind;

JsError to_js_error(const sdk::SdkError& e) {
  switch (e.kind()) {
    case SdkErrorKind::Usage:
      return make_js_error("sdk_usage", std::nullopt, e.message());
    case SdkErrorKind::AuthenticationFailed:
      return make_js_error("sdk_usage", 401, e.message());
    case SdkErrorKind::AuthorizationFailed:
      return make_js_error("sdk_usage", 403, e.message());
    case SdkErrorKind::ServerError:
      return make_js_error("remote_api", e.status(), e.message());
    case SdkErrorKind::Http:
      // Timeout is tested before connect because a connection attempt that timed out sets both
      // flags and must report 504, not 503.
      if (e.is_http_timeout()) return make_js_error("connection", 504, e.text());
      if (e.is_http_connect()) return make_js_error("connection", 503, e.text());
      // A connection that broke under a sent request is a failed send of
      // that call, like one the keyword test finds; it has no status.
      if (e.is_http_connection_lost()) return make_js_error("connection", std::nullopt, e.text());
      return make_js_error("internal", std::nullopt, e.text());
    case SdkErrorKind::Middleware:
      // The status stays null even for a connection failure, unlike the Http kind with its 503 and
      // 504.
      return make_js_error(sdk::is_failed_send_connection(e) ? "connection" : "internal",
                           std::nullopt, e.text());
    default:
      return make_js_error("internal", std::nullopt, e.text());
  }
}

cov::expected<json::Value, JsError> parse_json_argument(std::string_view text) {
  auto value = json::parse(text, json::ReadOptions{.ignore_trailing = false, .max_depth = 128});
  if (!value) {
    return cov::unexpected(
        make_js_error("sdk_usage", std::nullopt, "invalid JSON payload: " + value.error().text()));
  }
  // Moves the parsed tree out of the local result, which spares a deep copy.
  return std::move(*value);
}

}  // namespace cov::binding
