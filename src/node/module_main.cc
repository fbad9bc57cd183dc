// The module entry of covalmeric.node (and of the test module): everything
// recorded at load time is defined on the exports of each environment, and
// the environment's calls belong to it from then on.
#include <node_api.h>

#include "node/call.h"
#include "node/error.h"
#include "node/registry.h"

extern "C" {

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  auto r = cov::node::init_module(env, exports);
  if (r) r = cov::node::adopt_environment(env);
  if (!r) {
    cov::node::throw_error(env, r.error());
    return nullptr;
  }
  return exports;
}

}  // extern "C"
