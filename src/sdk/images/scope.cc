/*
 * Turns connection options into the checked settings of one build, derives service URLs and
 * clients from them, and sends requests whose status the caller's side judges. check_build_scope
 * comes first, since it decides whether the ids are kept. client_for and sandbox_client_for_build
 * then read that scope, and send_for_json chains send_unchecked with one of the two body readers.
 * Failures from the lower layers are rewrapped as ImageBuildError on the way up.
 */
#include "sdk/images/scope.h"

#include <fmt/format.h>

#include "base/text.h"
#include "http/url.h"

namespace cov::sdk::images {

// Needs both ids. check_build_scope copies them only with use_scope_headers, so a scope it made
// without that flag gives nullopt here even if the options carried ids.
std::optional<sdk::sandboxes::TemplateScope> BuildScope::template_scope() const {
  if (!organization_id || !project_id) return std::nullopt;
  return sdk::sandboxes::TemplateScope{*organization_id, *project_id};
}

BuildResult<std::string> BuildScope::template_builds_path() const {
  if (!organization_id || !project_id) return std::string("/platform/v1/sandbox-template-builds");
  // Each id is encoded separately so that it stays one segment of the path; a refused id becomes
  // invalid_input with the encoder's message.
  auto org = sdk::sandboxes::path_segment("organization id", *organization_id);
  if (!org) return cov::unexpected(ImageBuildError::invalid_input(org.error().message()));
  auto project = sdk::sandboxes::path_segment("project id", *project_id);
  if (!project) return cov::unexpected(ImageBuildError::invalid_input(project.error().message()));
  return fmt::format("/platform/v1/organizations/{}/projects/{}/sandbox-template-builds", *org,
                     *project);
}

BuildResult<BuildScope> check_build_scope(const ConnectionOptions& o) {
  // Filled by position, so the order must match the fields of BuildScope. The two nullopt are the
  // ids, set below only when scope headers are in use.
  BuildScope s{o.api_url,    o.bearer_token, o.namespace_,       std::nullopt,
               std::nullopt, o.user_agent,   o.use_scope_headers};
  if (o.use_scope_headers) {
    if (!o.organization_id || !o.project_id)
      return cov::unexpected(ImageBuildError::scope(
          "Organization ID and project ID are required for sandbox image builds with PAT "
          "authentication"));
    s.organization_id = o.organization_id;
    s.project_id = o.project_id;
  }
  return s;
}

BuildResult<sdk::SdkClient> client_for(const BuildScope& s, std::string base_url) {
  // Checked like the other configured values, so that its refusal says what
  // is wrong: the transport's own would say only "builder error".
  if (s.user_agent)
    if (auto v = sdk::header_value(*s.user_agent); !v)
      return cov::unexpected(ImageBuildError::sdk(std::move(v.error())));
  // With scope headers off, the ids passed here are empty for any scope from check_build_scope.
  auto c = sdk::build_sdk_client(sdk::new_client_config(std::move(base_url), s.bearer_token,
                                                        s.use_scope_headers, s.organization_id,
                                                        s.project_id, s.user_agent));
  if (!c) return cov::unexpected(ImageBuildError::sdk(std::move(c.error())));
  return std::move(*c);
}

bool api_url_is_local(std::string_view url) {
  auto u = http::parse_url(url);
  // Only these two spellings count as local; a URL that does not parse counts as remote.
  return u && (u->host() == "localhost" || u->host() == "127.0.0.1");
}

std::string builder_sandbox_api_url(std::string_view api_url) {
  auto u = http::parse_url(api_url);
  // An unusable URL is no error here: it falls back to the default endpoint.
  if (!u || u->host().empty()) return std::string(sdk::sandboxes::kDefaultSandboxApiUrl);
  if (u->host() == "localhost" || u->host() == "127.0.0.1") return std::string(api_url);
  // Cuts the four characters of "api." and keeps the rest of the host, so "api.eu.x" gives
  // "sandbox.eu.x". Only scheme and host go into the result; a path in the API URL is dropped.
  if (u->host().size() >= 4 && u->host().starts_with("api."))
    return fmt::format("{}://sandbox.{}", u->scheme(), u->host().substr(4));
  return std::string(sdk::sandboxes::kDefaultSandboxApiUrl);
}

BuildResult<sdk::sandboxes::SandboxApiClient> sandbox_client_for_build(const BuildScope& s) {
  auto c = client_for(s, builder_sandbox_api_url(s.api_url));
  if (!c) return cov::unexpected(std::move(c.error()));
  // One client fills both client slots. The local flag comes from the API URL, which agrees with
  // the sandbox URL because a local one is passed on unchanged.
  return sdk::sandboxes::SandboxApiClient{*c, *c, s.namespace_, api_url_is_local(s.api_url)};
}

std::string status_text(std::uint16_t status) {
  std::string_view phrase = cov::http_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

rt::Task<BuildResult<http::Response>> send_unchecked(const sdk::SdkClient& c,
                                                     sdk::RequestBuilder b) {
  auto req = b.build();
  if (!req) {
    // A build error that carries an http::Error is reported as Http; one without it stays an Sdk
    // error.
    if (const http::Error* e = req.error().http_error())
      co_return cov::unexpected(ImageBuildError::http(*e));
    co_return cov::unexpected(ImageBuildError::sdk(std::move(req.error())));
  }
  auto r = co_await sdk::send_request_unchecked(c, std::move(*req));
  if (!r) co_return cov::unexpected(ImageBuildError::sdk(std::move(r.error())));
  co_return std::move(*r);
}

rt::Task<BuildResult<json::Value>> read_json_body(http::Response r) {
  std::string url = r.url();
  auto body = co_await r.read_all();
  if (!body) co_return cov::unexpected(ImageBuildError::http(body.error()));
  // Nesting deeper than 128 levels fails like malformed JSON and is reported below as a Body error
  // with the URL.
  auto v = json::parse(*body, {.max_depth = 128});
  if (!v) {
    http::Error e;
    e.kind = http::Error::Kind::Body;
    e.url = url;
    e.cause = v.error().text();
    co_return cov::unexpected(ImageBuildError::http(e));
  }
  co_return std::move(*v);
}

rt::Task<BuildResult<json::Value>> send_for_json(const sdk::SdkClient& c, sdk::RequestBuilder b,
                                                 std::string failure) {
  auto resp = co_await send_unchecked(c, std::move(b));
  if (!resp) co_return cov::unexpected(std::move(resp.error()));
  // Read before the response is moved into a body reader.
  std::uint16_t status = resp->status();
  if (!is_2xx(status)) {
    std::string text = co_await read_text_body(std::move(*resp));
    co_return cov::unexpected(ImageBuildError::failed(
        fmt::format("{} (HTTP {}): {}", failure, status_text(status), text)));
  }
  co_return co_await read_json_body(std::move(*resp));
}

rt::Task<std::string> read_text_body(http::Response r) {
  co_return co_await sdk::error_body_text(std::move(r), "");
}

}  // namespace cov::sdk::images
