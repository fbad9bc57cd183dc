// validateManagedName: the managed-process name rules the SDK applies before
// starting a managed process, as a synchronous exported function.
#include <string>

#include "node/frame.h"
#include "sdk/client/method_policy.h"
#include "sdk/proxy/proxy.h"

namespace cov::node {
namespace {

cov::expected<Undefined, binding::JsError> validate_managed_name(std::string name) {
  auto ok = sdk::proxy::check_managed_process_name(name);
  if (!ok) return cov::unexpected(binding::to_js_error(ok.error()));
  return Undefined{};
}

const FunctionRecord kValidateManagedName("validateManagedName", "validate_managed_name",
                                          sync_function<&validate_managed_name, arg::Str>());

}  // namespace
}  // namespace cov::node
