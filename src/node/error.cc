/*
 * Carries failures back to JavaScript as Error objects. to_js_value reuses a carried Error or
 * builds one, with status_name supplying its code. throw_error throws the result to the calling
 * script, and raise_uncaught reports it as uncaught. Both ask take_pending first, because an
 * exception already pending takes precedence over the Error passed in.
 */
#include "node/error.h"

#include <iterator>
#include <string>

#include "base/text.h"

namespace cov::node {

std::string_view status_name(int status) {
  // Indexed by the numeric status, so the order must follow napi_status: 0 gives Ok, 9 gives
  // GenericFailure, and 23 is past the end and gives Unknown.
  static constexpr std::string_view kNames[] = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  if (status < 0 || status >= static_cast<int>(std::size(kNames))) return "Unknown";
  return kNames[status];
}

Error from_js_error(binding::JsError e) {
  return Error{static_cast<napi_status>(e.status), std::move(e.reason), nullptr};
}

napi_value to_js_value(napi_env env, const Error& e) {
  if (e.value != nullptr) {
    bool is_error = false;
    if (napi_is_error(env, e.value, &is_error) == napi_ok && is_error) return e.value;
  }
  std::string_view name = status_name(e.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value out = nullptr;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, e.reason.data(), e.reason.size(), &message) != napi_ok) {
    // Too long for a JavaScript string: an error must not vanish for that.
    std::string cut = std::string(utf8_prefix(e.reason, 64 * 1024)) +
                      " \u2026 (cut: the message is " + std::to_string(e.reason.size()) +
                      " bytes long)";
    if (napi_create_string_utf8(env, cut.data(), cut.size(), &message) != napi_ok) return nullptr;
  }
  if (napi_create_error(env, code, message, &out) != napi_ok) return nullptr;
  return out;
}

namespace {
// Takes the pending exception, if any.
napi_value take_pending(napi_env env) {
  // Clearing the exception lets the caller go on using Node-API, where many calls refuse to run
  // while one is pending. The caller must deliver the returned value or it is lost.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return nullptr;
  napi_value ex = nullptr;
  if (napi_get_and_clear_last_exception(env, &ex) != napi_ok) return nullptr;
  return ex;
}
}  // namespace

void throw_error(napi_env env, const Error& e) {
  if (napi_value ex = take_pending(env)) {
    napi_throw(env, ex);
    return;
  }
  // Tested only after take_pending found nothing to rethrow; a new Error here would carry just the
  // code PendingException, not the original cause.
  if (e.status == napi_pending_exception) return;
  if (napi_value v = to_js_value(env, e)) napi_throw(env, v);
}

void raise_uncaught(napi_env env, const Error& e) {
  napi_value ex = take_pending(env);
  // Built only when nothing was pending. If this also gives nullptr, nothing is raised.
  if (ex == nullptr) ex = to_js_value(env, e);
  if (ex != nullptr) napi_fatal_exception(env, ex);
}

}  // namespace cov::node
