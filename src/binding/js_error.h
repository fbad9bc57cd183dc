// The binding's error value as native code sees it: a Node-API status and a
// reason text. The Node-API layer (src/node/) turns it into a JavaScript
// Error whose `code` is the status name and whose `message` is the reason.
// An SdkError becomes one in binding/conversion.h, so no SDK area names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cov::binding {

// Node-API status numbers (napi_status), kept here so that this layer and
// its tests can name them without including Node-API headers.
enum class JsStatus : int {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
};

struct JsError {
  int status = static_cast<int>(JsStatus::GenericFailure);
  std::string reason;

  static JsError with(JsStatus s, std::string reason) {
    return JsError{static_cast<int>(s), std::move(reason)};
  }
};

// {"category":…,"message":…,"status":…} compact, in that key order, as a
// GenericFailure error.
JsError make_js_error(std::string_view category, std::optional<uint16_t> status,
                      std::string_view message);

}  // namespace cov::binding
