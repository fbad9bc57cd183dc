/*
 * Turns the text of a .dockerignore file into rules that decide whether a path stays out of the
 * build context. load_context_rules reads the file and calls parse, which checks the text line by
 * line so that an error can name its line, then gives the whole text to the gitignore engine. A
 * missing file is no error: the caller gets a null pointer and must test for it.
 */
#include "sdk/images/dockerignore.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "base/fs/glob.h"
#include "base/text.h"

namespace cov::sdk::images {

cov::expected<DockerIgnoreRules, std::string> DockerIgnoreRules::parse(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t at = 0;
  // The bound includes text.size(), so text ending in a newline gets one more, empty, line, which
  // passes the checks.
  for (std::uint64_t n = 1; at <= text.size(); ++n) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (cov::utf8_lossy(line) != line)
      return cov::unexpected("line " + std::to_string(n) + " is not valid UTF-8");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view p = line;
    // The trimming serves the check alone: "!/build/ " is tried as "build", while the engine later
    // parses the untouched line.
    if (!p.empty() && p.front() != '#') {
      if (p.front() == '!') p.remove_prefix(1);
      while (!p.empty() && (p.back() == ' ' || p.back() == '/')) p.remove_suffix(1);
      if (!p.empty() && p.front() == '/') p.remove_prefix(1);
      if (!p.empty() && !fs::Glob::compile(p).valid())
        return cov::unexpected("invalid pattern '" + std::string(line) + "' on line " +
                               std::to_string(n));
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  DockerIgnoreRules r;
  r.file_ = fs::GitIgnoreFile::parse(text, "");
  return r;
}

bool DockerIgnoreRules::ignored(std::string_view rel, bool is_dir) const {
  if (rel.empty()) return false;
  // No matching pattern means the path is kept.
  return file_.decide(rel, is_dir).value_or(false);
}

BuildResult<std::unique_ptr<ContextRules>> load_context_rules(const std::string& dir) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += ".dockerignore";
  struct stat st;
  // stat follows links, so a dangling link counts as no file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unique_ptr<ContextRules>();
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return cov::unexpected(
        ImageBuildError::failed("failed to parse " + path + ": " + std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad())
    return cov::unexpected(ImageBuildError::failed("failed to parse " + path + ": read failed"));
  auto rules = DockerIgnoreRules::parse(ss.str());
  if (!rules)
    return cov::unexpected(
        ImageBuildError::failed("failed to parse " + path + ": " + rules.error()));
  return std::unique_ptr<ContextRules>(std::make_unique<DockerIgnoreRules>(std::move(*rules)));
}

}  // namespace cov::sdk::images
