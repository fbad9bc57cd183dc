/*
 * Builds the JavaScript values that native results turn into, through Node-API calls that each
 * report a status. A failing status becomes an error that callers pass up as it is, leaving the
 * half-built object or array behind. Records with a trace id start in object_with_trace and gain
 * their other properties through set_named. Text passes through make_string, while bytes pass
 * through make_buffer, which takes them over.
 */
#include "node/to_js.h"

#include <fmt/format.h>

#include "base/text.h"

namespace cov::node {

// Both encodings agree on bytes below 0x80, so the choice affects cost and not the resulting
// string. The length is passed explicitly, so `text` needs no terminator.
Result<napi_value> make_string(napi_env env, std::string_view text) {
  napi_value v = nullptr;
  // ASCII (most texts: JSON records, ids) is copied as one-byte text,
  // without UTF-8 decoding.
  napi_status st = cov::is_ascii(text)
                       ? napi_create_string_latin1(env, text.data(), text.size(), &v)
                       : napi_create_string_utf8(env, text.data(), text.size(), &v);
  if (st != napi_ok) return fail(st, "Failed to convert a native text into a JavaScript string");
  return v;
}

Result<void> set_named(napi_env env, napi_value object, const char* name, napi_value value) {
  napi_status st = napi_set_named_property(env, object, name, value);
  if (st != napi_ok) return fail(st, fmt::format("Failed to set property `{}`", name));
  return {};
}

Result<napi_value> make_buffer(napi_env env, ByteBlock&& bytes) {
  napi_value out = nullptr;
  if (bytes.empty()) {
    void* data = nullptr;
    napi_status st = napi_create_buffer(env, 0, &data, &out);
    if (st != napi_ok) return fail(st, "Failed to create napi Buffer");
    return out;
  }
  // The block moves to the heap because the Buffer points into it long after this call returns.
  // Once creation succeeds, only the finalizer may delete it.
  auto* held = new ByteBlock(std::move(bytes));
  napi_status st = napi_create_external_buffer(
      env, held->size(), held->data(),
      [](napi_env, void*, void* hint) { delete static_cast<ByteBlock*>(hint); }, held, &out);
  if (st == napi_ok) return out;
  if (st == napi_no_external_buffers_allowed) {
    // No finalizer was registered here, so the block is still ours. It is freed after the copy and
    // before the status check, which covers both outcomes.
    st = napi_create_buffer_copy(env, held->size(), held->data(), nullptr, &out);
    delete held;
    if (st != napi_ok) return fail(st, "Failed to create napi Buffer");
    return out;
  }
  // Refused before the buffer existed (the only way it fails without having
  // taken the bytes over).
  if (st == napi_pending_exception || st == napi_invalid_arg) delete held;
  return fail(st, "Failed to create napi Buffer");
}

// Elements keep the vector's order, and an empty vector gives an empty array. The first string
// that fails ends the conversion.
Result<napi_value> make_string_array(napi_env env, std::vector<std::string>&& items) {
  napi_value arr = nullptr;
  napi_status st = napi_create_array_with_length(env, items.size(), &arr);
  if (st != napi_ok) return fail(st, "Failed to create napi Array");
  for (size_t i = 0; i < items.size(); ++i) {
    auto s = make_string(env, items[i]);
    if (!s) return fail(std::move(s.error()));
    st = napi_set_element(env, arr, static_cast<uint32_t>(i), *s);
    if (st != napi_ok) return fail(st, fmt::format("Failed to set element with index `{}`", i));
  }
  return arr;
}

Result<napi_value> object_with_trace(napi_env env, std::string_view trace_id) {
  napi_value obj = nullptr;
  napi_status st = napi_create_object(env, &obj);
  if (st != napi_ok) return fail(st, "Failed to create napi Object");
  auto trace = make_string(env, trace_id);
  if (!trace) return fail(std::move(trace.error()));
  if (auto s = set_named(env, obj, "traceId", *trace); !s) return fail(std::move(s.error()));
  return obj;
}

Result<napi_value> ToJs<Undefined>::convert(napi_env env, Undefined&&) {
  napi_value v = nullptr;
  napi_status st = napi_get_undefined(env, &v);
  if (st != napi_ok) return fail(st, "Failed to create napi undefined value");
  return v;
}

// The JSON is handed over as text; nothing here parses it.
Result<napi_value> ToJs<binding::JsonResult>::convert(napi_env env, binding::JsonResult&& r) {
  auto made = object_with_trace(env, r.trace_id);
  if (!made) return fail(std::move(made.error()));
  napi_value obj = *made;
  auto json = make_string(env, r.json);
  if (!json) return fail(std::move(json.error()));
  if (auto s = set_named(env, obj, "json", *json); !s) return fail(std::move(s.error()));
  return obj;
}

Result<napi_value> ToJs<binding::FileReadResult>::convert(napi_env env,
                                                          binding::FileReadResult&& r) {
  auto made = object_with_trace(env, r.trace_id);
  if (!made) return fail(std::move(made.error()));
  napi_value obj = *made;
  // Only `data` is moved out of the record, so the optional fields below can still be read.
  auto data = make_buffer(env, std::move(r.data));
  if (!data) return fail(std::move(data.error()));
  if (auto s = set_named(env, obj, "data", *data); !s) return fail(std::move(s.error()));
  // When absent, the property is left off entirely rather than set to undefined. An empty id that
  // is present is still set.
  if (r.content_id) {
    auto id = make_string(env, *r.content_id);
    if (!id) return fail(std::move(id.error()));
    if (auto s = set_named(env, obj, "contentId", *id); !s) return fail(std::move(s.error()));
  }
  if (r.full_size) {
    napi_value size = nullptr;
    // A double holds whole numbers exactly up to 2^53, whereas a uint32 would end at 4294967295. A
    // size of 0 is still reported, since the test above asks only for presence.
    napi_status st = napi_create_double(env, *r.full_size, &size);
    if (st != napi_ok) return fail(st, "Failed to create napi number");
    if (auto s = set_named(env, obj, "fullSize", size); !s) return fail(std::move(s.error()));
  }
  return obj;
}

}  // namespace cov::node
