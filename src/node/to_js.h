// Result records into JavaScript values, on the JavaScript thread, just
// before a promise is resolved. ToJs<T> is the extension point: a class file
// specialises it for a result of its own.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>
#include <vector>

#include "binding/result_records.h"
#include "node/error.h"

namespace cov::node {

// Resolves with undefined.
struct Undefined {};

template <class T>
struct ToJs;  // static Result<napi_value> convert(napi_env, T&&)

Result<napi_value> make_string(napi_env env, std::string_view text);
Result<void> set_named(napi_env env, napi_value object, const char* name, napi_value value);
// A new object whose first property is `traceId`; every traced result starts so.
Result<napi_value> object_with_trace(napi_env env, std::string_view trace_id);
// Zero bytes: an empty Buffer. Otherwise an external Buffer over the bytes
// (freed by its finalizer), or a copy where external buffers are refused.
Result<napi_value> make_buffer(napi_env env, ByteBlock&& bytes);
Result<napi_value> make_string_array(napi_env env, std::vector<std::string>&& items);

template <>
struct ToJs<std::string> {
  static Result<napi_value> convert(napi_env env, std::string&& s) { return make_string(env, s); }
};
template <>
struct ToJs<Undefined> {
  static Result<napi_value> convert(napi_env env, Undefined&&);
};
template <>
struct ToJs<binding::JsonResult> {
  static Result<napi_value> convert(napi_env env, binding::JsonResult&& r);
};
template <>
struct ToJs<binding::FileReadResult> {
  static Result<napi_value> convert(napi_env env, binding::FileReadResult&& r);
};
template <>
struct ToJs<std::vector<std::string>> {
  static Result<napi_value> convert(napi_env env, std::vector<std::string>&& v) {
    return make_string_array(env, std::move(v));
  }
};

}  // namespace cov::node
