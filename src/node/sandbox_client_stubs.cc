// Stand-in for connectProxy until the proxy client's own definition is
// linked in: the symbol is weak, so that definition replaces it.
#include "node/proxy_bridge.h"

namespace cov::node {

__attribute__((weak)) Result<napi_value> connect_proxy(napi_env, const sdk::SdkClient&, std::string,
                                                       std::string, std::optional<std::string>,
                                                       std::optional<double>) {
  return fail(napi_generic_failure,
              R"({"category":"internal","message":"Client error: not built yet","status":null})");
}

}  // namespace cov::node
