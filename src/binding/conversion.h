// SDK failures and JavaScript arguments as the binding's error: what every
// JavaScript method rejects with.
#pragma once

#include <string_view>

#include "base/json/json.h"
#include "binding/js_error.h"
#include "sdk/client/sdk_error.h"

namespace cov::binding {

// The category, status and message JavaScript sees for an SDK failure.
JsError to_js_error(const sdk::SdkError& e);

// A JSON text argument as a generic value; trailing whitespace only, at most
// 128 levels deep. Refused as an sdk_usage error.
cov::expected<json::Value, JsError> parse_json_argument(std::string_view text);

}  // namespace cov::binding
