/*
 * Reads JavaScript values through Node-API into plain C++ values, or returns an Error with a
 * status and a message. Scalar converters call a typed getter, with no coercion, and pass a
 * refusal to conversion_error, which inspects the value to say what arrived. Bytes and StringMap
 * build on buffer_bytes, type_of and Str::from and hand inner errors up unchanged. Props::get
 * separates an absent property from a failed lookup and, through suffixed, names the type and
 * field in its errors.
 */
#include "node/convert.h"

#include <fmt/format.h>

namespace cov::node {

namespace {

std::string_view type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "boolean";
    case napi_number:
      return "number";
    case napi_string:
      return "string";
    case napi_symbol:
      return "symbol";
    case napi_object:
      return "object";
    case napi_function:
      return "function";
    case napi_external:
      return "external";
    case napi_bigint:
      return "bigint";
  }
  return "unknown";
}

// Returns nullopt instead of an Error because conversion_error itself depends on this function.
// The first call, with no buffer, only measures the length in bytes.
std::optional<std::string> string_of(napi_env env, napi_value v) {
  size_t len = 0;
  if (napi_get_value_string_utf8(env, v, nullptr, 0, &len) != napi_ok) return std::nullopt;
  std::string s(len, '\0');
  // The size passed counts the terminator: for "abc" len is 3 and 4 is passed, so the zero lands
  // on the string's own terminator slot. Passing 3 would lose the last character.
  if (napi_get_value_string_utf8(env, v, s.data(), len + 1, &len) != napi_ok) return std::nullopt;
  s.resize(len);
  return s;
}

// JSON.stringify can run script code such as toJSON, so this may leave an exception pending;
// conversion_error clears it. When stringify gives undefined, string_of refuses it and the result
// is nullopt.
std::optional<std::string> json_text(napi_env env, napi_value v) {
  napi_value global = nullptr, json = nullptr, stringify = nullptr, out = nullptr;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "stringify", &stringify) != napi_ok ||
      napi_call_function(env, json, stringify, 1, &v, &out) != napi_ok) {
    return std::nullopt;
  }
  return string_of(env, out);
}

// What the received value looks like, for conversion messages: its text for
// numbers and booleans, JSON for objects, the name of a function.
std::optional<std::string> detail_of(napi_env env, napi_value v, napi_valuetype t) {
  switch (t) {
    case napi_number:
    case napi_boolean: {
      napi_value s = nullptr;
      if (napi_coerce_to_string(env, v, &s) != napi_ok) return std::nullopt;
      return string_of(env, s);
    }
    case napi_object:
      return json_text(env, v);
    case napi_function: {
      napi_value name = nullptr;
      std::optional<std::string> s;
      if (napi_get_named_property(env, v, "name", &name) == napi_ok) s = string_of(env, name);
      // The name property can be redefined as a non-string or an empty string; both end as
      // anonymous.
      if (!s || s->empty()) return std::string("anonymous");
      return s;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// For the number 42 where a string is expected, the message is "Expected string, received number
// `42`". The status is passed through as given.
Error conversion_error(napi_env env, napi_status status, napi_value value,
                       std::string_view expected) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  napi_valuetype t = napi_undefined;
  // An exception already pending is not this function's own. Describing the value now would let
  // the clearing step below swallow it, so the message stays short and throw_error can still
  // deliver the exception.
  if (pending || napi_typeof(env, value, &t) != napi_ok) {
    return Error{status, fmt::format("Expected {}", expected), nullptr};
  }
  std::optional<std::string> detail = detail_of(env, value, t);
  // Describing must not leave an exception of its own behind (a throwing
  // toJSON, a cycle): that one would be thrown instead of this error.
  bool raised = false;
  napi_is_exception_pending(env, &raised);
  if (raised) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    // A throwing name getter still yields "anonymous" from detail_of, so the text is dropped
    // together with the exception.
    detail.reset();
  }
  std::string reason = fmt::format("Expected {}, received {}", expected, type_name(t));
  if (detail) fmt::format_to(std::back_inserter(reason), " `{}`", *detail);
  return Error{status, std::move(reason), nullptr};
}

Result<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype t = napi_undefined;
  napi_status st = napi_typeof(env, value, &t);
  if (st != napi_ok) return fail(st, "Failed to get the type of a napi value");
  return t;
}

Result<bool> is_nullish(napi_env env, napi_value value) {
  auto t = type_of(env, value);
  if (!t) return fail(std::move(t.error()));
  return *t == napi_undefined || *t == napi_null;
}

namespace arg {

Result<std::string> Str::from(napi_env env, napi_value v) {
  size_t len = 0;
  napi_status st = napi_get_value_string_utf8(env, v, nullptr, 0, &len);
  if (st != napi_ok) return fail(conversion_error(env, st, v, "string"));
  std::string s(len, '\0');
  st = napi_get_value_string_utf8(env, v, s.data(), len + 1, &len);
  if (st != napi_ok) return fail(conversion_error(env, st, v, "string"));
  s.resize(len);
  return s;
}

Result<bool> Bool::from(napi_env env, napi_value v) {
  bool out = false;
  napi_status st = napi_get_value_bool(env, v, &out);
  if (st != napi_ok) return fail(conversion_error(env, st, v, "boolean"));
  return out;
}

Result<double> F64::from(napi_env env, napi_value v) {
  double out = 0;
  napi_status st = napi_get_value_double(env, v, &out);
  if (st != napi_ok) return fail(conversion_error(env, st, v, "number"));
  return out;
}

// Range is no ground for failure: 4294967297 gives 1 and -1 gives 4294967295. A value that is not
// a number is refused.
Result<uint32_t> U32::from(napi_env env, napi_value v) {
  uint32_t out = 0;
  napi_status st = napi_get_value_uint32(env, v, &out);
  if (st != napi_ok) return fail(conversion_error(env, st, v, "unsigned 32-bit integer"));
  return out;
}

Result<int32_t> I32::from(napi_env env, napi_value v) {
  int32_t out = 0;
  napi_status st = napi_get_value_int32(env, v, &out);
  if (st != napi_ok) return fail(conversion_error(env, st, v, "signed 32-bit integer"));
  return out;
}

// A BigInt is refused, since the getter takes numbers only. Integers beyond 2^53 may already have
// been rounded as JavaScript numbers.
Result<int64_t> I64::from(napi_env env, napi_value v) {
  int64_t out = 0;
  napi_status st = napi_get_value_int64(env, v, &out);
  if (st != napi_ok) return fail(conversion_error(env, st, v, "signed 64-bit integer"));
  return out;
}

Result<std::span<const unsigned char>> buffer_bytes(napi_env env, napi_value v) {
  napi_ref ref = nullptr;
  napi_status st = napi_create_reference(env, v, 1, &ref);
  if (st != napi_ok) return fail(st, "Failed to create reference from Buffer");
  void* data = nullptr;
  size_t len = 0;
  st = napi_get_buffer_info(env, v, &data, &len);
  // Deleted before the status check so that both outcomes release it. The span returned below owns
  // nothing and is not kept alive by this reference.
  napi_delete_reference(env, ref);
  if (st != napi_ok) return fail(st, "Failed to get Buffer pointer and length");
  return std::span<const unsigned char>(static_cast<const unsigned char*>(data), len);
}

Result<std::vector<unsigned char>> Bytes::from(napi_env env, napi_value v) {
  auto bytes = buffer_bytes(env, v);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

Result<std::vector<std::pair<std::string, std::string>>> StringMap::from(napi_env env,
                                                                         napi_value v) {
  napi_value names = nullptr;
  // Lists enumerable string keys, inherited ones included, with integer keys turned into strings,
  // so Str::from accepts a key such as 1.
  napi_status st = napi_get_property_names(env, v, &names);
  if (st != napi_ok) return fail(st, "Failed to get property names of given object");
  uint32_t n = 0;
  st = napi_get_array_length(env, names, &n);
  if (st != napi_ok) return fail(st, "Failed to get property names of given object");
  type out;
  for (uint32_t i = 0; i < n; ++i) {
    napi_value key = nullptr;
    st = napi_get_element(env, names, i, &key);
    if (st != napi_ok) return fail(st, fmt::format("Failed to get element with index `{}`", i));
    auto k = Str::from(env, key);
    if (!k) return fail(std::move(k.error()));
    napi_value value = nullptr;
    st = napi_get_property(env, v, key, &value);
    if (st != napi_ok) return fail(st, fmt::format("Failed to get property with field `{}`", *k));
    auto t = type_of(env, value);
    if (!t) return fail(std::move(t.error()));
    // Must precede Str::from, which would refuse undefined. {a: "x", b: undefined} gives one pair,
    // while a null value fails the whole conversion.
    if (*t == napi_undefined) continue;
    auto s = Str::from(env, value);
    if (!s) return fail(std::move(s.error()));
    out.emplace_back(std::move(*k), std::move(*s));
  }
  return out;
}

Result<uint32_t> array_length(napi_env env, napi_value v) {
  bool is_array = false;
  napi_status st = napi_is_array(env, v, &is_array);
  if (st != napi_ok || !is_array) {
    // For a non-array the check itself succeeds and st is napi_ok, so napi_array_expected is put
    // in; otherwise the error would carry the status Ok.
    return fail(st != napi_ok ? st : napi_array_expected, "Given napi value is not an array");
  }
  uint32_t n = 0;
  st = napi_get_array_length(env, v, &n);
  if (st != napi_ok) return fail(st, "Given napi value is not an array");
  return n;
}

// An index past the end gives undefined, not a failure, so a hole in an array reaches the element
// converter as undefined.
Result<napi_value> array_element(napi_env env, napi_value v, uint32_t index) {
  napi_value e = nullptr;
  napi_status st = napi_get_element(env, v, index, &e);
  if (st != napi_ok) return fail(st, fmt::format("Failed to get element with index `{}`", index));
  return e;
}

}  // namespace arg

Result<std::optional<napi_value>> Props::get(const char* name) const {
  napi_value v = nullptr;
  napi_status st = napi_get_named_property(env_, object_, name, &v);
  if (st != napi_ok) {
    return fail(
        suffixed(Error{st, fmt::format("Failed to get property with field `{}`", name)}, name));
  }
  auto t = type_of(env_, v);
  if (!t) return fail(suffixed(std::move(t.error()), name));
  // JavaScript reads a missing property as undefined, so {} and {a: undefined} look the same. The
  // empty optional is a success; required turns it into an error, optional passes it on.
  if (*t == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>{v};
}

// Keeps status and value and extends the reason: with type name Options and field path it ends in
// " on Options.path".
Error Props::suffixed(Error e, const char* name) const {
  fmt::format_to(std::back_inserter(e.reason), " on {}.{}", type_name_, name);
  return e;
}

}  // namespace cov::node
