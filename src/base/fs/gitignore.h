// Git's ignore rules as a walk filter: ".gitignore" in every directory for
// its own subtree, "info/exclude" of a directory's ".git", and the user's
// global excludes file, with git's precedence (a deeper ".gitignore" over a
// shallower one, every ".gitignore" over the exclude files, the global file
// last; inside one file the last matching line). Entries named ".git" are
// always left out. Patterns are matched case-sensitively; no ".git" is needed
// for any of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/glob.h"
#include "base/fs/walk.h"

namespace cov::fs {

// The rules of one ignore file in git's syntax: '#' comments, '!' negation,
// a trailing '/' for directories only, a '/' at the start or inside for a
// pattern anchored at the file's directory (otherwise the last path component
// is matched), trailing blanks dropped unless escaped, CR LF accepted.
class GitIgnoreFile {
 public:
  // `base`: the walk-relative directory the patterns are relative to ("" for
  // the start directory).
  static GitIgnoreFile parse(std::string_view text, std::string base);
  // The last matching rule's verdict (true: excluded, false: re-included),
  // nullopt when no rule matches. `path` is walk-relative and lies below base.
  std::optional<bool> decide(std::string_view path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    Glob glob;
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no '/' in the pattern: match the last component
  };
  std::string base_;
  std::vector<Rule> rules_;
};

// The global excludes file git would read: core.excludesFile of the user's
// configuration ($GIT_CONFIG_GLOBAL, or $XDG_CONFIG_HOME/git/config then
// ~/.gitconfig), "~/" expanded; else $XDG_CONFIG_HOME/git/ignore or
// ~/.config/git/ignore. nullopt when there is no home to look in.
std::optional<std::string> git_global_excludes_path();

class GitIgnoreFilter final : public WalkFilter {
 public:
  // `global_excludes`: a file read at the start (missing is fine); a relative
  // path is taken from the start directory.
  explicit GitIgnoreFilter(std::optional<std::string> global_excludes)
      : global_path_(std::move(global_excludes)) {}

  cov::expected<void, WalkError> enter_directory(int dir_fd, std::string_view rel) override;
  void leave_directory() override;
  bool excluded(std::string_view rel, bool is_dir) const override;

 private:
  struct Level {
    GitIgnoreFile gitignore;
    GitIgnoreFile exclude;
  };
  std::optional<std::string> global_path_;
  GitIgnoreFile global_;
  std::vector<Level> levels_;
};

}  // namespace cov::fs
