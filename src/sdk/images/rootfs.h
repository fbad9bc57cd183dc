// The rootfs route: a template build prepared on the platform API, a
// short-lived builder sandbox that unpacks the context and runs the offline
// rootfs builder on a spec, the builder's metadata turned into the
// completion that registers the image, and the diagnosis of failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "runtime/runtime.h"
#include "runtime/task_set.h"
#include "sdk/images/build.h"
#include "sdk/images/runner.h"
#include "sdk/images/scope.h"

namespace cov::sdk::images {

struct PreparedRootfsBuilder {
  std::string image;
  std::string command;
  double cpus = 0;
  std::int64_t memory_mb = 0;
  std::uint64_t disk_mb = 0;
};
struct PreparedRootfsParent {
  std::string parent_manifest_uri;
  std::optional<std::uint64_t> rootfs_disk_bytes;
};
struct PreparedSandboxTemplateBuild {
  std::string build_id;
  std::string snapshot_id;
  std::optional<std::string> snapshot_uri;
  std::string rootfs_node_kind;
  std::optional<std::string> rootfs_format;
  PreparedRootfsBuilder builder;
  std::optional<PreparedRootfsParent> parent;
  std::optional<std::string> snapshot_rel_path;
  json::Value prepared_spec;  // the whole answer, changed by the signing steps
};

inline constexpr std::string_view kBuildDir = "/var/lib/covalmeric/rootfs-builder/build";
inline constexpr std::string_view kSpecPath = "/var/lib/covalmeric/rootfs-builder/build/spec.json";
inline constexpr std::string_view kMetadataPath =
    "/var/lib/covalmeric/rootfs-builder/build/metadata.json";
inline constexpr std::string_view kRemoteArchive =
    "/var/lib/covalmeric/rootfs-builder/build/context.tar.gz";
inline constexpr std::string_view kRemoteContext =
    "/var/lib/covalmeric/rootfs-builder/build/context";

BuildResult<PreparedSandboxTemplateBuild> decode_prepared_build(const json::Value& v);
rt::Task<BuildResult<PreparedSandboxTemplateBuild>> prepare_sandbox_template_build(
    const BuildScope& scope, const sdk::SdkClient& platform, const DockerfilePlan& plan,
    bool is_public);
BuildResult<std::uint64_t> target_rootfs_size(std::optional<std::uint64_t> disk_mb,
                                              const std::optional<PreparedRootfsParent>& parent);

BuildResult<json::Value> assemble_rootfs_build_spec(const PreparedSandboxTemplateBuild& prepared,
                                                    const DockerfilePlan& plan,
                                                    std::optional<std::uint64_t> disk_mb,
                                                    const std::optional<std::string>& docker_config,
                                                    bool docker_compat);
BuildResult<json::Object> completion_from_metadata(const PreparedSandboxTemplateBuild& prepared,
                                                   const json::Value& metadata,
                                                   const std::optional<std::string>& signed_uri,
                                                   std::uint64_t target_size);

bool is_disk_full_message(std::string_view text);
std::optional<std::uint8_t> parse_df_use_percent(std::string_view line);
rt::Task<ImageBuildError> diagnose_builder_failure(ImageBuildError error, const DataPlaneClient& c,
                                                   bool disk_full_logged);

std::string resolve_builder_program(const std::string& word);

// Only shows that the sandbox or its proxy is not ready yet.
bool is_builder_proxy_not_ready(const ImageBuildError& e);
rt::Task<BuildResult<sdk::sandboxes::SandboxInfo>> wait_for_sandbox_status(
    const sdk::sandboxes::SandboxApiClient& api, const std::string& id, const std::string& target,
    std::chrono::seconds limit);

// While the builder runs: one probe every period of the runtime's clock, the
// first one period after the start; a probe that outlasts the period makes up
// the ticks it missed, one after the other. Never ends by itself.
inline constexpr std::chrono::seconds kHealthCheckPeriod{120};
rt::Task<void> run_health_schedule(std::function<rt::Task<void>()> probe);
// Health requests to the builder sandbox on that schedule, their answers
// ignored, as a task of `set` (which cancels it).
void spawn_builder_health_check(rt::TaskSet& set, DataPlaneClient c);

rt::Task<BuildResult<void>> upload_build_context(const DataPlaneClient& c, const std::string& dir,
                                                 const BuildEventSink& sink);

// The whole route after the plan, for builds and imports alike.
rt::Task<BuildResult<json::Value>> run_rootfs_route(const CommonOptions& options,
                                                    const DockerfilePlan& plan,
                                                    const BuildEventSink& sink);

}  // namespace cov::sdk::images
