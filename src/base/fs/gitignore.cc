/*
 * Turns git's ignore rules into verdicts for a directory walk. The text of a rule file is parsed
 * into an ordered list of compiled globs, and the last rule that matches a path decides it. The
 * filter keeps a stack with one level per directory being walked: entering a directory reads its
 * rule files and pushes a level, leaving it pops one, and a query goes through the stack from the
 * deepest level outwards before it falls back to the global file. A separate scanner reads just
 * enough of the user's git configuration to locate that global file.
 */
#include "base/fs/gitignore.h"
#include "base/fs/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cov::fs {
namespace {

// Git drops trailing blanks unless the last one is escaped by '\'.
std::string_view trim_trailing_spaces(std::string_view s) {
  // first_space is the start of the current run of blanks, and any other byte clears it: "a b  "
  // has it at 3 and is cut to "a b". An escaped blank clears it as well, so of two blanks after a
  // backslash the first is kept.
  size_t end = s.size();
  std::optional<size_t> first_space;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (!first_space) first_space = i;
    } else if (s[i] == '\\') {
      // A lone backslash at the end: the line goes back whole, and Glob::compile then rejects it.
      if (++i >= s.size()) return s;
      first_space.reset();
    } else {
      first_space.reset();
    }
  }
  if (first_space) end = *first_space;
  return s.substr(0, end);
}

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ELOOP is what opening a symbolic link with O_NOFOLLOW reports, so a linked ignore file counts as
// not there.
bool absent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Reads a rule file. Missing files, links (as git does for in-tree ignore
// files) and non-regular files read as no rules; any other failure is an
// error: pushing files a rule was meant to keep back is worse than stopping.
cov::expected<std::optional<std::string>, WalkError> read_rules(int fd, const std::string& shown) {
  // Owns fd from here on. It may be the result of a failed open, whose errno must still be intact.
  Fd f(fd);
  if (f.get() < 0) {
    if (absent(errno)) return std::optional<std::string>{};
    return cov::unexpected(
        WalkError{"cannot read ignore file " + shown + ": " + std::strerror(errno)});
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) {
    return cov::unexpected(
        WalkError{"cannot read ignore file " + shown + ": " + std::strerror(errno)});
  }
  // Checked on the open descriptor, so it concerns the very file that is read; a directory of that
  // name ends here rather than as a read error.
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cov::unexpected(
          WalkError{"cannot read ignore file " + shown + ": " + std::strerror(errno)});
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>{std::move(text)};
}

int open_in(int dir_fd, const char* name, int flags) {
  return ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
}

std::string shown_path(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : std::string(rel) + "/" + std::string(name);
}

// --- the user's git configuration, as far as core.excludesFile needs ---

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Scans one configuration file and keeps the last core.excludesfile value.
// Follows git's value rules: blanks around the value dropped, '"' quoting,
// the escapes \\ \" \n \t \b, '#' or ';' starting a comment outside quotes,
// '\' at the end of a line joining the next.
void scan_config(std::string_view text, std::optional<std::string>& value) {
  // `value` is carried from file to file: a later assignment replaces it, and a file without one
  // leaves it alone.
  size_t i = 0;
  const size_t n = text.size();
  bool in_core = false;
  while (i < n) {
    while (i < n && (is_space(text[i]) || text[i] == '\n')) ++i;
    if (i >= n) break;
    char c = text[i];
    if (c == '#' || c == ';') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[') {
      size_t close = text.find(']', i);
      if (close == std::string_view::npos) return;
      std::string_view header = text.substr(i + 1, close - i - 1);
      // "[core]" only: a subsection ("[core "x"]", "[core.x]") is another section.
      while (!header.empty() && is_space(header.back())) header.remove_suffix(1);
      while (!header.empty() && is_space(header.front())) header.remove_prefix(1);
      in_core = lower(header) == "core";
      // Scanning resumes right after ']', so a key on the header's own line is read too.
      i = close + 1;
      continue;
    }
    size_t start = i;
    while (i < n && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) ++i;
    std::string key = lower(text.substr(start, i - start));
    if (key.empty()) {  // not a key: skip the line
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    while (i < n && is_space(text[i])) ++i;
    if (i >= n || text[i] != '=') {
      while (i < n && text[i] != '\n') ++i;
      continue;  // a bare key is a boolean
    }
    ++i;
    std::string v;
    bool quoted = false;
    size_t keep = 0;  // length of v that trailing blanks may not cut into
    while (i < n && is_space(text[i])) ++i;
    while (i < n) {
      char ch = text[i++];
      if (ch == '\n') {
        if (quoted) return;  // git refuses the file
        break;
      }
      if (!quoted && (ch == '#' || ch == ';')) {
        while (i < n && text[i] != '\n') ++i;
        break;
      }
      if (ch == '"') {
        quoted = !quoted;
        keep = v.size();
        continue;
      }
      if (ch == '\\') {
        if (i >= n) return;
        char e = text[i++];
        if (e == '\n') continue;
        if (e == '\r' && i < n && text[i] == '\n') {
          ++i;
          continue;
        }
        switch (e) {
          case '\\':
            v += '\\';
            break;
          case '"':
            v += '"';
            break;
          case 'n':
            v += '\n';
            break;
          case 't':
            v += '\t';
            break;
          case 'b':
            if (!v.empty()) v.pop_back();
            break;
          default:
            return;  // git refuses the file
        }
        keep = v.size();
        continue;
      }
      v += ch;
      // For `"a b "  # c` the quoted part brings keep to 4, two more blanks are appended, '#' ends
      // the value, and trimming stops at length 4, so the quoted blank survives.
      if (quoted) keep = v.size();
    }
    while (v.size() > keep && is_space(v.back())) v.pop_back();
    // An empty value is stored as an empty string, not as nullopt; git_global_excludes_path treats
    // the two differently.
    if (in_core && key == "excludesfile") value = std::move(v);
  }
}

std::optional<std::string> read_plain_file(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t r = ::read(f.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  return text;
}

// Empty counts as unset, so an empty HOME cannot turn "~/x" into "/x".
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

GitIgnoreFile GitIgnoreFile::parse(std::string_view text, std::string base) {
  GitIgnoreFile f;
  f.base_ = std::move(base);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Tested before any unescaping, so a pattern starting with "\#" gets through and Glob::compile
    // makes it a literal '#'.
    if (line.empty() || line[0] == '#') continue;
    // Has to come before the trimming, which would otherwise stop at the CR and keep the blanks in
    // front of it.
    if (line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    Rule r;
    if (!line.empty() && line[0] == '!') {
      r.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;  // matches nothing
    // Decided after the trailing '/' is gone but before a leading one is dropped. So "build/"
    // still matches by last component at any depth, while "/build" counts as anchored and its glob
    // "build" is compared with the whole path below base.
    r.basename = line.find('/') == std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    r.glob = Glob::compile(line);
    if (!r.glob.valid()) continue;
    f.rules_.push_back(std::move(r));
  }
  return f;
}

std::optional<bool> GitIgnoreFile::decide(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return std::nullopt;
  std::string_view rel = path;
  if (!base_.empty()) {
    // The '/' test keeps a sibling with the same prefix out: for base "a/b", "a/bc" is refused and
    // "a/b/c" becomes "c".
    if (!rel.starts_with(base_) || rel.size() <= base_.size() || rel[base_.size()] != '/') {
      return std::nullopt;
    }
    rel.remove_prefix(base_.size() + 1);
  }
  const std::string_view name = last_component(rel);
  // Walking backwards makes the first hit the last matching line, so nothing earlier needs a look.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->basename ? name : rel)) return !it->negated;
  }
  return std::nullopt;
}

std::optional<std::string> git_global_excludes_path() {
  const std::optional<std::string> home = env("HOME");
  const std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
  auto xdg_file = [&](const char* name) -> std::optional<std::string> {
    if (xdg) return *xdg + "/git/" + name;
    if (home) return *home + "/.config/git/" + name;
    return std::nullopt;
  };
  std::optional<std::string> value;
  auto scan = [&](const std::optional<std::string>& path) {
    if (!path) return;
    if (auto text = read_plain_file(*path)) scan_config(*text, value);
  };
  // This variable replaces both usual files. Otherwise ~/.gitconfig is scanned second, so that its
  // value wins.
  if (auto global = env("GIT_CONFIG_GLOBAL")) {
    scan(global);
  } else {
    scan(xdg_file("config"));
    if (home) scan(*home + "/.gitconfig");
  }
  if (value) {
    // A value set to nothing turns the global file off instead of falling back to the default
    // location.
    if (value->empty()) return std::nullopt;
    if (value->starts_with("~/")) {
      if (!home) return std::nullopt;
      return *home + value->substr(1);
    }
    return value;
  }
  return xdg_file("ignore");
}

cov::expected<void, WalkError> GitIgnoreFilter::enter_directory(int dir_fd, std::string_view rel) {
  // No levels yet means this is the start directory, so openat resolves a relative global path
  // against it; an absolute path ignores dir_fd.
  if (levels_.empty() && global_path_) {
    // The user's own file: links are followed, as git does.
    auto text =
        read_rules(::openat(dir_fd, global_path_->c_str(), O_RDONLY | O_CLOEXEC), *global_path_);
    if (!text) return cov::unexpected(std::move(text.error()));
    if (*text) global_ = GitIgnoreFile::parse(**text, "");
  }
  Level level;
  // Opened one component at a time because O_NOFOLLOW guards only the last component of a path.
  // O_DIRECTORY makes a ".git" that is a plain file fail here, and it is skipped.
  Fd git(open_in(dir_fd, ".git", O_DIRECTORY));
  if (git.get() >= 0) {
    Fd info(open_in(git.get(), "info", O_DIRECTORY));
    if (info.get() >= 0) {
      auto text =
          read_rules(open_in(info.get(), "exclude", 0), shown_path(rel, ".git/info/exclude"));
      if (!text) return cov::unexpected(std::move(text.error()));
      if (*text) level.exclude = GitIgnoreFile::parse(**text, std::string(rel));
    }
  }
  auto text = read_rules(open_in(dir_fd, ".gitignore", 0), shown_path(rel, ".gitignore"));
  if (!text) return cov::unexpected(std::move(text.error()));
  if (*text) level.gitignore = GitIgnoreFile::parse(**text, std::string(rel));
  // Pushed only once everything has been read: a failed call leaves the stack as it was and must
  // not be paired with leave_directory().
  levels_.push_back(std::move(level));
  return {};
}

// One call per successful enter_directory(); popping an empty vector is undefined.
void GitIgnoreFilter::leave_directory() { levels_.pop_back(); }

// Judges the entry itself, not its parents: with the rule "build/", the file "build/x" is not
// excluded. Leaving out what lies below an excluded directory is up to the caller.
bool GitIgnoreFilter::excluded(std::string_view rel, bool is_dir) const {
  // Comes before the rules, so no '!' line can bring ".git" back.
  if (last_component(rel) == ".git") return true;
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (auto v = it->gitignore.decide(rel, is_dir)) return *v;
  }
  // A second pass, not a second test in the loop above: "!x" in the top ".gitignore" must beat "x"
  // in the exclude file of a deeper directory.
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (auto v = it->exclude.decide(rel, is_dir)) return *v;
  }
  return global_.decide(rel, is_dir).value_or(false);
}

}  // namespace cov::fs
