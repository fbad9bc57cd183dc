// A GNU-format tar writer over a byte sink: regular files only, long names
// through "././@LongLink", numbers too large for octal in base-256, and GNU
// sparse entries for files with holes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "base/expected.h"

namespace cov::sdk::images {

// Where archive bytes go; false with errno set on failure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(const char* data, std::size_t n) = 0;
};

struct TarError {
  int err = 0;          // errno, when the system failed
  std::string message;  // otherwise
  std::string text() const;
};

// Fills the 512-byte header of one entry; exposed for tests.
void tar_header(char (&block)[512], std::string_view name, const struct stat& st,
                std::uint64_t size, char type);

class TarWriter {
 public:
  explicit TarWriter(ByteSink& out) : out_(out) {}

  // Called after each read of file content with the bytes read.
  using OnRead = std::function<void(std::uint64_t)>;

  // Appends the open file `fd` (status `st`) under `name`: exactly
  // st.st_size bytes (what it grew by meanwhile is left out), or a TarError
  // naming `shown_path` when it shrank. With `sparse`, holes are kept out
  // of the archive.
  cov::expected<void, TarError> append_file(int fd, const struct stat& st, std::string_view name,
                                            std::string_view shown_path, bool sparse,
                                            const OnRead& on_read = {});
  // A regular file 0644 owned by 0:0 with mtime 0.
  cov::expected<void, TarError> append_bytes(std::string_view name, std::string_view data);
  // The two zero blocks.
  cov::expected<void, TarError> finish();

 private:
  cov::expected<void, TarError> put(const char* p, std::size_t n);
  cov::expected<void, TarError> pad(std::uint64_t size);
  cov::expected<void, TarError> long_name(std::string_view name);
  cov::expected<void, TarError> copy_range(int fd, std::uint64_t offset, std::uint64_t n,
                                           std::string_view shown_path,
                                           std::uint64_t expected_total, std::uint64_t& done,
                                           const OnRead& on_read);
  ByteSink& out_;
  std::string buf_;
};

// The changed-file message of both context archives.
std::string changed_while_archiving(std::string_view path, std::uint64_t expected,
                                    std::uint64_t read);

}  // namespace cov::sdk::images
