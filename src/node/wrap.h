// Native objects behind JavaScript instances: wrapping with a type tag,
// unwrapping that checks it, and construction by native code (factories).
#pragma once

#include <node_api.h>

#include <memory>
#include <string>
#include <string_view>

#include "node/error.h"
#include "node/registry.h"

namespace cov::node {

// Specialised once per native type:
//   static constexpr const char* name;   // the JavaScript class name
//   static constexpr napi_type_tag tag;  // distinct per class
template <class Native>
struct ClassTraits;

std::string unwrap_failure_text(std::string_view class_name);

// Set while native code runs napi_new_instance, so that the constructor
// leaves `this` for the creator to wrap.
bool factory_marker();
class FactoryScope {
 public:
  FactoryScope();
  ~FactoryScope();
  FactoryScope(const FactoryScope&) = delete;
  FactoryScope& operator=(const FactoryScope&) = delete;
};

// The native object of `self`, accepted only when this class wrapped it.
template <class Native>
Result<Native*> unwrap(napi_env env, napi_value self) {
  void* p = nullptr;
  napi_status st = napi_unwrap(env, self, &p);
  if (st != napi_ok) return fail(st, unwrap_failure_text(ClassTraits<Native>::name));
  bool tagged = false;
  st = napi_check_object_type_tag(env, self, &ClassTraits<Native>::tag, &tagged);
  if (st != napi_ok || !tagged || p == nullptr) {
    return fail(napi_invalid_arg, unwrap_failure_text(ClassTraits<Native>::name));
  }
  return static_cast<Native*>(p);
}

// Attaches `native` to `self` (dropped when the object is collected) and
// tags the object as this class's.
template <class Native>
Result<void> wrap(napi_env env, napi_value self, std::unique_ptr<Native> native,
                  std::string_view failure_text) {
  napi_status st = napi_wrap(
      env, self, native.get(),
      [](napi_env, void* data, void*) { delete static_cast<Native*>(data); }, nullptr, nullptr);
  if (st != napi_ok) return fail(st, std::string(failure_text));
  Native* held = native.release();
  st = napi_type_tag_object(env, self, &ClassTraits<Native>::tag);
  if (st != napi_ok) {
    void* back = nullptr;
    if (napi_remove_wrap(env, self, &back) == napi_ok) delete static_cast<Native*>(back);
    (void)held;
    return fail(st, std::string(failure_text));
  }
  return {};
}

// A new instance of Native's class made by native code: the class's
// constructor runs under the factory marker and reads no argument, then
// `native` is wrapped into the instance.
template <class Native>
Result<napi_value> construct(napi_env env, std::unique_ptr<Native> native) {
  const std::string_view name = ClassTraits<Native>::name;
  auto ctor = class_constructor(env, name);
  if (!ctor) return fail(std::move(ctor.error()));
  napi_value instance = nullptr;
  napi_status st;
  {
    FactoryScope scope;
    st = napi_new_instance(env, *ctor, 0, nullptr, &instance);
  }
  if (st != napi_ok) return fail(st, "Failed to construct class `" + std::string(name) + "`");
  auto w = wrap(env, instance, std::move(native),
                "Failed to wrap native object of class `" + std::string(name) + "`");
  if (!w) return fail(std::move(w.error()));
  return instance;
}

}  // namespace cov::node
