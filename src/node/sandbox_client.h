// NativeSandboxClient's native object and what the files of its rows share
// (sandbox_client.cc; the pools, snapshots and logs in sandbox_pools.cc).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/result_text.h"
#include "node/frame.h"
#include "sdk/sandboxes/sandboxes.h"

namespace cov::node {

struct SandboxClient {
  sdk::sandboxes::SandboxApiClient api;
  std::string api_url;
};

template <>
struct ClassTraits<SandboxClient> {
  static constexpr const char* name = "NativeSandboxClient";
  static constexpr napi_type_tag tag{0x3f5a1c7e9b2d4e60ULL, 0x8c4b2a1f0e9d7c53ULL};
};

namespace sandbox_rows {

inline binding::JsError usage(std::string_view message) {
  return binding::make_js_error("sdk_usage", std::nullopt, message);
}

// Counts from JavaScript must be whole numbers in the u32 range: Node-API's
// own conversion would wrap -1 to 4294967295 and cut 2.5 to 2.
inline binding::JsResult<std::uint32_t> whole_u32(std::string_view what, double v) {
  if (!(v >= 0 && v <= 4294967295.0) || std::trunc(v) != v) {
    return cov::unexpected(usage(std::string(what) + " must be an integer from 0 to 4294967295"));
  }
  return static_cast<std::uint32_t>(v);
}

// A method that runs one operation on the sandbox API client.
template <auto Op, auto Retry, auto Render, class... Cs>
PropertyRecord api_method(const char* name) {
  return op_method<SandboxClient, &SandboxClient::api, Op, Retry, Render, Cs...>(name);
}

// The rows of the pools, snapshots, archives and logs, in byte-wise order.
std::vector<PropertyRecord> pools_snapshots_logs();

}  // namespace sandbox_rows
}  // namespace cov::node
