/*
 * Turns a directory tree into push sources. The walk leaves out what the gitignore filter
 * excludes, and each file or symlink gets a UTF-8 repository path, a mode and its content. Files
 * are only named here and read later, while a link carries its target text as content. Any
 * failure, including two names that collide, yields no list.
 */
#include "sdk/ingest/worktree.h"

#include <map>

#include <fmt/format.h>

#include "base/fs/gitignore.h"
#include "base/json/reader.h"
#include "base/json/texts.h"
#include "base/text.h"

namespace cov::sdk::ingest {
namespace {

// A local name in quoted form with each byte that is not UTF-8 as \xNN, so
// that two names made the same by U+FFFD are told apart.
std::string quoted_local_name(std::string_view name) {
  std::string valid, out;
  auto flush = [&] {
    if (valid.empty()) return;
    const std::string q = json::quoted_form(valid);
    // Drops the quotes around each run, so that the runs and the hex escapes join into a single
    // quoted string.
    out.append(q, 1, q.size() - 2);
    valid.clear();
  };
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Sequence seq = utf8_sequence(name, i);
    if (seq.status == Utf8Status::Valid) {
      valid.append(name.substr(i, seq.len));
    } else {
      flush();
      for (std::size_t k = 0; k < seq.len; ++k) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(name[i + k]));
      }
    }
    i += seq.len;
  }
  flush();
  return "\"" + out + "\"";
}

}  // namespace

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
    // Names ending in the bytes FE and FF both turn into U+FFFD here; the push stops instead of
    // letting one replace the other.
    auto [it, fresh] = local_of.try_emplace(path, e.path);
    if (!fresh) {
      return cov::unexpected(SdkError::client_error(fmt::format(
          "local names {} and {} both map to the repository path {}", quoted_local_name(it->second),
          quoted_local_name(e.path), json::quoted_form(path))));
    }
    PushSource s;
    s.path = std::move(path);
    if (e.kind == fs::EntryKind::File) {
      s.content = LocalFile{root + "/" + e.path};
      // One execute bit of the three is enough: 0744 is executable, 0644 is not.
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
