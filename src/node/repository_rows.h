// What the files of NativeRepositoryClient's rows share (repository_client.cc;
// the filesystems in repository_filesystem_rows.cc): its class traits, the
// renderings of an attempt and the rows that run on the object's project.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "binding/result_records.h"
#include "binding/result_text.h"
#include "node/frame.h"
#include "node/repository_client.h"
#include "sdk/storage/storage.h"

namespace cov::node {

template <>
struct ClassTraits<RepositoryClient> {
  static constexpr const char* name = "NativeRepositoryClient";
  static constexpr napi_type_tag tag{0x4086d87990a6dc0fULL, 0x6c54686b7f9e7986ULL};
};

namespace repository_rows {

namespace st = sdk::storage;
using binding::JsResult;
using AsyncJson = rt::Task<JsResult<binding::JsonResult>>;
using AsyncText = rt::Task<JsResult<std::string>>;
// An attempt's JSON text and the trace id of the request that produced it.
using Rendered = sdk::Result<sdk::Traced<std::string>>;
using Client = st::ArtifactStorageClient;
using binding::trace_text;

inline binding::JsError usage(std::string_view message) {
  return binding::make_js_error("sdk_usage", std::nullopt, message);
}

inline JsResult<binding::JsonResult> json_of(Rendered r) {
  if (!r) return cov::unexpected(binding::to_js_error(r.error()));
  return binding::JsonResult{std::move(r->trace_id), std::move(r->value)};
}

template <class T>
Rendered written(sdk::Result<sdk::Traced<T>> r) {
  if (!r) return cov::unexpected(std::move(r.error()));
  return sdk::Traced<std::string>{json::write(r->value), std::move(r->trace_id)};
}

// ---- Rows ------------------------------------------------------------------------
//
// Most methods resolve the object's storage project (its failure rejects the
// call at once, never retried), then run one attempt on the project, once or
// under the binding retry, and render its outcome:
//
//   project_method<&list_refs_attempt, retried, json_text, S>("listRefs")
//
// with `once` and `retried` of the frame and the renderings of
// sdk/client/result_text.h or json_text below.
//
// The task copies the client first and reads nothing more of the native
// object, which the JavaScript side may drop while the call runs.

// An attempt's own JSON text.
inline constexpr struct JsonText {
  JsResult<binding::JsonResult> operator()(Rendered r) const { return json_of(std::move(r)); }
} json_text;

// One try on the resolved project.
template <class R, class E>
using ProjectAttempt = detail::Attempt<R, E, const Client&, const std::string&>;

// Resolves the project, then tries under Retry: compiled once for each
// result type and retry, not once for every row. The attempt stays here, as
// its tasks may refer to the values it holds.
template <auto Retry, class R, class E>
rt::Task<R> in_project(Client c, ProjectAttempt<R, E> attempt, R (*failed)(E)) {
  auto project = co_await st::resolve_storage_project(c);
  if (!project) co_return cov::unexpected(binding::to_js_error(project.error()));
  auto r = co_await Retry([&] { return attempt(c, *project); });
  if (r) co_return std::move(*r);
  co_return failed(std::move(r.error()));
}

template <auto Attempt, auto Retry, auto Render>
struct InProject {
  template <class... A>
  using Outcome = typename std::invoke_result_t<decltype(Attempt), const Client&,
                                                const std::string&, const A&...>::value_type;
  template <class... A>
  using Out = std::invoke_result_t<decltype(Render), Outcome<A...>>;

  // Runs on the task's thread when the call starts: the client is copied
  // then, and nothing more is read of `self`.
  template <class... A>
  static rt::Task<Out<A...>> call(const RepositoryClient& self, A... a) {
    using Rd = detail::Rendering<Outcome<A...>, Render>;
    return in_project<Retry>(
        self.storage,
        ProjectAttempt<typename Rd::R, typename Rd::E>(
            [... a = std::move(a)](const Client& c, const std::string& project) {
              return Rd::after(Attempt(c, project, a...));
            }),
        &Rd::failed);
  }
};

template <auto Attempt, auto Retry, auto Render, class... Cs>
PropertyRecord project_method(const char* name) {
  return async_method<RepositoryClient,
                      &InProject<Attempt, Retry, Render>::template call<typename Cs::type...>,
                      Cs...>(name);
}

// The listing of the project's repositories of `kind` (all when nullopt).
inline st::Task<sdk::Traced<std::string>> list_repos_attempt(const Client& c,
                                                             const std::string& project,
                                                             std::optional<std::string> kind) {
  auto listing = co_await st::list_repos(c, project, std::move(kind));
  if (!listing) co_return cov::unexpected(std::move(listing.error()));
  co_return sdk::Traced<std::string>{st::write_list_repos_json(listing->value),
                                     std::move(listing->trace_id)};
}

// The rows of the filesystems, in byte-wise order.
std::vector<PropertyRecord> filesystem_rows();

}  // namespace repository_rows
}  // namespace cov::node
