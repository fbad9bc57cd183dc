/*
 * Packs category, message and status into one JSON object, which becomes the text of a generic
 * failure. A status of 503 is written as a bare number, an absent one as null.
 */
#include "sdk/client/js_error.h"

#include "base/json/json.h"

namespace cov::sdk {

JsError make_js_error(std::string_view category, std::optional<uint16_t> status,
                      std::string_view message) {
  std::string out;
  out.reserve(48 + message.size());
  out += "{\"category\":";
  json::write_string(out, category);
  out += ",\"message\":";
  json::write_string(out, message);
  out += ",\"status\":";
  out += status ? std::to_string(*status) : "null";
  out += '}';
  return JsError::with(JsStatus::GenericFailure, std::move(out));
}

}  // namespace cov::sdk
