// An operation's outcome rendered as the result a JavaScript method hands
// back: a record as JSON text, a listing with sorted keys, or the bare trace
// id; a failure becomes its binding error.
#pragma once

#include <string>
#include <utility>

#include "base/json/json.h"
#include "binding/conversion.h"
#include "binding/js_error.h"
#include "binding/result_records.h"
#include "sdk/client/request.h"
#include "sdk/client/sdk_error.h"

namespace cov::binding {

template <class T>
using JsResult = cov::expected<T, JsError>;

// Each rendering is an object so that a method row can name it as a
// template argument.

// The record as JSON text in declared key order.
inline constexpr struct RecordText {
  template <class T>
  JsResult<JsonResult> operator()(sdk::Result<sdk::Traced<T>> r) const {
    if (!r) return cov::unexpected(to_js_error(r.error()));
    return JsonResult{std::move(r->trace_id), json::write(r->value)};
  }
} record_text;

// Listings and passed-through values go through the generic value: every
// object's keys sorted.
inline constexpr struct ListingText {
  template <class T>
  JsResult<JsonResult> operator()(sdk::Result<sdk::Traced<T>> r) const {
    if (!r) return cov::unexpected(to_js_error(r.error()));
    return JsonResult{std::move(r->trace_id), json::write(json::to_value(r->value))};
  }
} listing_text;

// The bare trace id.
inline constexpr struct TraceText {
  JsResult<std::string> operator()(sdk::Result<std::string> r) const {
    if (!r) return cov::unexpected(to_js_error(r.error()));
    return std::move(*r);
  }
} trace_text;

}  // namespace cov::binding
