// The tree walker shared by the worktree push and the image builds' build
// contexts. It never leaves the tree through a symbolic link, cannot loop, and
// opens every directory relative to its parent with O_NOFOLLOW, so a directory
// swapped for a link during the walk is refused instead of entered. By default
// links are reported as links, never followed; LinkMode::FollowInside follows
// those whose target stays inside the tree. Which entries are left out is the
// business of a WalkFilter (gitignore.h has git's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace cov::fs {

enum class EntryKind : std::uint8_t { File, Directory, Symlink, Other };

struct WalkEntry {
  // Relative to the start directory: raw name bytes joined with '/'.
  std::string path;
  EntryKind kind = EntryKind::Other;
  std::uint32_t mode = 0;  // st_mode as lstat reports it (type and permission bits)
  std::uint64_t size = 0;
  std::string link_target;  // Symlink: the target bytes as stored in the link
  // FollowInside only, for an entry that is a followed link or lies below
  // one: the link-free path below the start directory that its content is
  // read from (open it with open_below). Empty when that is `path`.
  std::string real_path;
  const std::string& source() const { return real_path.empty() ? path : real_path; }
};

enum class LinkMode : std::uint8_t {
  // Every link is an entry of its own (kind Symlink), never followed.
  Report,
  // A link whose target resolves, link by link, to a file or directory
  // inside the start directory stands for that target: it is reported under
  // its own path with the target's kind, mode and size, and a directory is
  // walked into. A link that leads outside (absolute or through ".."),
  // dangles, resolves through more than 40 links, or names a directory the
  // walk is already inside is reported as a Symlink and not followed.
  FollowInside,
};

struct WalkError {
  std::string message;  // names the path and the system's reason
  int os_error = 0;     // errno when an entry's status or link could not be read, else 0
};

// Decides which entries a walk leaves out. Calls nest: enter_directory for
// a directory (its rel "" for the start), then excluded() for each of its
// entries, entering and leaving each kept subdirectory in turn, then
// leave_directory. dir_fd is the open directory, valid during the call:
// read the directory's own rule files through it (openat, O_NOFOLLOW).
class WalkFilter {
 public:
  virtual ~WalkFilter() = default;
  virtual cov::expected<void, WalkError> enter_directory(int dir_fd, std::string_view rel) = 0;
  virtual void leave_directory() = 0;
  virtual bool excluded(std::string_view rel, bool is_dir) const = 0;
};

// Walks `root` depth first, each directory's entries in byte order of their
// names, and returns every entry the filter keeps (directories included;
// an excluded directory is not entered). The start directory itself is not
// an entry; a start that is not a directory yields no entries. A missing or
// unreadable start or subdirectory, or a filter failure, fails the walk.
cov::expected<std::vector<WalkEntry>, WalkError> walk_tree(const std::string& root,
                                                           WalkFilter& filter);
cov::expected<std::vector<WalkEntry>, WalkError> walk_tree(const std::string& root,
                                                           WalkFilter& filter, LinkMode links);

// Opens `rel` (a path below the directory `dir_fd`, as WalkEntry::source()
// gives it) with `flags` | O_NOFOLLOW | O_CLOEXEC, following no link in any
// component and never leaving that directory. Returns the descriptor, or -1
// with errno set (ELOOP for a link on the way).
int open_below(int dir_fd, std::string_view rel, int flags);

// Opens a file for reading without following a link in its last component
// (a file replaced by a link after the walk is refused). Returns the
// descriptor, or -1 with errno set.
int open_read_nofollow(const std::string& path);

}  // namespace cov::fs
