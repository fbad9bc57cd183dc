// Load-time registration of classes and functions, and the module entry that
// defines them on the exports object of each environment.
#pragma once

#include <node_api.h>

#include <string_view>
#include <vector>

#include "node/error.h"

namespace cov::node {

inline constexpr napi_property_attributes kMemberAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

struct PropertyRecord {
  const char* name;
  napi_callback callback;
  napi_property_attributes attributes = kMemberAttributes;
  bool constructor = false;
};

// Records a class at load time (a namespace-scope object). Records of one
// class are merged in recording order; exactly one record is the constructor.
class ClassRecord {
 public:
  ClassRecord(const char* class_name, std::vector<PropertyRecord> records);
};

// Records an exported function. `native_name` (snake case) names it in the
// registration failure text.
class FunctionRecord {
 public:
  FunctionRecord(const char* js_name, const char* native_name, napi_callback callback);
};

// The module entry's work: defines every recorded function and class on
// `exports`, keeps the constructors for this environment, acquires the
// runtime and releases it when the environment is torn down.
Result<void> init_module(napi_env env, napi_value exports);

// The constructor of `class_name` kept for this environment.
Result<napi_value> class_constructor(napi_env env, std::string_view class_name);

}  // namespace cov::node
