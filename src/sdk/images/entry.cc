/*
 * Runs the two image operations up to the point where a route takes over. Both produce a
 * DockerfilePlan, one from a Dockerfile and one from a registry reference, check the image
 * references in it, and pass it to the Image Service when `cas` is set or to the rootfs builder
 * otherwise. Errors come back as values, and progress goes to the caller's sink.
 */
#include "sdk/images/entry.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "base/text.h"
#include "sdk/images/image_service.h"
#include "sdk/images/rootfs.h"

namespace cov::sdk::images {

namespace {

// Decision 9: white space or control characters never reach a request.
BuildResult<void> check_reference_text(std::string_view r) {
  for (std::size_t i = 0; i < r.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(r[i]);
    // 0x7f is DEL, and the bytes C2 80 to C2 9F are the UTF-8 form of the control characters
    // U+0080 to U+009F. C2 A0 and above are not control characters.
    if (c < 0x20 || c == 0x7f || unicode_space_at(r, i) ||
        (c == 0xC2 && i + 1 < r.size() && static_cast<unsigned char>(r[i + 1]) < 0xA0))
      return cov::unexpected(
          ImageBuildError::invalid_input("image reference '" + std::string(r) +
                                         "' must not contain white space or control characters"));
  }
  return {};
}

// Reads through `abs`, but names the file in the error as the caller wrote it in `given`.
BuildResult<std::string> read_dockerfile(const std::string& given, const std::string& abs) {
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return cov::unexpected(ImageBuildError::failed("Dockerfile not found: " + given));
  std::ifstream in(abs, std::ios::binary);
  // A stream need not set errno when opening fails, so zero is reported as EIO.
  if (!in) return cov::unexpected(ImageBuildError::io_errno(errno ? errno : EIO));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (in.bad()) return cov::unexpected(ImageBuildError::io_errno(EIO));
  if (cov::utf8_lossy(text) != text)
    return cov::unexpected(ImageBuildError::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

// Cuts the digest, then the directories, then the tag: "team/app:1.2@sha256:ab" gives "app". The
// colon is looked for after the last slash, so the port in "localhost:5000/app" is not taken for a
// tag. A colon at the very end stays, and an empty result such as from "team/" becomes
// "imported-image".
std::string import_image_name(std::string_view r) {
  std::string_view a = r.substr(0, r.find('@'));
  std::size_t slash = a.rfind('/');
  std::string_view b = slash == std::string_view::npos ? a : a.substr(slash + 1);
  std::size_t colon = b.rfind(':');
  std::string_view c =
      colon != std::string_view::npos && colon + 1 != b.size() ? b.substr(0, colon) : b;
  return c.empty() ? "imported-image" : std::string(c);
}

rt::Task<BuildResult<json::Value>> build_image_from_dockerfile(ImageBuildOptions options,
                                                               BuildEventSink sink) {
  sink(BuildEvent::status("Loading Dockerfile..."));
  std::optional<std::string> dockerfile_file;
  cov::expected<DockerfilePlan, PlanError> plan;
  // Text given by the caller is planned with the caller's context directory, and no file is read
  // here.
  if (options.dockerfile_text) {
    plan = plan_dockerfile(options.dockerfile_path, options.context_dir, *options.dockerfile_text,
                           options.registered_name);
    dockerfile_file = options.dockerfile_path;
  } else {
    auto abs = absolute_path(options.dockerfile_path);
    if (!abs) co_return cov::unexpected(ImageBuildError::from_plan(std::move(abs.error())));
    const std::string given = options.dockerfile_path, path = *abs;
    // The job runs on the blocking pool, so it holds copies of both paths.
    auto job = [given, path] { return read_dockerfile(given, path); };
    auto text = co_await rt::Runtime::get().blocking(std::move(job));
    if (!text) co_return cov::unexpected(std::move(text.error()));
    plan = plan_dockerfile(path, std::nullopt, std::move(*text), options.registered_name);
    dockerfile_file = path;
  }
  if (!plan) co_return cov::unexpected(ImageBuildError::from_plan(std::move(plan.error())));
  // The references are checked before either route starts, so a bad one causes no request.
  if (auto ok = check_reference_text(plan->base_image); !ok)
    co_return cov::unexpected(std::move(ok.error()));
  for (const auto& p : plan->parent_images)
    if (auto ok = check_reference_text(p); !ok) co_return cov::unexpected(std::move(ok.error()));
  if (options.cas)
    co_return co_await submit_image_service_build(options, *plan, options.build_args,
                                                  dockerfile_file, sink);
  // Refused rather than dropped, since the build would otherwise run without the values the caller
  // asked for.
  if (!options.build_args.empty())
    co_return cov::unexpected(ImageBuildError::invalid_input(
        "build args are only supported for CAS image builds; the platform rootfs builder has no "
        "build-arg channel"));
  co_return co_await run_rootfs_route(options, *plan, sink);
}

rt::Task<BuildResult<json::Value>> import_registry_image(ImageImportOptions options,
                                                         BuildEventSink sink) {
  sink(BuildEvent::status("Importing registry image " + options.image_reference + "..."));
  // Blanks around the reference are forgiven; those inside it fail the check below.
  std::string r(trim_unicode(options.image_reference));
  if (r.empty())
    co_return cov::unexpected(
        ImageBuildError::invalid_input("image reference to import must not be empty"));
  if (auto ok = check_reference_text(r); !ok) co_return cov::unexpected(std::move(ok.error()));
  DockerfilePlan plan;
  plan.image_name = options.registered_name ? *options.registered_name : import_image_name(r);
  plan.dockerfile_text = "FROM " + r + "\n";
  plan.base_image = r;
  // Setting this field makes submit_image_service_build send an import instead of a Dockerfile
  // build.
  plan.import_image_reference = r;
  if (options.cas) {
    const std::vector<std::pair<std::string, std::string>> no_args;
    const std::optional<std::string> no_file;
    co_return co_await submit_image_service_build(options, plan, no_args, no_file, sink);
  }
  co_return co_await run_rootfs_route(options, plan, sink);
}

}  // namespace cov::sdk::images
