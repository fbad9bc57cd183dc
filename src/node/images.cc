// buildSandboxImage and importSandboxImage: the option objects, the progress
// callback fed with one object per build event, and a promise of the JSON
// text of the image (rejected with the build error's plain text).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <string>

#include "base/json/json.h"
#include "node/frame.h"
#include "sdk/images/entry.h"

namespace cov::node {

// Turns one build event into a fresh plain object. Every event gets eventType and message, and
// only a BuildLog event adds stream between them, so a warning becomes {eventType: "warning",
// message: "..."}. The first property that cannot be made or set ends the conversion with its
// error.
template <>
struct ToJs<sdk::images::BuildEvent> {
  static Result<napi_value> convert(napi_env env, sdk::images::BuildEvent&& e) {
    napi_value obj = nullptr;
    if (napi_status st = napi_create_object(env, &obj); st != napi_ok)
      return fail(st, "Failed to create an object");
    using K = sdk::images::BuildEvent::Kind;
    // The last branch takes every kind other than Status and Warning. A kind added to the enum
    // would be labelled "build_log" here, yet get no stream below, which tests for BuildLog
    // itself.
    const char* type = e.kind == K::Status    ? "status"
                       : e.kind == K::Warning ? "warning"
                                              : "build_log";
    auto put = [&](const char* name, std::string_view text) -> Result<void> {
      auto s = make_string(env, text);
      if (!s) return fail(std::move(s.error()));
      return set_named(env, obj, name, *s);
    };
    if (auto r = put("eventType", type); !r) return fail(std::move(r.error()));
    if (e.kind == K::BuildLog)
      if (auto r = put("stream", e.stream); !r) return fail(std::move(r.error()));
    if (auto r = put("message", e.message); !r) return fail(std::move(r.error()));
    return obj;
  }
};

namespace {

// Sizes and counts must be whole numbers in range: Node-API's own
// conversions would wrap a negative or fractional value silently.
template <std::int64_t Max>
struct Checked {
  using type = double;
  static Result<type> from(napi_env env, napi_value v) {
    auto d = arg::F64::from(env, v);
    if (!d) return fail(std::move(d.error()));
    double x = *d;
    // The finite test turns away NaN and the infinities, the range test -1, and the trunc test
    // 1.5. Both limits in use are below 2^53, so they are exact as doubles: SizeArg takes
    // 4294967295 and refuses 4294967296.
    if (!(std::isfinite(x) && x >= 0 && x <= static_cast<double>(Max) && std::trunc(x) == x))
      return fail(napi_invalid_arg,
                  fmt::format("Expected a whole number from 0 to {}, received {}", Max, x));
    return x;
  }
};
using SizeArg = Checked<4294967295>;
using MemoryArg = Checked<9007199254740991>;

// An object of strings. A string or another primitive is refused: Node-API
// would list its characters as properties ("x" giving {"0":"x"}).
struct BuildArgs {
  using type = arg::StringMap::type;
  static Result<type> from(napi_env env, napi_value v) {
    // The type is tested before StringMap sees the value, since a string would otherwise pass as a
    // map of its characters.
    auto t = type_of(env, v);
    if (!t) return fail(std::move(t.error()));
    if (*t != napi_object) return fail(conversion_error(env, napi_object_expected, v, "object"));
    return arg::StringMap::from(env, v);
  }
};

// The properties every option object shares, read in their table order.
template <class T>
Result<void> read_common(const Props& p, T& o, bool with_reference_fields) {
  // `conv` is passed only for its type, which selects the converter. An absent property leaves
  // `member` as it was, and a failed conversion comes back to the caller, which stops at once;
  // with several bad properties, the first in reading order is the one reported.
  auto opt = [&](auto& member, const char* name, auto conv) -> Result<void> {
    auto r = p.optional<decltype(conv)>(name);
    if (!r) return fail(std::move(r.error()));
    if (*r) member = std::move(**r);
    return {};
  };
  (void)with_reference_fields;
  // These values wait in locals because they need a cast or a default before they fit the options;
  // they are stored only after every read has succeeded.
  std::optional<double> disk, builder_disk, memory;
  std::optional<bool> is_public, scope, compat, cas;
  std::optional<std::string> ns;
  if (auto r = opt(o.registered_name, "registeredName", arg::Str{}); !r) return r;
  if (auto r = opt(disk, "diskMb", SizeArg{}); !r) return r;
  if (auto r = opt(builder_disk, "builderDiskMb", SizeArg{}); !r) return r;
  // Any number: the build refuses one that is not finite with its own text.
  if (auto r = opt(o.cpus, "cpus", arg::F64{}); !r) return r;
  if (auto r = opt(memory, "memoryMb", MemoryArg{}); !r) return r;
  if (auto r = opt(is_public, "isPublic", arg::Bool{}); !r) return r;
  if (auto r = opt(o.organization_id, "organizationId", arg::Str{}); !r) return r;
  if (auto r = opt(o.project_id, "projectId", arg::Str{}); !r) return r;
  if (auto r = opt(ns, "namespace", arg::Str{}); !r) return r;
  if (auto r = opt(scope, "useScopeHeaders", arg::Bool{}); !r) return r;
  if (auto r = opt(o.user_agent, "userAgent", arg::Str{}); !r) return r;
  if (auto r = opt(compat, "dockerCompat", arg::Bool{}); !r) return r;
  // Decided at compile time, so an option type without these two members still compiles. The block
  // sits before "cas" to keep the reading order.
  if constexpr (std::is_same_v<T, sdk::images::ImageBuildOptions>) {
    if (auto r = opt(o.dockerfile_text, "dockerfileText", arg::Str{}); !r) return r;
    if (auto r = opt(o.context_dir, "contextDir", arg::Str{}); !r) return r;
  }
  if (auto r = opt(cas, "cas", arg::Bool{}); !r) return r;
  // The casts lose nothing, as Checked has let through only whole, non-negative numbers in range:
  // 2048.0 becomes 2048. When a size is absent, the option keeps the value it was constructed
  // with.
  if (disk) o.disk_mb = static_cast<std::uint64_t>(*disk);
  if (builder_disk) o.builder_disk_mb = static_cast<std::uint64_t>(*builder_disk);
  if (memory) o.memory_mb = static_cast<std::int64_t>(*memory);
  // Unlike the sizes, absent flags are written as false and an absent namespace as "default",
  // whatever the options held before.
  o.is_public = is_public.value_or(false);
  o.use_scope_headers = scope.value_or(false);
  o.docker_compat = compat.value_or(false);
  o.cas = cas.value_or(false);
  o.namespace_ = ns.value_or("default");
  return {};
}

namespace arg_images {

// Reads the three required properties, then the shared ones, then buildArgs. A missing apiUrl is
// therefore reported before a malformed buildArgs.
struct BuildOptions {
  using type = sdk::images::ImageBuildOptions;
  static Result<type> from(napi_env env, napi_value v) {
    Props p(env, v, "SandboxImageBuildOptionsJs");
    type o;
    auto api = p.required<arg::Str>("apiUrl");
    if (!api) return fail(std::move(api.error()));
    auto token = p.required<arg::Str>("bearerToken");
    if (!token) return fail(std::move(token.error()));
    auto path = p.required<arg::Str>("dockerfilePath");
    if (!path) return fail(std::move(path.error()));
    o.api_url = std::move(*api);
    o.bearer_token = std::move(*token);
    o.dockerfile_path = std::move(*path);
    if (auto r = read_common(p, o, true); !r) return fail(std::move(r.error()));
    auto args = p.optional<BuildArgs>("buildArgs");
    if (!args) return fail(std::move(args.error()));
    if (*args) {
      o.build_args = std::move(**args);
      // Sorting makes the list independent of the order in which the object names its properties:
      // {B: "2", A: "1"} and {A: "1", B: "2"} give the same build arguments.
      std::sort(o.build_args.begin(), o.build_args.end());
    }
    return o;
  }
};

// Follows the same order as BuildOptions, with imageReference as the third required property. It
// takes no buildArgs, and read_common skips dockerfileText and contextDir for this type.
struct ImportOptions {
  using type = sdk::images::ImageImportOptions;
  static Result<type> from(napi_env env, napi_value v) {
    Props p(env, v, "SandboxImageImportOptionsJs");
    type o;
    auto api = p.required<arg::Str>("apiUrl");
    if (!api) return fail(std::move(api.error()));
    auto token = p.required<arg::Str>("bearerToken");
    if (!token) return fail(std::move(token.error()));
    auto ref = p.required<arg::Str>("imageReference");
    if (!ref) return fail(std::move(ref.error()));
    o.api_url = std::move(*api);
    o.bearer_token = std::move(*token);
    o.image_reference = std::move(*ref);
    if (auto r = read_common(p, o, false); !r) return fail(std::move(r.error()));
    return o;
  }
};

}  // namespace arg_images

// The stream's bounded queue is the sink's room: a builder's log follower
// waits for it before each network read, so a callback slower than the log
// pauses the reading instead of letting the queue grow.
sdk::images::BuildEventSink sink_of(Emitter<sdk::images::BuildEvent> emit) {
  // Each lambda keeps its own copy of `emit`, so the sink remains usable after this function
  // returns and its parameter is gone.
  return sdk::images::BuildEventSink([emit](sdk::images::BuildEvent e) { emit(std::move(e)); },
                                     [emit] { return emit.room(); });
}

// Shared ending of both operations: a failure becomes a GenericFailure error carrying the build
// error's text, a success the JSON text of the result.
template <class T>
cov::expected<std::string, binding::JsError> settle(sdk::images::BuildResult<T> r) {
  if (!r)
    return cov::unexpected(
        binding::JsError::with(binding::JsStatus::GenericFailure, r.error().text()));
  return json::write(*r);
}

// The options and the emitter are taken by value so that they live in the coroutine's frame across
// the co_await; references could dangle once the JavaScript call that started the task has
// returned.
rt::Task<cov::expected<std::string, binding::JsError>> build_sandbox_image(
    sdk::images::ImageBuildOptions o, Emitter<sdk::images::BuildEvent> emit) {
  auto r =
      co_await sdk::images::build_image_from_dockerfile(std::move(o), sink_of(std::move(emit)));
  co_return settle(std::move(r));
}

// By-value parameters matter here for the same reason as in build_sandbox_image.
rt::Task<cov::expected<std::string, binding::JsError>> import_sandbox_image(
    sdk::images::ImageImportOptions o, Emitter<sdk::images::BuildEvent> emit) {
  auto r = co_await sdk::images::import_registry_image(std::move(o), sink_of(std::move(emit)));
  co_return settle(std::move(r));
}

// A namespace-scope object, so the function is recorded while the module loads, before the module
// entry defines the recorded functions on the exports.
const FunctionRecord kBuildSandboxImage(
    "buildSandboxImage", "build_sandbox_image",
    stream_function<&build_sandbox_image, sdk::images::BuildEvent, arg::OptCallback,
                    arg_images::BuildOptions>());
const FunctionRecord kImportSandboxImage(
    "importSandboxImage", "import_sandbox_image",
    stream_function<&import_sandbox_image, sdk::images::BuildEvent, arg::OptCallback,
                    arg_images::ImportOptions>());

}  // namespace
}  // namespace cov::node
