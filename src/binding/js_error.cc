#include "binding/js_error.h"

#include "base/json/json.h"
#include "base/text.h"

namespace cov::binding {

JsError make_js_error(std::string_view category, std::optional<uint16_t> status,
                      std::string_view message) {
  // Even escaped six-fold the text must fit a JavaScript string, or the
  // error would vanish on its way to JavaScript.
  constexpr std::size_t kMaxMessageBytes = 64 * 1024;
  std::string cut;
  if (message.size() > kMaxMessageBytes) {
    cut = std::string(utf8_prefix(message, kMaxMessageBytes)) + " \u2026 (cut: the message is " +
          std::to_string(message.size()) + " bytes long)";
    message = cut;
  }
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

}  // namespace cov::binding
