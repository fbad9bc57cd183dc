// The client settings of one build, the clients made from them, and the
// request helpers that read answers of any status themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "runtime/runtime.h"
#include "sdk/client/client.h"
#include "sdk/client/request.h"
#include "sdk/images/build.h"
#include "sdk/sandboxes/sandboxes.h"

namespace cov::sdk::images {

struct BuildScope {
  std::string api_url;
  std::string bearer_token;
  std::string namespace_;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> user_agent;
  bool use_scope_headers = false;

  std::optional<sdk::sandboxes::TemplateScope> template_scope() const;
  // "/platform/v1/organizations/{}/projects/{}/sandbox-template-builds" (the
  // ids encoded as one segment each) or "/platform/v1/sandbox-template-builds".
  BuildResult<std::string> template_builds_path() const;
};

BuildResult<BuildScope> check_build_scope(const ConnectionOptions& o);
BuildResult<sdk::SdkClient> client_for(const BuildScope& s, std::string base_url);
bool api_url_is_local(std::string_view url);
// A local API URL unchanged; "api.x" becomes "{scheme}://sandbox.x"; else
// the default sandbox endpoint.
std::string builder_sandbox_api_url(std::string_view api_url);
BuildResult<sdk::sandboxes::SandboxApiClient> sandbox_client_for_build(const BuildScope& s);

// "404 Not Found"; "599 <unknown status code>".
std::string status_text(std::uint16_t status);
// Sends without status mapping: Http when the request cannot be built, Sdk
// when the send fails.
rt::Task<BuildResult<http::Response>> send_unchecked(const sdk::SdkClient& c,
                                                     sdk::RequestBuilder b);
// The body as one JSON value; Http when unreadable or not JSON.
rt::Task<BuildResult<json::Value>> read_json_body(http::Response r);
// The body as text; unreadable counts as empty.
rt::Task<std::string> read_text_body(http::Response r);
inline bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }
// Sends without status mapping; a 2xx body as JSON, any other status the
// Failed "{failure} (HTTP {status}): {body}".
rt::Task<BuildResult<json::Value>> send_for_json(const sdk::SdkClient& c, sdk::RequestBuilder b,
                                                 std::string failure);

}  // namespace cov::sdk::images
