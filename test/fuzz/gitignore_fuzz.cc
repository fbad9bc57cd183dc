// The ignore-pattern engine on arbitrary bytes: the input is an ignore file
// and a path, split at the first NUL. Nothing may crash, and a pattern that
// quotes every byte of the path must match that path and nothing longer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs/gitignore.h"
#include "base/fs/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view rules = in.substr(0, nul);
  std::string_view path = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);

  cov::fs::Glob g = cov::fs::Glob::compile(rules);
  (void)g.matches(path);

  auto file = cov::fs::GitIgnoreFile::parse(rules, "");
  (void)file.decide(path, false);
  (void)file.decide(path, true);
  auto nested = cov::fs::GitIgnoreFile::parse(rules, "base");
  (void)nested.decide("base/" + std::string(path), true);

  std::string quoted;
  for (char c : path) {
    quoted += '\\';
    quoted += c;
  }
  cov::fs::Glob literal = cov::fs::Glob::compile(quoted);
  if (!literal.matches(path) || literal.matches(std::string(path) + "x")) std::abort();
  return 0;
}
