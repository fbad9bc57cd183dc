#include "sdk/ingest/worktree.h"

#include <map>

#include <fmt/format.h>

#include "base/fs/gitignore.h"
#include "base/json/reader.h"
#include "base/json/texts.h"
#include "base/text.h"

namespace cov::sdk::ingest {

Result<std::vector<PushSource>> collect_worktree_sources(const std::string& root) {
  fs::GitIgnoreFilter filter(fs::git_global_excludes_path());
  auto walked = fs::walk_tree(root, filter);
  if (!walked) {
    if (walked.error().os_error != 0) {
      return cov::unexpected(SdkError::io_errno(walked.error().os_error));
    }
    return cov::unexpected(SdkError::client_error(walked.error().message));
  }
  std::vector<PushSource> out;
  std::map<std::string, std::string> local_of;  // repository path -> local name
  for (fs::WalkEntry& e : *walked) {
    if (e.kind != fs::EntryKind::File && e.kind != fs::EntryKind::Symlink) continue;
    std::string path = utf8_lossy(e.path);
    auto [it, fresh] = local_of.try_emplace(path, e.path);
    if (!fresh) {
      return cov::unexpected(SdkError::client_error(fmt::format(
          "local names {} and {} both map to the repository path {}", json::quoted_form(it->second),
          json::quoted_form(e.path), json::quoted_form(path))));
    }
    PushSource s;
    s.path = std::move(path);
    if (e.kind == fs::EntryKind::File) {
      s.content = LocalFile{root + "/" + e.path};
      s.mode = (e.mode & 0111) ? kModeExecutable : kModeFile;
    } else {
      s.content = InMemory{std::make_shared<const std::string>(std::move(e.link_target))};
      s.mode = kModeLink;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace cov::sdk::ingest
