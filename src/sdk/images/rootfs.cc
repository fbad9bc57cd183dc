/*
 * Builds a root filesystem inside a temporary builder sandbox and registers the result as an
 * image. run_rootfs_route drives it: the platform API prepares a build, a sandbox is created and
 * awaited, run_rootfs_build runs the builder there, and the builder's metadata becomes the
 * completion posted back. The prepared build is the shared state: its raw JSON spec gains signed
 * locations, then is merged with the plan and written into the sandbox. Signing must therefore
 * come before assembling, and diagnosis of a failed build before the sandbox is deleted.
 */
#include "sdk/images/rootfs.h"

#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "sdk/images/context.h"
#include "sdk/images/credentials.h"
#include "sdk/images/shell_words.h"

namespace cov::sdk::images {

// These tables map the platform's camelCase JSON to the structs. The prepared_spec field has no
// entry here; decode_prepared_build fills it with the raw answer.
COV_JSON_RECORD(PreparedRootfsBuilder)
    .positional()
    .required("image", &PreparedRootfsBuilder::image)
    .required("command", &PreparedRootfsBuilder::command)
    .required("cpus", &PreparedRootfsBuilder::cpus)
    .required("memoryMb", &PreparedRootfsBuilder::memory_mb)
    .required("diskMb", &PreparedRootfsBuilder::disk_mb) COV_JSON_END
COV_JSON_RECORD(PreparedRootfsParent)
    .positional()
    .required("parentManifestUri", &PreparedRootfsParent::parent_manifest_uri)
    .nullable("rootfsDiskBytes", &PreparedRootfsParent::rootfs_disk_bytes) COV_JSON_END
COV_JSON_RECORD(PreparedSandboxTemplateBuild)
    .positional()
    .required("buildId", &PreparedSandboxTemplateBuild::build_id)
    .required("snapshotId", &PreparedSandboxTemplateBuild::snapshot_id)
    .nullable("snapshotUri", &PreparedSandboxTemplateBuild::snapshot_uri)
    .required("rootfsNodeKind", &PreparedSandboxTemplateBuild::rootfs_node_kind)
    .nullable("rootfsFormat", &PreparedSandboxTemplateBuild::rootfs_format)
    .required("builder", &PreparedSandboxTemplateBuild::builder)
    .nullable("parent", &PreparedSandboxTemplateBuild::parent)
    .nullable("snapshotRelPath", &PreparedSandboxTemplateBuild::snapshot_rel_path) COV_JSON_END

using namespace std::chrono_literals;
namespace sbx = sdk::sandboxes;

namespace {

// Used in two places that must agree: the refusal of such images as build sources, and the format
// version reported when the builder produced one.
constexpr std::string_view kCasFormat = "content_addressed_streaming_v1";

// A missing key and a value of another type both give nullopt, so callers cannot tell the two
// apart.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// Snake case first; present snake keys hide the camel ones whatever they hold.
const json::Value* meta(const json::Value& m, std::string_view snake, std::string_view camel) {
  if (const json::Value* v = m.find(snake)) return v;
  return m.find(camel);
}
// Because a present snake key wins even when it holds a non-string, such a key gives nullopt here
// although the camel key may hold a good string. The caller's fallback then applies.
std::optional<std::string> meta_string(const json::Value& m, std::string_view snake,
                                       std::string_view camel) {
  const json::Value* v = meta(m, snake, camel);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// Accepts an unsigned JSON number or a string of decimal digits with at most one leading plus.
// "+42" gives 42, while "+", "-1", "4.2" and an empty string fail. The error names the snake key
// even if the value came from the camel one.
BuildResult<std::uint64_t> meta_number(const json::Value& m, std::string_view snake,
                                       std::string_view camel) {
  const json::Value* v = meta(m, snake, camel);
  auto fail = [&] {
    return cov::unexpected(ImageBuildError::failed(
        fmt::format("rootfs builder metadata is missing numeric {}", snake)));
  };
  if (!v) return fail();
  if (v->is_u64()) return v->as_u64();
  if (!v->is_string()) return fail();
  std::string_view s = v->as_string();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail();
  std::uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail();
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so out * 10 + d cannot wrap. With 1844674407370955161 read so far,
    // a last digit 5 passes and gives UINT64_MAX, while a 6 lowers the bound to
    // 1844674407370955160 and fails.
    if (out > (UINT64_MAX - d) / 10) return fail();
    out = out * 10 + d;
  }
  return out;
}

// Touches only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 text survives.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

BuildResult<PreparedSandboxTemplateBuild> decode_prepared_build(const json::Value& v) {
  auto r = json::from_value<PreparedSandboxTemplateBuild>(v);
  if (!r) return cov::unexpected(ImageBuildError::json(r.error()));
  // Keeps the whole answer beside the decoded fields. Members the struct does not know still reach
  // the builder, since assemble_rootfs_build_spec starts from this value.
  r->prepared_spec = v;
  return std::move(*r);
}

// Resolves the base and parent names to known templates first, refuses those in the CAS format,
// then posts the plan. Nothing is posted if a lookup fails or a source is refused.
rt::Task<BuildResult<PreparedSandboxTemplateBuild>> prepare_sandbox_template_build(
    const BuildScope& scope, const sdk::SdkClient& platform, const DockerfilePlan& plan,
    bool is_public) {
  auto tscope = scope.template_scope();
  auto lookup =
      [&](const std::string& name) -> rt::Task<BuildResult<std::optional<sbx::TemplateReference>>> {
    auto r = co_await sbx::resolve_template_reference(platform, tscope, name);
    if (!r) {
      // The SDK error is passed on whole when there is one, so its kind and status stay available;
      // otherwise only the message is left to report.
      if (r.error().sdk) co_return cov::unexpected(ImageBuildError::sdk(std::move(*r.error().sdk)));
      co_return cov::unexpected(ImageBuildError::failed(r.error().message));
    }
    co_return std::move(*r);
  };
  std::optional<sbx::TemplateReference> base;
  const std::string& b = plan.base_image;
  // The base is looked up only when it is a plain name. For an imported image, a base that is an
  // earlier stage, or a name holding '$' or '@', base stays empty and the request goes out as a
  // "base" build with a null parentTemplate.
  if (!plan.import_image_reference && !plan.base_is_stage &&
      b.find_first_of("$@") == std::string::npos) {
    auto r = co_await lookup(b);
    if (!r) co_return cov::unexpected(std::move(r.error()));
    base = std::move(*r);
  }
  std::vector<sbx::TemplateReference> parents;
  for (const auto& p : plan.parent_images) {
    auto r = co_await lookup(p);
    if (!r) co_return cov::unexpected(std::move(r.error()));
    // A name that resolves to no template is not an error; it is just left out of
    // additionalLocalImages.
    if (*r) parents.push_back(std::move(**r));
  }
  auto cas_refusal = [](const sbx::TemplateReference& t) {
    return ImageBuildError::invalid_input(fmt::format(
        "'{}' resolves to a CAS (content-addressed streaming) image, which the platform rootfs "
        "builder cannot use as a build source; build with the CAS option enabled to run this "
        "build through the Image Service",
        t.reference.find("reference")->as_string()));
  };
  if (base && base->snapshot_format_version == kCasFormat)
    co_return cov::unexpected(cas_refusal(*base));
  // Must run before the loop that fills the extra array, because that loop moves each reference
  // out and the refusal message reads it.
  for (const auto& p : parents)
    if (p.snapshot_format_version == kCasFormat) co_return cov::unexpected(cas_refusal(p));
  json::Object body;
  body.set("name", plan.image_name);
  body.set("dockerfile", plan.dockerfile_text);
  body.set("baseImage", plan.base_image);
  body.set("public", is_public);
  // A resolved base template makes this a diff on top of that template; without one the root
  // filesystem is built whole. The platform's answer carries its own rootfsNodeKind, and later
  // steps use that one.
  body.set("rootfsNodeKind", base ? "diff" : "base");
  body.set("parentTemplate", base ? base->reference : json::Value());
  json::Array extra;
  for (auto& p : parents) extra.push_back(std::move(p.reference));
  body.set("additionalLocalImages", std::move(extra));
  auto builds = scope.template_builds_path();
  if (!builds) co_return cov::unexpected(std::move(builds.error()));
  auto req = sdk::build_request(platform, http::Method::Post, *builds);
  req.json(json::write(json::Value(std::move(body))));
  auto v =
      co_await send_for_json(platform, std::move(req), "failed to prepare sandbox image build");
  if (!v) co_return cov::unexpected(std::move(v.error()));
  co_return decode_prepared_build(*v);
}

// An explicit disk_mb wins over the parent's size. Without either, a build with no parent gets
// 10737418240 bytes, which is 10 GiB. A parent that reports no size is an error, as no default is
// assumed for a diff.
BuildResult<std::uint64_t> target_rootfs_size(std::optional<std::uint64_t> disk_mb,
                                              const std::optional<PreparedRootfsParent>& parent) {
  if (disk_mb) {
    // One MiB is 2^20 bytes, so 2^44 MiB would be 2^64 bytes and wrap to zero. The largest value
    // let through is 2^44 - 1.
    if (*disk_mb >= (std::uint64_t{1} << 44))
      return cov::unexpected(
          ImageBuildError::invalid_input("--disk_mb is too large to convert to bytes"));
    return *disk_mb * 1048576;
  }
  if (!parent) return std::uint64_t{10737418240};
  if (parent->rootfs_disk_bytes) return *parent->rootfs_disk_bytes;
  return cov::unexpected(ImageBuildError::failed(
      "platform API did not return parent rootfsDiskBytes for diff build; pass --disk_mb "
      "explicitly or update Platform API"));
}

// Works on a copy of the prepared spec and overwrites the members known locally, so the platform's
// other members pass through. Call it after sign_locations, or the copy lacks the signed upload
// and download entries.
BuildResult<json::Value> assemble_rootfs_build_spec(const PreparedSandboxTemplateBuild& prepared,
                                                    const DockerfilePlan& plan,
                                                    std::optional<std::uint64_t> disk_mb,
                                                    const std::optional<std::string>& docker_config,
                                                    bool docker_compat) {
  if (!prepared.prepared_spec.is_object())
    return cov::unexpected(
        ImageBuildError::failed("platform API returned a non-object rootfs build spec"));
  json::Object spec = prepared.prepared_spec.as_object();
  spec.set("dockerfile", plan.dockerfile_text);
  spec.set("contextDir", std::string(kRemoteContext));
  spec.set("baseImage", plan.base_image);
  if (plan.import_image_reference) spec.set("importImageReference", *plan.import_image_reference);
  auto size = target_rootfs_size(disk_mb, prepared.parent);
  if (!size) return cov::unexpected(std::move(size.error()));
  spec.set("rootfsDiskBytes", *size);
  // Optional members are set only when they apply; without credentials or compatibility mode the
  // spec keeps whatever the platform sent under those keys.
  if (docker_config) spec.set("dockerConfigJson", *docker_config);
  if (docker_compat) spec.set("dockerCompat", true);
  return json::Value(std::move(spec));
}

// Joins what the builder reported with what the platform prepared. Metadata wins for the node
// kind, parent and snapshot id, with the prepared build as fallback. A signed URI is
// authoritative, and sizes have no fallback.
BuildResult<json::Object> completion_from_metadata(const PreparedSandboxTemplateBuild& prepared,
                                                   const json::Value& m,
                                                   const std::optional<std::string>& signed_uri,
                                                   std::uint64_t target_size) {
  std::string kind =
      meta_string(m, "rootfs_node_kind", "rootfsNodeKind").value_or(prepared.rootfs_node_kind);
  std::optional<std::string> parent = meta_string(m, "parent_manifest_uri", "parentManifestUri");
  // Only a diff needs a parent. A base build may end up without one, and parentManifestUri is then
  // left out of the completion.
  if (!parent && kind == "diff") {
    if (!prepared.parent)
      return cov::unexpected(
          ImageBuildError::failed("rootfs diff build completed without parent_manifest_uri"));
    parent = prepared.parent->parent_manifest_uri;
  }
  std::optional<std::string> meta_uri = meta_string(m, "snapshot_uri", "snapshotUri");
  std::string uri;
  if (signed_uri) {
    // The snapshot was to be written to the signed location, so a builder naming another URI is an
    // error rather than a choice between the two. Metadata without a URI is accepted.
    if (meta_uri && *meta_uri != *signed_uri)
      return cov::unexpected(ImageBuildError::failed(fmt::format(
          "rootfs builder metadata snapshot_uri {} did not match dataplane signed uri {}",
          *meta_uri, *signed_uri)));
    uri = *signed_uri;
  } else if (meta_uri) {
    uri = *meta_uri;
  } else if (prepared.snapshot_uri) {
    uri = *prepared.snapshot_uri;
  } else {
    return cov::unexpected(ImageBuildError::failed("rootfs build completed without snapshot_uri"));
  }
  // Keys in the completion's own order, not sorted: written by hand below.
  json::Object c;
  c.set("snapshotId", meta_string(m, "snapshot_id", "snapshotId").value_or(prepared.snapshot_id));
  c.set("snapshotUri", uri);
  // A missing format compares unequal to the wrapped string, so metadata without rootfs_format
  // takes the other branch, where the format version becomes mandatory.
  bool cas = meta_string(m, "rootfs_format", "rootfsFormat") ==
             std::optional<std::string>("cas-streaming");
  if (cas) {
    // For this format the snapshot size is read from image_size_bytes, and the disk size is the
    // requested target, not a value from the metadata. The other branch takes all three values
    // from the metadata and fails if one is missing.
    auto size = meta_number(m, "image_size_bytes", "imageSizeBytes");
    if (!size) return cov::unexpected(std::move(size.error()));
    c.set("snapshotFormatVersion", std::string(kCasFormat));
    c.set("snapshotSizeBytes", *size);
    c.set("rootfsDiskBytes", target_size);
    c.set("rootfsFormat", "cas-streaming");
  } else {
    auto version = meta_string(m, "snapshot_format_version", "snapshotFormatVersion");
    if (!version)
      return cov::unexpected(
          ImageBuildError::failed("rootfs builder metadata is missing snapshot_format_version"));
    auto size = meta_number(m, "snapshot_size_bytes", "snapshotSizeBytes");
    if (!size) return cov::unexpected(std::move(size.error()));
    auto disk = meta_number(m, "rootfs_disk_bytes", "rootfsDiskBytes");
    if (!disk) return cov::unexpected(std::move(disk.error()));
    c.set("snapshotFormatVersion", *version);
    c.set("snapshotSizeBytes", *size);
    c.set("rootfsDiskBytes", *disk);
  }
  c.set("rootfsNodeKind", kind);
  if (parent) c.set("parentManifestUri", *parent);
  return c;
}

namespace {

// The completion body in its declared member order.
std::string completion_text(const json::Object& c) {
  // Only the keys listed here are written. A member added to the completion must be added to this
  // list too, or it is silently dropped from the request.
  std::string out = "{";
  bool first = true;
  for (const char* key :
       {"snapshotId", "snapshotUri", "snapshotFormatVersion", "snapshotSizeBytes",
        "rootfsDiskBytes", "rootfsNodeKind", "parentManifestUri", "rootfsFormat"}) {
    const json::Value* v = c.find(key);
    if (!v) continue;
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, key);
    out.push_back(':');
    json::write_value(out, *v);
  }
  out.push_back('}');
  return out;
}

rt::Task<BuildResult<json::Value>> complete_sandbox_template_build(const BuildScope& scope,
                                                                   const sdk::SdkClient& platform,
                                                                   const std::string& build_id,
                                                                   const json::Object& completion) {
  auto builds = scope.template_builds_path();
  if (!builds) co_return cov::unexpected(std::move(builds.error()));
  // The id goes into the URL path, so it is checked and turned into a path segment before the
  // request is built; a refused id becomes an invalid input error.
  auto id = sbx::path_segment("build id", build_id);
  if (!id) co_return cov::unexpected(ImageBuildError::invalid_input(id.error().message()));
  auto req = sdk::build_request(platform, http::Method::Post, *builds + "/" + *id + "/complete");
  req.json(completion_text(completion));
  co_return co_await send_for_json(platform, std::move(req),
                                   "failed to complete sandbox image build");
}

rt::Task<BuildResult<json::Value>> sign(const DataPlaneClient& c, proxy::BlobSignRequest req) {
  auto r = co_await proxy::sign_blob(c, std::move(req));
  if (!r) co_return cov::unexpected(ImageBuildError::sdk(std::move(r.error())));
  co_return std::move(r->value);
}

// Signs the snapshot upload, the parent manifest and the local images.
rt::Task<BuildResult<std::optional<std::string>>> sign_locations(const DataPlaneClient& c,
                                                                 PreparedSandboxTemplateBuild& p,
                                                                 std::uint64_t target_size) {
  // Without a relative snapshot path nothing is signed, not even the parent or local images. The
  // completion then takes its URI from the metadata or the prepared build.
  if (!p.snapshot_rel_path) co_return std::nullopt;
  // Rounds the size up to whole MiB, then to parts of 64 MiB, with at least 1 and at most 10000
  // parts. For 10737418240 bytes that is 10240 MiB and 160 parts; one byte more gives 10241 MiB
  // and 161. The rounding cannot wrap because run_rootfs_route has already bounded the target
  // size.
  std::uint64_t mib = (target_size + 1048575) / 1048576;
  std::uint32_t parts =
      mib == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(10000, (mib + 63) / 64));
  proxy::BlobSignRequest upload{proxy::ArtifactTarget{*p.snapshot_rel_path},
                                proxy::PutArtifactOp{proxy::MultipartHint{parts, 67108864}}};
  auto up = co_await sign(c, std::move(upload));
  if (!up) co_return cov::unexpected(std::move(up.error()));
  auto uri = string_member(*up, "uri");
  if (!up->is_object() || !uri)
    co_return cov::unexpected(
        ImageBuildError::failed("dataplane signed upload response is missing uri"));
  if (!p.prepared_spec.is_object())
    co_return cov::unexpected(ImageBuildError::failed("prepared spec is not a JSON object"));
  // The signed URI replaces any snapshotUri the platform sent, and the whole signing answer is
  // handed to the builder as "upload". Both are written into the raw spec, not the decoded fields.
  p.prepared_spec.as_object().set("snapshotUri", *uri);
  p.prepared_spec.as_object().set("upload", *up);
  if (p.parent) {
    proxy::BlobSignRequest get{proxy::BlobTarget{p.parent->parent_manifest_uri},
                               proxy::GetBlobOp{}};
    auto d = co_await sign(c, std::move(get));
    if (!d) co_return cov::unexpected(std::move(d.error()));
    if (!p.prepared_spec.is_object())
      co_return cov::unexpected(ImageBuildError::failed("prepared spec is not a JSON object"));
    json::Value* parent = p.prepared_spec.as_object().find("parent");
    if (!parent || !parent->is_object())
      co_return cov::unexpected(ImageBuildError::failed("prepared parent is not a JSON object"));
    parent->as_object().set("download", std::move(*d));
  }
  std::vector<std::pair<std::size_t, std::string>> todo;
  if (const json::Value* list = p.prepared_spec.find("additionalLocalImages");
      list && list->is_array()) {
    const json::Array& a = list->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!a[i].is_object() || a[i].find("download")) continue;
      auto u = string_member(a[i], "snapshotUri");
      if (u && !u->starts_with("file://")) todo.emplace_back(i, *u);
    }
  }
  for (auto& [i, u] : todo) {
    proxy::BlobSignRequest get{proxy::BlobTarget{u}, proxy::GetBlobOp{}};
    auto d = co_await sign(c, std::move(get));
    if (!d) co_return cov::unexpected(std::move(d.error()));
    // The entry is found and checked again by index after each wait, before it is written to.
    json::Value* list = p.prepared_spec.as_object().find("additionalLocalImages");
    if (!list || !list->is_array() || i >= list->as_array().size() ||
        !list->as_array()[i].is_object())
      co_return cov::unexpected(
          ImageBuildError::failed("prepared additionalLocalImages entry is not a JSON object"));
    list->as_array()[i].as_object().set("download", std::move(*d));
  }
  co_return *uri;
}

// Runs a script in the builder and returns its output lines without stderr. A failed request gives
// nullopt and not an error, so diagnosis can go on without it. The exit status is not looked at.
rt::Task<std::optional<std::string>> run_diagnostic_shell(const DataPlaneClient& c,
                                                          std::string script) {
  std::vector<std::string> args{std::string("-lc"), std::move(script)};
  json::Object body =
      build_process_spec("/bin/sh", std::move(args), std::nullopt, std::nullopt, true);
  body.set("timeout", 5);
  auto r = co_await proxy::run_process(c, json::Value(std::move(body)));
  if (!r) co_return std::nullopt;
  std::string out;
  for (const auto& e : r->events)
    if (const auto* line = std::get_if<proxy::OutputEvent>(&e); line && line->stream != "stderr") {
      out += line->line;
      out.push_back('\n');
    }
  co_return out;
}

}  // namespace

// Ignores case, so both "ENOSPC" and "No space left on device" match. Used on the builder's log
// lines and on the final error text.
bool is_disk_full_message(std::string_view text) {
  std::string l = lower_ascii(text);
  return l.find("enospc") != std::string::npos || l.find("no space") != std::string::npos;
}

// Reads the fifth column of a df -P line. "/dev/vda1 1000 960 40 96% /" gives 96. The header's
// fifth word has no percent sign, so it gives nullopt and needs no special case.
std::optional<std::uint8_t> parse_df_use_percent(std::string_view line) {
  std::vector<std::string_view> fields = split_unicode_ws(line);
  if (fields.size() < 5) return std::nullopt;
  std::string_view f = fields[4];
  if (f.size() < 2 || f.back() != '%') return std::nullopt;
  f.remove_suffix(1);
  if (f.front() == '+') f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v stays small however long the field is, and the final cast to
    // eight bits loses nothing.
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

// Looks for signs of exhausted memory or disk in the still living sandbox and attaches advice to
// the error. With no sign found, or when the probes themselves fail and nothing else points to the
// disk, the error comes back unchanged.
rt::Task<ImageBuildError> diagnose_builder_failure(ImageBuildError error, const DataPlaneClient& c,
                                                   bool disk_full_logged) {
  std::string text = error.text();
  auto kernel = co_await run_diagnostic_shell(c, "dmesg 2>/dev/null || true");
  auto df = co_await run_diagnostic_shell(
      c, fmt::format("for path in '{}' /var/lib/docker /; do if [ -e \"$path\" ]; then df -P "
                     "\"$path\"; fi; done 2>/dev/null || true",
                     kBuildDir));
  bool memory = false;
  if (kernel) {
    std::string l = lower_ascii(*kernel);
    memory = l.find("out of memory") != std::string::npos ||
             l.find("oom-kill") != std::string::npos ||
             l.find("killed process") != std::string::npos;
  }
  std::optional<unsigned> usage;
  if (df) {
    std::string_view rest = *df;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Keeps the fullest of the listed filesystems. Lines that do not parse leave usage as it is,
      // so with no readable line it stays empty and does not count as zero.
      if (auto p = parse_df_use_percent(line)) usage = std::max<unsigned>(usage.value_or(0), *p);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // Any one sign is enough: a filesystem at 95 percent or more, the error text, or a log line seen
  // during the build. The last one still works if the space was freed before df ran.
  bool disk = (usage && *usage > 94) || is_disk_full_message(text) || disk_full_logged;
  std::vector<std::string> hints;
  if (memory)
    hints.push_back(
        "The builder sandbox ran out of memory. Retry with a larger `memory_mb` / "
        "`memoryMb` / `--memory` value.");
  if (disk)
    hints.push_back(
        "The builder sandbox ran out of disk space. Retry with a larger "
        "`builder_disk_mb` / `builderDiskMb` / `--builder_disk_mb` value.");
  if (hints.empty()) co_return error;
  std::string joined = hints[0];
  if (hints.size() > 1) joined += "\n" + hints[1];
  co_return ImageBuildError::diagnosed(std::move(error), std::move(joined));
}

// Only this exact name gets a fixed path. Another program name, or one that already has a path, is
// passed on as it stands.
std::string resolve_builder_program(const std::string& word) {
  if (word == "cv-rootfs-build") return "/usr/local/bin/" + word;
  return word;
}

// Archives the local directory, uploads it while reporting progress, unpacks it in the sandbox and
// deletes the remote archive. The first failing step ends the sequence, so after a failed
// extraction the archive is not deleted.
rt::Task<BuildResult<void>> upload_build_context(const DataPlaneClient& c, const std::string& dir,
                                                 const BuildEventSink& sink) {
  // Archiving reads and compresses the whole context: the blocking pool. The job
  // owns copies: an aborted build may end before the job does.
  // Named, not a temporary (g++ 12: see rt::Task).
  auto job = [dir, sink] { return create_context_archive(dir, sink); };
  auto archive = co_await rt::Runtime::get().blocking(std::move(job));
  if (!archive) co_return cov::unexpected(std::move(archive.error()));
  if (auto r = co_await ensure_parent_directory(c, kRemoteArchive); !r) co_return r;
  const std::uint64_t size = archive->compressed;
  sink(BuildEvent::status(upload_progress_line(0, size)));
  auto progress = proxy::make_upload_progress();
  auto done = std::make_shared<rt::Channel<sdk::Result<std::string>>>(1);
  auto ex = co_await boost::asio::this_coro::executor;
  // The upload runs beside this coroutine so that progress can be read meanwhile. The lambda
  // captures nothing and takes its values as parameters, which are copied into the coroutine
  // frame; captures would die with the temporary closure while the detached upload still ran.
  boost::asio::co_spawn(
      ex,
      [](DataPlaneClient c, std::string local, proxy::UploadProgress progress,
         std::shared_ptr<rt::Channel<sdk::Result<std::string>>> done) -> rt::Task<void> {
        auto r = co_await proxy::upload_file(std::move(c), std::move(local),
                                             std::string(kRemoteArchive), progress);
        // Closed on success and failure alike, as the loop below ends only when this channel does.
        // The result is read after that loop, so without the close a finished upload would leave
        // the build waiting.
        progress->close();
        co_await done->send(std::move(r));
      }(c, archive->file.path(), progress, done),
      boost::asio::detached);
  std::uint64_t last = 0;
  while (auto v = co_await progress->receive()) {
    // An empty archive counts as 100 percent, which avoids dividing by zero. Clamping the byte
    // count first keeps the multiplication by 100 from wrapping.
    std::uint64_t pct =
        size == 0 ? 100 : std::min<std::uint64_t>(*v, UINT64_MAX / 100) * 100 / size;
    // Reports steps of at least ten points, counted from the last reported value. After a report
    // at 12 percent, 21 is skipped and 22 is shown. Reaching 100 is reported whatever the last
    // step was.
    if (pct == 100 || pct >= std::min<std::uint64_t>(last, UINT64_MAX - 10) + 10) {
      sink(BuildEvent::status(upload_progress_line(*v, size)));
      last = pct;
    }
  }
  auto uploaded = co_await done->receive();
  if (!*uploaded) co_return cov::unexpected(ImageBuildError::sdk(std::move(uploaded->error())));
  sink(BuildEvent::status(upload_progress_line(size, size)));
  // The .keep file is not written. Its parent is the context directory itself, so asking for that
  // parent makes sure the directory exists before tar changes into it with -C.
  const std::string keep = normalize_sandbox_path(fmt::format("{}/{}", kRemoteContext, ".keep"));
  if (auto r = co_await ensure_parent_directory(c, keep); !r) co_return r;
  sink(BuildEvent::status("Untarring build context archive in builder sandbox..."));
  CommandSpec untar;
  untar.command = "tar";
  untar.args = {std::string("-xzf"), std::string(kRemoteArchive), std::string("-C"),
                std::string(kRemoteContext)};
  if (auto r = co_await run_builder_command(c, std::move(untar), sink); !r) co_return r;
  if (auto r = co_await proxy::delete_file(c, std::string(kRemoteArchive)); !r)
    co_return cov::unexpected(ImageBuildError::sdk(std::move(r.error())));
  sink(BuildEvent::status("Build context extracted; removed remote archive"));
  co_return BuildResult<void>{};
}

namespace {
// The result is dropped on purpose: a failed probe neither stops the schedule nor fails the build.
// Taking the client by value keeps it alive in the coroutine frame.
rt::Task<void> probe_builder_health(DataPlaneClient c) { (void)co_await proxy::check_health(c); }
}  // namespace

// Has no exit of its own and ends only when the task running it is cancelled. The first probe
// comes one period after the start, not at once.
rt::Task<void> run_health_schedule(std::function<rt::Task<void>()> probe) {
  auto clock = rt::clock();
  auto next = clock->now() + kHealthCheckPeriod;
  for (;;) {
    // Loops rather than sleeping once, so waking early does not bring the probe forward.
    for (auto now = clock->now(); now < next; now = clock->now())
      co_await clock->sleep_for(next - now);
    next += kHealthCheckPeriod;  // a late probe makes up the ticks it missed at once
    co_await probe();
  }
}

void spawn_builder_health_check(rt::TaskSet& set, DataPlaneClient c) {
  set.spawn(run_health_schedule([c = std::move(c)] { return probe_builder_health(c); }));
}

namespace {

// Does the work inside a running builder, from signing to registration, and returns the platform's
// completion answer. It changes prepared through sign_locations, and sets disk_full_logged for the
// caller to read if the build fails.
rt::Task<BuildResult<json::Value>> run_rootfs_build(
    const DataPlaneClient& c, const sdk::SdkClient& platform, const BuildScope& scope,
    PreparedSandboxTemplateBuild& prepared, std::uint64_t target_size, const CommonOptions& options,
    const DockerfilePlan& plan, const BuildEventSink& sink, bool& disk_full_logged) {
  auto signed_uri = co_await sign_locations(c, prepared, target_size);
  if (!signed_uri) co_return cov::unexpected(std::move(signed_uri.error()));
  // Creates the build directory, then opens it to all users. Both run as root, while the upload
  // steps that follow do not ask for root.
  for (int step = 0; step < 2; ++step) {
    CommandSpec s;
    s.command = step == 0 ? "mkdir" : "chmod";
    s.args.push_back(step == 0 ? "-p" : "0777");
    s.args.push_back(std::string(kBuildDir));
    s.run_as_root = true;
    if (auto r = co_await run_builder_command(c, std::move(s)); !r)
      co_return cov::unexpected(std::move(r.error()));
  }
  // An imported image has no local build context, so there is nothing to archive or upload.
  if (!plan.import_image_reference) {
    sink(BuildEvent::status("Uploading build context..."));
    if (auto r = co_await upload_build_context(c, plan.context_dir, sink); !r)
      co_return cov::unexpected(std::move(r.error()));
  }
  auto creds = co_await load_registry_credentials();
  if (!creds) co_return cov::unexpected(std::move(creds.error()));
  auto spec =
      assemble_rootfs_build_spec(prepared, plan, options.disk_mb, *creds, options.docker_compat);
  if (!spec) co_return cov::unexpected(std::move(spec.error()));
  if (auto r = co_await ensure_parent_directory(c, kSpecPath); !r)
    co_return cov::unexpected(std::move(r.error()));
  if (auto w = co_await proxy::write_file(c, std::string(kSpecPath), json::write_pretty(*spec)); !w)
    co_return cov::unexpected(ImageBuildError::sdk(std::move(w.error())));
  sink(BuildEvent::status("Running offline rootfs builder..."));
  rt::TaskSet health;
  spawn_builder_health_check(health, c);
  auto words = split_shell_words(prepared.builder.command);
  // Holds the outcome instead of returning early, because the health task is already running.
  // Every branch must reach health.stop() before an error is returned.
  BuildResult<void> ran;
  if (!words) {
    ran = cov::unexpected(ImageBuildError::failed(
        "invalid rootfs builder command returned by platform API: " + prepared.builder.command));
  } else if (words->empty()) {
    ran = cov::unexpected(
        ImageBuildError::failed("empty rootfs builder command returned by platform API"));
  } else {
    CommandSpec s;
    s.command = resolve_builder_program((*words)[0]);
    // The platform's command may carry arguments of its own. They stay in front, and the spec and
    // metadata paths are added last. "tool --fast" becomes tool --fast --spec, the spec path,
    // --metadata-out, the metadata path.
    s.args.assign(words->begin() + 1, words->end());
    s.args.push_back("--spec");
    s.args.push_back(std::string(kSpecPath));
    s.args.push_back("--metadata-out");
    s.args.push_back(std::string(kMetadataPath));
    s.env = json::Object{{"PATH", "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
    s.working_dir = std::string(kBuildDir);
    s.run_as_root = true;
    // Passes each event on unchanged after noting whether a log line speaks of a full disk. It
    // holds references to the caller's sink and flag, which stay valid because the command is
    // awaited within this scope.
    BuildEventSink logs(
        [&](BuildEvent e) {
          if (e.kind == BuildEvent::Kind::BuildLog && is_disk_full_message(e.message))
            disk_full_logged = true;
          sink(std::move(e));
        },
        sink.room_function());
    ran = co_await run_builder_command(c, std::move(s), std::move(logs));
  }
  // Cancelled and awaited: no health request goes out once the builder ended.
  co_await health.stop();
  if (!ran) co_return cov::unexpected(std::move(ran.error()));
  // The metadata file is the builder's only result that is read back. It is read after the command
  // has succeeded; a missing or malformed file fails the build before anything is registered.
  auto bytes = co_await proxy::read_file(c, std::string(kMetadataPath));
  if (!bytes) co_return cov::unexpected(ImageBuildError::sdk(std::move(bytes.error())));
  auto metadata = json::parse(bytes->value, {.max_depth = 128});
  if (!metadata) co_return cov::unexpected(ImageBuildError::json(metadata.error()));
  auto completion = completion_from_metadata(prepared, *metadata, *signed_uri, target_size);
  if (!completion) co_return cov::unexpected(std::move(completion.error()));
  sink(BuildEvent::status("Completing image registration..."));
  auto answer =
      co_await complete_sandbox_template_build(scope, platform, prepared.build_id, *completion);
  if (!answer) co_return cov::unexpected(std::move(answer.error()));
  // The id is used only for the message. An answer without a string id still counts as success and
  // is shown as "-".
  auto id = string_member(*answer, "id");
  sink(BuildEvent::status(
      fmt::format("Image '{}' registered ({})", plan.image_name, id.value_or("-"))));
  co_return std::move(*answer);
}

}  // namespace

// Tells a builder that may still be starting from a real failure; the two wait loops retry only
// when this is true. Among SDK errors only server errors qualify, by gateway status 502, 503 or
// 504, by status 400 with "not running", or by a proxy phrase in the message.
bool is_builder_proxy_not_ready(const ImageBuildError& e) {
  if (e.kind() == ImageBuildError::Kind::Http) return e.http_timeout_or_connect();
  if (e.kind() != ImageBuildError::Kind::Sdk) return false;
  const sdk::SdkError& s = *e.sdk_error();
  if (s.kind() != sdk::SdkErrorKind::ServerError) return false;
  std::uint16_t st = s.status();
  if (st == 502 || st == 503 || st == 504) return true;
  if (st == 400 && s.message().find("not running") != std::string::npos) return true;
  return s.message().find("PROXY_ERROR") != std::string::npos ||
         s.message().find("Failed to proxy request") != std::string::npos;
}

// Polls once a second until the status equals target. A sandbox that terminates first fails at
// once instead of using up the limit, unless termination is what the caller waits for. Errors that
// mean "not ready" are retried, others returned.
rt::Task<BuildResult<sbx::SandboxInfo>> wait_for_sandbox_status(const sbx::SandboxApiClient& api,
                                                                const std::string& id,
                                                                const std::string& target,
                                                                std::chrono::seconds limit) {
  auto clock = rt::clock();
  auto deadline = clock->now() + limit;
  for (;;) {
    // Checked before each poll and not during one, so a slow request can carry the wait past the
    // limit. A status that arrives late but matches is still accepted.
    if (clock->now() > deadline)
      co_return cov::unexpected(ImageBuildError::failed(
          fmt::format("Sandbox {} did not reach '{}' within {}s", id, target, limit.count())));
    auto r = co_await sbx::get_sandbox(api, id);
    if (r) {
      if (r->value.status == target) co_return std::move(r->value);
      if (r->value.status == "terminated" && target != "terminated")
        co_return cov::unexpected(ImageBuildError::failed(
            fmt::format("Sandbox {} terminated before reaching '{}'", id, target)));
    } else {
      auto e = ImageBuildError::sdk(std::move(r.error()));
      if (!is_builder_proxy_not_ready(e)) co_return cov::unexpected(std::move(e));
    }
    co_await clock->sleep_for(1s);
  }
}

namespace {

// A running status does not prove that commands can be run, so this tries a harmless one until it
// works. On timeout the caller gets the last probe's own error, not a general timeout message.
rt::Task<BuildResult<void>> wait_for_builder_ready(const DataPlaneClient& c) {
  auto clock = rt::clock();
  auto deadline = clock->now() + 120s;
  for (;;) {
    CommandSpec probe;
    probe.command = "/bin/true";
    auto r = co_await run_builder_command(c, std::move(probe));
    if (r) co_return r;
    if (!is_builder_proxy_not_ready(r.error()) || clock->now() > deadline) co_return r;
    co_await clock->sleep_for(1s);
  }
}

// Stops at UINT64_MAX instead of wrapping, since builder_disk_mb has no upper check before it is
// shown.
std::string mib_bytes(std::uint64_t mb) {
  return format_byte_size(mb > UINT64_MAX / 1048576 ? UINT64_MAX : mb * 1048576);
}

}  // namespace

// Checks options and sizes before the sandbox is created, so a bad value costs no builder. From
// creation on, the work runs in one inner coroutine, so that its success and its returned errors
// both pass through the same deletion.
rt::Task<BuildResult<json::Value>> run_rootfs_route(const CommonOptions& options,
                                                    const DockerfilePlan& plan,
                                                    const BuildEventSink& sink) {
  sink(BuildEvent::status("Selected image name: " + plan.image_name));
  for (const auto& n : plan.no_effect_instructions) sink(BuildEvent::warning(no_effect_warning(n)));
  for (const auto& u : plan.unresolved_references)
    sink(BuildEvent::warning(unresolved_reference_warning(u)));
  if (options.docker_compat)
    sink(BuildEvent::warning(
        "Docker compatibility mode is enabled. This uses Docker/BuildKit export for rootfs "
        "materialization, which can be slower and may require a larger builder sandbox disk."));
  auto scope = check_build_scope(options);
  if (!scope) co_return cov::unexpected(std::move(scope.error()));
  sink(BuildEvent::status("Preparing rootfs build..."));
  auto platform = client_for(*scope, scope->api_url);
  if (!platform) co_return cov::unexpected(std::move(platform.error()));
  auto prepared =
      co_await prepare_sandbox_template_build(*scope, *platform, plan, options.is_public);
  if (!prepared) co_return cov::unexpected(std::move(prepared.error()));
  sink(BuildEvent::status(std::string("Build mode: Rootfs") +
                          (prepared->rootfs_node_kind == "diff" ? "Diff" : "Base")));
  auto api = sandbox_client_for_build(*scope);
  if (!api) co_return cov::unexpected(std::move(api.error()));
  // Computed here once and handed down, so the builder's disk, the upload's part count and the
  // completion all rest on the same size.
  auto target = target_rootfs_size(options.disk_mb, prepared->parent);
  if (!target) co_return cov::unexpected(std::move(target.error()));
  // Rounding up to MiB adds 1048575, here and in sign_locations. This bound is the largest value
  // for which that sum still fits in 64 bits.
  if (*target > UINT64_MAX - 1048575)
    co_return cov::unexpected(
        ImageBuildError::invalid_input("rootfsDiskBytes is too large to convert to megabytes"));
  const PreparedRootfsBuilder& b = prepared->builder;
  double cpus = options.cpus.value_or(b.cpus);
  std::int64_t memory = options.memory_mb.value_or(b.memory_mb);
  // Decision 3: the builder's CPUs and memory are checked as on the other route.
  if (!std::isfinite(cpus))
    co_return cov::unexpected(
        ImageBuildError::invalid_input("builder CPUs must be a finite number"));
  // Must come before the cast to unsigned below, which would turn a negative value into a huge
  // one.
  if (memory < 0)
    co_return cov::unexpected(
        ImageBuildError::invalid_input("builder memory must not be negative"));
  // The builder's disk is never smaller than the target image, even if the caller asked for less.
  // With 8192 MiB asked for and a 10 GiB target it becomes 10240 MiB. A target that is not a whole
  // number of MiB is rounded up.
  std::uint64_t disk =
      std::max(options.builder_disk_mb.value_or(b.disk_mb), (*target + 1048575) / 1048576);
  sink(BuildEvent::status(fmt::format("Builder resources: {:.2f} CPU, {}, {} disk", cpus,
                                      mib_bytes(static_cast<std::uint64_t>(memory)),
                                      mib_bytes(disk))));
  sink(BuildEvent::status("Target rootfs size: " + format_byte_size(*target)));
  sink(BuildEvent::status("Creating rootfs builder sandbox from " + b.image + "..."));
  sbx::CreateSandboxRequest create;
  create.image = b.image;
  create.resources.cpus = cpus;
  create.resources.memory_mb = memory;
  create.resources.disk_mb = disk;
  create.timeout_secs = 300;
  auto created = co_await sbx::create_sandbox(*api, std::move(create));
  if (!created) co_return cov::unexpected(ImageBuildError::sdk(std::move(created.error())));
  const std::string id = created->value.sandbox_id;

  // The closure is named and outlives the awaited call. A coroutine lambda reaches its captures
  // through the closure object, so awaiting one made from a temporary could leave them dangling.
  auto body = [&]() -> rt::Task<BuildResult<json::Value>> {
    auto info = co_await wait_for_sandbox_status(*api, id, "running", 120s);
    if (!info) co_return cov::unexpected(std::move(info.error()));
    sink(BuildEvent::status(fmt::format("Rootfs builder sandbox {} is running", id)));
    // The creation answer is preferred, and the later status fills in what it lacked. Address and
    // routing hint are chosen separately, so they may come from different answers.
    auto url = created->value.sandbox_url ? created->value.sandbox_url : info->sandbox_url;
    auto hint = created->value.routing_hint ? created->value.routing_hint : info->routing_hint;
    auto dp = proxy::connect_sandbox_proxy(api->sandbox_client, id, url, hint);
    if (!dp) co_return cov::unexpected(ImageBuildError::sdk(std::move(dp.error())));
    if (auto r = co_await wait_for_builder_ready(*dp); !r)
      co_return cov::unexpected(std::move(r.error()));
    // Lives here so that it outlasts run_rootfs_build: the log sink sets it during the build and
    // the diagnosis reads it afterwards.
    bool disk_full = false;
    auto built = co_await run_rootfs_build(*dp, *platform, *scope, *prepared, *target, options,
                                           plan, sink, disk_full);
    // Diagnosis runs commands in the sandbox, so it has to finish here, before the deletion below.
    // Failures before this point, such as a builder that never became ready, are not diagnosed.
    if (!built)
      co_return cov::unexpected(
          co_await diagnose_builder_failure(std::move(built.error()), *dp, disk_full));
    co_return built;
  };
  auto result = co_await body();
  // Runs whether the build succeeded or returned an error. A failed deletion is only a warning, so
  // it neither hides the build's own error nor turns a registered image into a failure.
  if (auto del = co_await sbx::delete_sandbox(*api, id); !del)
    sink(BuildEvent::warning(
        fmt::format("Failed to terminate rootfs builder sandbox {} during cleanup: {}", id,
                    del.error().text())));
  // Adds the sandbox and build ids to the error, so a failure can be matched to the platform's
  // records although the sandbox may be gone.
  if (!result)
    co_return cov::unexpected(
        ImageBuildError::builder_context(std::move(result.error()), id, prepared->build_id));
  co_return result;
}

}  // namespace cov::sdk::images
