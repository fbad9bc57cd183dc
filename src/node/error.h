// Binding errors on the JavaScript side: the value a failing callback carries
// until it is thrown, used to reject a promise, or raised as uncaught.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "base/expected.h"
#include "binding/js_error.h"

namespace cov::node {

// The Node-API name of a status ("InvalidArg", "GenericFailure", ...);
// numbers outside the table are "Unknown".
std::string_view status_name(int status);

struct Error {
  napi_status status = napi_generic_failure;
  std::string reason;
  // An existing JavaScript value to use instead, when it is an Error object.
  napi_value value = nullptr;
};

template <class T>
using Result = cov::expected<T, Error>;

inline cov::unexpected<Error> fail(napi_status status, std::string reason) {
  return cov::unexpected<Error>(Error{status, std::move(reason), nullptr});
}
inline cov::unexpected<Error> fail(Error e) { return cov::unexpected<Error>(std::move(e)); }

Error from_js_error(binding::JsError e);

// The JavaScript form: the carried value when it is an Error, else a new
// Error with code = status name and message = reason. nullptr if even that
// cannot be made.
napi_value to_js_value(napi_env env, const Error& e);

// Ends a callback with `e`: a pending exception wins and is thrown as it is;
// a PendingException status throws nothing new; otherwise throws the
// JavaScript form.
void throw_error(napi_env env, const Error& e);

// Hands the pending exception (or, when none is pending, the JavaScript form
// of `e`) to the environment as an uncaught exception.
void raise_uncaught(napi_env env, const Error& e);

}  // namespace cov::node
