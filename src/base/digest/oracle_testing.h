// Test helper: runs a command-line oracle (b3sum, sha256sum, zstd) over bytes
// written to a temporary file and returns what it printed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace cov::testing {

class TempFile {
 public:
  explicit TempFile(std::string_view bytes) {
    char tmpl[] = "/tmp/cov_oracle_XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
    std::ofstream(path_, std::ios::binary).write(bytes.data(), bytes.size());
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `command` gets the file's path appended; stdout of the command, or "" with
// ok false when it did not exit 0.
inline std::string run_oracle(const std::string& command, const std::string& path,
                              bool* ok = nullptr) {
  std::string out;
  FILE* p = ::popen((command + " '" + path + "'").c_str(), "r");
  if (p == nullptr) {
    if (ok) *ok = false;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (ok) *ok = rc == 0;
  return out;
}

// The first word of an oracle's line ("<hex>  <file>").
inline std::string first_word(const std::string& line) {
  return line.substr(0, line.find_first_of(" \n"));
}

// Bytes that are neither constant nor periodic on short scales.
inline std::string pseudo_random_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace cov::testing
