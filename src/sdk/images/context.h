// Build contexts: the file selection of a context directory (its
// ".dockerignore" and a walk that never leaves the tree), the gzip-compressed
// archive of the rootfs route and the plain archive of the Image Service
// route, and the temporary files both live in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/images/build.h"

namespace cov::sdk::images {

struct ContextFile {
  std::string path;    // the context directory joined with the walked names
  std::string source;  // what is opened: its link-free path below the context directory
  std::string rel;     // components joined by "/"
  std::uint64_t size = 0;
};

// The ignore test of one context; no rules keep everything.
class ContextRules {
 public:
  virtual ~ContextRules() = default;
  virtual bool ignored(std::string_view rel, bool is_dir) const = 0;
};

// The ".dockerignore" of `dir`, or nullptr when it has none.
BuildResult<std::unique_ptr<ContextRules>> load_context_rules(const std::string& dir);

struct ContextSelection {
  std::vector<ContextFile> files;
  // One warning per symbolic link to a file or directory that is left out
  // because it leads outside the context or back into it.
  std::vector<std::string> left_out_links;
};

// Depth first, each directory's names in byte order; sizes as seen while
// walking. Symbolic links are followed while their target stays inside the
// context (never in a loop); two files that map to one archive name fail.
BuildResult<ContextSelection> select_context_files(const std::string& dir);

// A file created exclusively in the temporary directory, removed when this
// goes away.
class TempFile {
 public:
  static BuildResult<TempFile> create(std::string_view prefix, std::string_view suffix);
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {
    o.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void close();

 private:
  TempFile(std::string p, int fd) : path_(std::move(p)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

struct ContextArchive {
  TempFile file;
  std::uint64_t files = 0;
  std::uint64_t total = 0;
  std::uint64_t compressed = 0;
};

std::string archive_progress_line(std::uint64_t current, std::uint64_t total);
std::string upload_progress_line(std::uint64_t current, std::uint64_t total);

// The rootfs route's "covalmeric-build-context-*.tar.gz" with its progress
// lines; blocking.
BuildResult<ContextArchive> create_context_archive(const std::string& dir,
                                                   const BuildEventSink& sink);

struct ImageContextArchive {
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> left_out_links;  // warnings, as selected
};
inline constexpr std::string_view kInjectedDockerfilePath = ".covalmeric/Dockerfile";
// The Image Service route's plain tar, sparse files kept sparse; blocking.
BuildResult<ImageContextArchive> write_image_context_archive(
    const std::string& dir, const std::optional<std::string>& dockerfile_text, int fd);

}  // namespace cov::sdk::images
