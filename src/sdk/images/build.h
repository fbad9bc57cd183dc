// src/sdk/images owns image builds: options, progress events and errors
// (this header), Dockerfile planning, the rootfs route (template build,
// builder sandbox, command runner, diagnosis), the Image Service route,
// local registry credentials and build-context archives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "http/http.h"
#include "runtime/runtime.h"
#include "sdk/client/sdk_error.h"
#include "sdk/images/dockerfile.h"

namespace cov::sdk::images {

// What a build and an import share; filled from the JavaScript options.
struct ConnectionOptions {
  std::string api_url;
  std::string bearer_token;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::string namespace_ = "default";
  bool use_scope_headers = false;
  std::optional<std::string> user_agent;
};

struct CommonOptions : ConnectionOptions {
  std::optional<std::string> registered_name;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::uint64_t> builder_disk_mb;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory_mb;
  bool is_public = false;
  bool docker_compat = false;
  bool cas = false;
};

struct ImageBuildOptions : CommonOptions {
  std::string dockerfile_path;
  std::optional<std::string> dockerfile_text;
  std::optional<std::string> context_dir;
  // Sorted by key.
  std::vector<std::pair<std::string, std::string>> build_args;
};

struct ImageImportOptions : CommonOptions {
  std::string image_reference;
};

struct BuildEvent {
  enum class Kind { Status, BuildLog, Warning };
  Kind kind = Kind::Status;
  std::string stream;  // BuildLog only
  std::string message;

  static BuildEvent status(std::string m) { return {Kind::Status, {}, std::move(m)}; }
  static BuildEvent warning(std::string m) { return {Kind::Warning, {}, std::move(m)}; }
  static BuildEvent log(std::string stream, std::string m) {
    return {Kind::BuildLog, std::move(stream), std::move(m)};
  }
  bool operator==(const BuildEvent&) const = default;
};

// Where a build's events go: called from the build's own task, one event
// at a time; never blocks. The receiver may be behind (a slow JavaScript
// callback): a loop that hands on events per network read awaits room()
// before each read, so that the reading pauses instead of the receiver's
// queue growing. The few one-off progress events do not wait.
class BuildEventSink {
 public:
  using Emit = std::function<void(BuildEvent)>;
  using Room = std::function<rt::Task<void>()>;

  BuildEventSink() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, BuildEventSink> && std::is_invocable_v<F&, BuildEvent>)
      BuildEventSink(F emit, Room room = {})
      : emit_(std::move(emit)), room_(std::move(room)) {}

  void operator()(BuildEvent e) const { emit_(std::move(e)); }
  explicit operator bool() const { return static_cast<bool>(emit_); }
  // The receiver's room, for a sink that wraps this one.
  const Room& room_function() const { return room_; }
  // Returns once the receiver has room for more (at once when it keeps no
  // bound); cancelled with the task.
  rt::Task<void> room() const;

 private:
  Emit emit_;
  Room room_;
};

class ImageBuildError {
 public:
  enum class Kind { Failed, InvalidInput, Scope, Http, Io, Json, Sdk, Diagnosed, BuilderContext };

  static ImageBuildError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static ImageBuildError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static ImageBuildError scope(std::string m) { return {Kind::Scope, std::move(m)}; }
  // Remembers whether the cause was a timeout or a failed connection.
  static ImageBuildError http(const http::Error& e);
  // An operating-system error number, or a ready message.
  static ImageBuildError io_errno(int err);
  static ImageBuildError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static ImageBuildError json(const json::Error& e) { return {Kind::Json, e.text()}; }
  static ImageBuildError sdk(sdk::SdkError e);
  static ImageBuildError diagnosed(ImageBuildError source, std::string hints);
  static ImageBuildError builder_context(ImageBuildError source, std::string sandbox_id,
                                         std::string build_id);
  static ImageBuildError from_plan(PlanError e) {
    return e.io ? io(std::move(e.message)) : failed(std::move(e.message));
  }

  Kind kind() const { return kind_; }
  const sdk::SdkError* sdk_error() const { return sdk_ ? &*sdk_ : nullptr; }
  bool http_timeout_or_connect() const { return http_transient_; }
  std::string text() const;

 private:
  ImageBuildError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;  // own text; hints; or "sandbox, build" suffix
  std::optional<sdk::SdkError> sdk_;
  std::shared_ptr<const ImageBuildError> source_;
  bool http_transient_ = false;
};

template <class T>
using BuildResult = cov::expected<T, ImageBuildError>;

// "1023 B", "1.50 KiB", "10.0 KiB", "100 KiB", up to TiB.
std::string format_byte_size(std::uint64_t bytes);

}  // namespace cov::sdk::images
