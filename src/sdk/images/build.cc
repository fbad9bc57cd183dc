/*
 * Makes the errors of an image build, renders them as text and formats byte counts for progress
 * lines. Diagnosed and BuilderContext errors hold another error as their source, and text()
 * recurses through that chain, so the innermost message comes first and each wrapper adds its own
 * part behind it.
 */
#include "sdk/images/build.h"

#include <cstring>

#include <fmt/format.h>

namespace cov::sdk::images {

rt::Task<void> BuildEventSink::room() const {
  if (room_) co_await room_();
}

ImageBuildError ImageBuildError::io_errno(int err) { return {Kind::Io, std::strerror(err)}; }

ImageBuildError ImageBuildError::sdk(sdk::SdkError e) {
  // The text is taken before the next line moves e away.
  ImageBuildError out{Kind::Sdk, e.text()};
  out.sdk_ = std::move(e);
  return out;
}

ImageBuildError ImageBuildError::diagnosed(ImageBuildError source, std::string hints) {
  ImageBuildError out{Kind::Diagnosed, std::move(hints)};
  out.source_ = std::make_shared<const ImageBuildError>(std::move(source));
  return out;
}

ImageBuildError ImageBuildError::builder_context(ImageBuildError source, std::string sandbox_id,
                                                 std::string build_id) {
  // The suffix brings its own leading space, because text() appends it to the source's text
  // without a separator.
  ImageBuildError out{Kind::BuilderContext,
                      fmt::format(" (builder sandbox: {}, build: {})", sandbox_id, build_id)};
  out.source_ = std::make_shared<const ImageBuildError>(std::move(source));
  return out;
}

ImageBuildError ImageBuildError::http(const http::Error& e) {
  ImageBuildError out{Kind::Http, e.text()};
  out.http_transient_ = e.timeout || e.connect;
  return out;
}

std::string ImageBuildError::text() const {
  switch (kind_) {
    case Kind::Http:
      return "HTTP request failed: " + message_;
    case Kind::Io:
      return "IO error: " + message_;
    case Kind::Diagnosed:
      return source_->text() + "\n" + message_;
    case Kind::BuilderContext:
      return source_->text() + message_;
    default:
      return message_;
  }
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  // Stopping at index 3 keeps larger values in TiB. For example, 1536 bytes become 1.5 after the
  // first division, skip this loop and print as "1.50 KiB".
  while (x >= 1024.0 && u < 3) {
    x /= 1024.0;
    ++u;
  }
  if (x < 10) return fmt::format("{:.2f} {}", x, units[u]);
  if (x < 100) return fmt::format("{:.1f} {}", x, units[u]);
  return fmt::format("{:.0f} {}", x, units[u]);
}

}  // namespace cov::sdk::images
