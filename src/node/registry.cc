/*
 * Collects class and function records made by namespace-scope objects, then defines them on the
 * exports of each environment that loads the module. Recording only adds to process-wide tables;
 * init_module sorts copies of them, defines functions before classes, and keeps a reference to
 * each class constructor in the environment's instance data. class_constructor reads that data, so
 * it finds nothing until init_module has stored it. Each successful init_module holds the runtime
 * once, and a clean-up hook gives it back.
 */
#include "node/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/runtime.h"

namespace cov::node {

namespace {

struct ClassEntry {
  std::string name;
  std::vector<PropertyRecord> records;
};
struct FunctionEntry {
  const char* js_name;
  const char* native_name;
  napi_callback callback;
};

// Filled by namespace-scope constructors before the entry runs; read-only
// afterwards, so environments on several threads read it without a lock.
struct Tables {
  std::vector<ClassEntry> classes;
  std::vector<FunctionEntry> functions;
};
// Built on first call, since a recording constructor in another file may run before this file's
// own statics are initialised.
Tables& tables() {
  static Tables t;
  return t;
}

// Static initialisers of different files run in no fixed order; the exports
// are defined in this one (unknown names after, by name).
int rank(std::string_view name) {
  // The rank is the position in this list, 0 for buildSandboxImage up to 6 for
  // NativeSandboxProxyClient; an unlisted name gets 7.
  static constexpr std::string_view kOrder[] = {
      "buildSandboxImage",        "importSandboxImage", "validateManagedName",
      "NativeRepositoryClient",   "FunctionAgentCore",  "NativeSandboxClient",
      "NativeSandboxProxyClient",
  };
  auto it = std::find(std::begin(kOrder), std::end(kOrder), name);
  return it == std::end(kOrder) ? static_cast<int>(std::size(kOrder))
                                : static_cast<int>(it - std::begin(kOrder));
}
template <class T, class Name>
void order(std::vector<T>& v, Name name) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
    int ra = rank(name(a)), rb = rank(name(b));
    return ra != rb ? ra < rb : name(a) < name(b);
  });
}

// Per environment: the class constructors, for native code that creates
// instances itself.
struct EnvData {
  std::map<std::string, napi_ref, std::less<>> constructors;
};

// One per successful entry; the clean-up hook releases the runtime it took.
struct EnvHook {};

void release_runtime(void* arg) {
  delete static_cast<EnvHook*>(arg);
  rt::Runtime::release();
}

}  // namespace

ClassRecord::ClassRecord(const char* class_name, std::vector<PropertyRecord> records) {
  auto& classes = tables().classes;
  auto it = std::find_if(classes.begin(), classes.end(),
                         [&](const ClassEntry& c) { return c.name == class_name; });
  // The first record of a name creates the entry, even with an empty list; later ones append to
  // it, so a class can be recorded in several pieces.
  if (it == classes.end()) {
    classes.push_back(ClassEntry{class_name, std::move(records)});
  } else {
    it->records.insert(it->records.end(), records.begin(), records.end());
  }
}

FunctionRecord::FunctionRecord(const char* js_name, const char* native_name,
                               napi_callback callback) {
  tables().functions.push_back(FunctionEntry{js_name, native_name, callback});
}

Result<void> init_module(napi_env env, napi_value exports) {
  // Sorting works on copies because another environment's thread may be reading the shared tables
  // at the same moment.
  std::vector<FunctionEntry> functions = tables().functions;
  std::vector<ClassEntry> classes = tables().classes;
  order(functions, [](const FunctionEntry& f) { return std::string_view(f.js_name); });
  order(classes, [](const ClassEntry& c) { return std::string_view(c.name); });

  for (const FunctionEntry& f : functions) {
    napi_value fn = nullptr;
    napi_status st =
        napi_create_function(env, f.js_name, NAPI_AUTO_LENGTH, f.callback, nullptr, &fn);
    if (st == napi_ok) st = napi_set_named_property(env, exports, f.js_name, fn);
    if (st != napi_ok)
      return fail(st, fmt::format("Failed to register function `{}`", f.native_name));
  }

  auto data = std::make_unique<EnvData>();
  for (const ClassEntry& c : classes) {
    napi_callback ctor = nullptr;
    std::vector<napi_property_descriptor> props;
    props.reserve(c.records.size());
    for (const PropertyRecord& r : c.records) {
      // The constructor record is not a property: its callback goes to napi_define_class as the
      // constructor, while the other records become methods.
      if (r.constructor) {
        ctor = r.callback;
        continue;
      }
      props.push_back(napi_property_descriptor{r.name, nullptr, r.callback, nullptr, nullptr,
                                               nullptr, r.attributes, nullptr});
    }
    if (ctor == nullptr) {
      return fail(napi_invalid_arg, fmt::format("Class `{}` has no constructor", c.name));
    }
    napi_value cls = nullptr;
    napi_status st = napi_define_class(env, c.name.c_str(), c.name.size(), ctor, nullptr,
                                       props.size(), props.data(), &cls);
    if (st == napi_ok) st = napi_set_named_property(env, exports, c.name.c_str(), cls);
    napi_ref ref = nullptr;
    // An initial count of 1 makes the reference strong, so the constructor stays alive even if
    // script drops it from the exports.
    if (st == napi_ok) st = napi_create_reference(env, cls, 1, &ref);
    if (st != napi_ok) return fail(st, fmt::format("Failed to register class `{}`", c.name));
    data->constructors.emplace(c.name, ref);
  }
  napi_status st = napi_set_instance_data(
      env, data.get(),
      [](napi_env env, void* d, void*) {
        auto* data = static_cast<EnvData*>(d);
        for (auto& [name, ref] : data->constructors) napi_delete_reference(env, ref);
        delete data;
      },
      nullptr);
  if (st != napi_ok) return fail(st, "Failed to keep the class constructors of this environment");
  // From here the environment owns the data and the finalizer above frees it; until now a failed
  // return left that to the unique_ptr.
  data.release();

  // Acquired after the definitions, so the failures above have no runtime to give back.
  rt::Runtime::acquire();
  // Each entry needs an address of its own: Node-API does not allow the same function and argument
  // to be registered twice.
  auto* hook = new EnvHook;
  st = napi_add_env_cleanup_hook(env, release_runtime, hook);
  if (st != napi_ok) {
    // The hook was not added, so it is run by hand to free its argument and undo the acquire.
    release_runtime(hook);
    return fail(st, "Failed to add the environment clean-up hook");
  }
  return {};
}

Result<napi_value> class_constructor(napi_env env, std::string_view class_name) {
  void* raw = nullptr;
  napi_get_instance_data(env, &raw);
  auto* data = static_cast<EnvData*>(raw);
  napi_ref ref = nullptr;
  // The data is null if none was set for this environment; that ends in the same error as an
  // unknown class name.
  if (data != nullptr) {
    if (auto it = data->constructors.find(class_name); it != data->constructors.end()) {
      ref = it->second;
    }
  }
  if (ref == nullptr) {
    return fail(napi_invalid_arg,
                fmt::format("Class `{}` is not defined in this environment", class_name));
  }
  napi_value ctor = nullptr;
  napi_status st = napi_get_reference_value(env, ref, &ctor);
  if (st != napi_ok || ctor == nullptr) {
    return fail(st != napi_ok ? st : napi_generic_failure,
                fmt::format("Failed to get constructor reference of class `{}`", class_name));
  }
  return ctor;
}

}  // namespace cov::node
