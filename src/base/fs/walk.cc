/*
 * Lists a directory tree depth first into one flat vector, working from open descriptors so that a
 * directory swapped during the walk is noticed. walk_tree opens the start and hands it to a
 * Walker, whose directory() and entries() call each other: the first checks for loops and brackets
 * the filter's enter and leave calls, the second examines, filters, records and opens each name.
 * When links are followed, a link is first resolved to a link-free path, and open_below opens the
 * directory found there. An error returned at one level ends the whole walk, and the entries
 * gathered so far are dropped.
 */
#include "base/fs/walk.h"
#include "base/fs/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace cov::fs {
namespace {

// `err` is passed by value because callers may have to close something first, which can change
// errno. `entry` decides whether the number also reaches WalkError::os_error; an empty path, the
// start, is shown as ".".
WalkError os_failure(std::string_view what, const std::string& path, int err, bool entry) {
  std::string m(what);
  m += ' ';
  m += path.empty() ? "." : path;
  m += ": ";
  m += std::strerror(err);
  return WalkError{std::move(m), entry ? err : 0};
}

// Reads all names before any is visited, so no DIR stays open while the walk descends. closedir
// closes the descriptor it was given, hence the duplicate: the caller still needs dir_fd for its
// entries. The two share one read position, so a directory can be listed once per open.
cov::expected<std::vector<std::string>, WalkError> list_names(int dir_fd, const std::string& rel) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return cov::unexpected(os_failure("cannot read directory", rel, errno, false));
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    // A failed fdopendir leaves dup_fd with us, and closing it may overwrite errno.
    int err = errno;
    ::close(dup_fd);
    return cov::unexpected(os_failure("cannot read directory", rel, err, false));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return cov::unexpected(os_failure("cannot read directory", rel, err, false));
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // std::string compares bytes as unsigned, so "B" comes before "a" and non-ASCII names come after
  // the ASCII ones.
  std::sort(names.begin(), names.end());
  return names;
}

// Inode numbers repeat across file systems, so only the pair identifies a directory.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit

// Drops empty components, so "/a//b/" gives {"a", "b"} and "" gives nothing. "." and ".." are kept
// for the callers to deal with.
std::vector<std::string> split_path(std::string_view p) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= p.size()) {
    std::size_t slash = p.find('/', at);
    std::string_view c = p.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (!c.empty()) out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

std::string join_path(const std::vector<std::string>& comps) {
  std::string out;
  for (const auto& c : comps) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// readlinkat cuts a long target short without an error, so a result counts as whole only when it
// leaves room in the buffer. With a hint of 0 the buffer has 65 bytes; a 65-byte target fills it
// and is read again with 130.
cov::expected<std::string, int> read_link_at(int fd, const char* name, size_t hint) {
  std::string buf(std::max<size_t>(hint, 64) + 1, '\0');
  while (true) {
    ssize_t n = ::readlinkat(fd, name, buf.data(), buf.size());
    if (n < 0) return cov::unexpected(errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // the link grew since its status was read
  }
}

// Serves one walk. ancestors_ holds the ids from the start down to the directory being read, and
// root_fd_ is borrowed, so it must stay open as long as the Walker is used.
class Walker {
 public:
  Walker(WalkFilter& filter, LinkMode links, int root_fd, std::string root_real)
      : filter_(filter), links_(links), root_fd_(root_fd), root_real_(std::move(root_real)) {}

  // `real`: the directory's link-free path below the start (FollowInside).
  cov::expected<void, WalkError> directory(int fd, const std::string& rel, const std::string& real,
                                           DirId id) {
    // Without following links no directory can be reached twice on one
    // path; a bind mount could still do it, so the path's ids are checked.
    if (on_path(id)) return cov::unexpected(WalkError{"directory loop at " + rel});
    // Comes before the listing so that the directory's own rules apply to its entries. If it
    // fails, leave_directory is not called for it.
    auto entered = filter_.enter_directory(fd, rel);
    if (!entered) return entered;
    ancestors_.push_back(id);
    // The result is held back so that the pop and the leave call also happen on an error, keeping
    // both nestings balanced.
    auto r = entries(fd, rel, real);
    ancestors_.pop_back();
    filter_.leave_directory();
    return r;
  }

  std::vector<WalkEntry> out;

 private:
  bool on_path(DirId id) const {
    return std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end();
  }

  // `rel` is the path to report, `real` the link-free one; they differ below a followed link. With
  // "dir-link" leading to "real", its entry "f" has the path "dir-link/f" and the real path
  // "real/f".
  cov::expected<void, WalkError> entries(int fd, const std::string& rel, const std::string& real) {
    auto names = list_names(fd, rel);
    if (!names) return cov::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return cov::unexpected(os_failure("cannot read the status of", path, errno, true));
      }
      std::optional<std::string> target;
      std::string real_path = real.empty() ? name : real + "/" + name;
      bool followed = false;
      if (S_ISLNK(st.st_mode) && links_ == LinkMode::FollowInside) {
        target = read_link(fd, name, path, st);
        if (!target) return cov::unexpected(std::move(link_error_));
        // Resolved from `real`, not `rel`, because ".." is relative to the directory that really
        // holds the link. If "l" leads to "a/b", a ".." found inside it means "a", not the start.
        if (auto inside = resolve_inside(real, *target)) {
          struct stat tst;
          // A link to a directory on the current path would recurse for ever, so it keeps its own
          // status and is reported as a link.
          if (stat_below(*inside, tst) &&
              !(S_ISDIR(tst.st_mode) && on_path(DirId{tst.st_dev, tst.st_ino}))) {
            st = tst;
            real_path = std::move(*inside);
            followed = true;
          }
        }
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      // For a followed link is_dir describes the target, so directory-only rules apply to it. An
      // excluded directory is dropped here, before it is opened.
      if (filter_.excluded(path, is_dir)) continue;
      WalkEntry e;
      e.path = path;
      e.mode = st.st_mode;
      e.size = static_cast<std::uint64_t>(st.st_size);
      if (real_path != path) e.real_path = real_path;
      if (is_dir) {
        e.kind = EntryKind::Directory;
      } else if (S_ISREG(st.st_mode)) {
        e.kind = EntryKind::File;
      } else if (S_ISLNK(st.st_mode)) {
        e.kind = EntryKind::Symlink;
        // Already read above if links are followed but this one could not be.
        if (!target) target = read_link(fd, name, path, st);
        if (!target) return cov::unexpected(std::move(link_error_));
        e.link_target = std::move(*target);
        // A link has no content to read elsewhere. For "dir-link/up" this clears "real/up", and
        // source() gives the entry's own path again.
        e.real_path.clear();
      }
      out.push_back(std::move(e));
      if (!is_dir) continue;
      // A followed link is opened from the start along its link-free path.
      Fd sub(followed
                 ? open_below(root_fd_, real_path, O_RDONLY | O_DIRECTORY)
                 : ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0)
        return cov::unexpected(os_failure("cannot open directory", path, errno, false));
      struct stat sub_st;
      if (::fstat(sub.get(), &sub_st) != 0) {
        return cov::unexpected(os_failure("cannot open directory", path, errno, false));
      }
      // O_NOFOLLOW refuses a link but not another directory moved into place between the status
      // call and the open, so the identities are compared.
      if (sub_st.st_dev != st.st_dev || sub_st.st_ino != st.st_ino) {
        return cov::unexpected(WalkError{"directory " + path + " changed during the walk"});
      }
      auto r = directory(sub.get(), path, real_path, DirId{sub_st.st_dev, sub_st.st_ino});
      if (!r) return r;
    }
    return {};
  }

  // The link's target bytes; nullopt with link_error_ set when unreadable.
  std::optional<std::string> read_link(int fd, const std::string& name, const std::string& path,
                                       const struct stat& st) {
    auto t = read_link_at(fd, name.c_str(), static_cast<size_t>(st.st_size));
    if (t) return std::move(*t);
    link_error_ = os_failure("cannot read the link", path, t.error(), true);
    return std::nullopt;
  }

  // The status of a link-free path below the start ("" is the start).
  bool stat_below(const std::string& rel, struct stat& st) const {
    // fstatat rejects an empty path, so the start is examined through its descriptor.
    if (rel.empty()) return ::fstat(root_fd_, &st) == 0;
    return ::fstatat(root_fd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Resolves a link found in the directory `dir` (link-free, below the
  // start) component by component, as the kernel would, into a link-free
  // path below the start; nullopt when it leaves the start, dangles or
  // takes too many links.
  std::optional<std::string> resolve_inside(const std::string& dir,
                                            const std::string& link_target) const {
    // `at` is the part already resolved, free of links. For the target "dir-link/inner/../f" seen
    // from the start, "dir-link" proves to be a link and is replaced by "real"; "inner" is added,
    // ".." removes it, and "f" leaves "real/f".
    std::vector<std::string> at = split_path(dir);
    std::vector<std::string> todo;  // components still to resolve, the next one last
    auto below_root = [this](std::string_view p) -> std::optional<std::string_view> {
      std::string_view root = root_real_;
      // The general test below would look for a second '/' after this root.
      if (root == "/") return p.substr(1);
      // The byte after the prefix must be '/', or "/srv/tree2" would pass as lying inside
      // "/srv/tree".
      if (p == root || (p.starts_with(root) && p[root.size()] == '/')) return p.substr(root.size());
      return std::nullopt;
    };
    auto push = [&](const std::string& t) {
      std::string_view rest = t;
      std::string canonical;
      if (rest.starts_with('/')) {
        auto below = below_root(rest);
        if (!below) {
          // The start spelled another way (through a link above it).
          char* r = ::realpath(t.c_str(), nullptr);
          if (r == nullptr) return false;
          canonical = r;
          std::free(r);
          below = below_root(canonical);
          if (!below) return false;
        }
        rest = *below;
        // An absolute target starts again from the start directory, whatever was resolved before.
        at.clear();
      }
      auto comps = split_path(rest);
      // Added in reverse, so that the link's own components are popped before those that were left
      // over.
      todo.insert(todo.end(), comps.rbegin(), comps.rend());
      return true;
    };
    if (!push(link_target)) return std::nullopt;
    int hops = 0;
    while (!todo.empty()) {
      std::string c = std::move(todo.back());
      todo.pop_back();
      if (c == ".") continue;
      if (c == "..") {
        if (at.empty()) return std::nullopt;  // above the start
        at.pop_back();
        continue;
      }
      at.push_back(std::move(c));
      std::string rel = join_path(at);
      struct stat st;
      if (::fstatat(root_fd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      if (S_ISLNK(st.st_mode)) {
        // The count covers the whole resolution, which is what ends a cycle such as two links
        // naming each other.
        if (++hops > kMaxLinkHops) return std::nullopt;
        auto t = read_link_at(root_fd_, rel.c_str(), static_cast<size_t>(st.st_size));
        if (!t) return std::nullopt;
        at.pop_back();
        if (!push(*t)) return std::nullopt;
      } else if (!todo.empty() && !S_ISDIR(st.st_mode)) {
        return std::nullopt;  // a file in the middle of the path
      }
    }
    return join_path(at);
  }

  WalkFilter& filter_;
  LinkMode links_;
  int root_fd_;
  std::string root_real_;
  std::vector<DirId> ancestors_;
  WalkError link_error_;
};

// Relies on open_below having refused "..", which O_NOFOLLOW would let through. Each step opens
// one component relative to the directory before it; dir_fd belongs to the caller and is never
// closed here.
int open_below_by_component(int dir_fd, std::string_view rel, int flags) {
  auto comps = split_path(rel);
  if (comps.empty()) return ::openat(dir_fd, ".", flags | O_NOFOLLOW | O_CLOEXEC);
  int cur = dir_fd;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const bool last = i + 1 == comps.size();
    int next = ::openat(
        cur, comps[i].c_str(),
        last ? flags | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (cur != dir_fd) ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  return cur;
}

}  // namespace

cov::expected<std::vector<WalkEntry>, WalkError> walk_tree(const std::string& root,
                                                           WalkFilter& filter) {
  return walk_tree(root, filter, LinkMode::Report);
}

cov::expected<std::vector<WalkEntry>, WalkError> walk_tree(const std::string& root,
                                                           WalkFilter& filter, LinkMode links) {
  struct stat st;
  // stat, not lstat: a start that is itself a link to a directory is walked.
  if (::stat(root.c_str(), &st) != 0) {
    return cov::unexpected(os_failure("cannot walk", root, errno, false));
  }
  if (!S_ISDIR(st.st_mode)) return std::vector<WalkEntry>{};
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return cov::unexpected(os_failure("cannot walk", root, errno, false));
  // Read again from the descriptor, since the path may name another directory by now and this id
  // begins the loop check.
  if (::fstat(fd.get(), &st) != 0)
    return cov::unexpected(os_failure("cannot walk", root, errno, false));
  std::string root_real;
  if (links == LinkMode::FollowInside) {
    // Absolute link targets are compared with the start's canonical path.
    char* r = ::realpath(root.c_str(), nullptr);
    if (r == nullptr) return cov::unexpected(os_failure("cannot walk", root, errno, false));
    root_real = r;
    std::free(r);
  }
  Walker w(filter, links, fd.get(), std::move(root_real));
  auto r = w.directory(fd.get(), "", "", DirId{st.st_dev, st.st_ino});
  if (!r) return cov::unexpected(std::move(r.error()));
  return std::move(w.out);
}

int open_below(int dir_fd, std::string_view rel, int flags) {
  // openat2 refuses links and ".." escapes in one call; kernels before 5.6
  // (or filters that forbid it) get the same rules one component at a time.
  if (rel.starts_with('/')) {
    errno = EXDEV;
    return -1;
  }
  // RESOLVE_BENEATH would allow a ".." that stays inside, such as "dir/../dir/f"; refusing it here
  // keeps both ways of opening alike.
  for (const auto& c : split_path(rel)) {
    if (c == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  // Shared by the whole process. Relaxed order is enough, as the flag guards no other data and a
  // thread that misses it only makes one more failing call.
  static std::atomic<bool> no_openat2{false};
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Other errors are the answer for this path, and falling back would only hide them.
    if (errno != ENOSYS && errno != EPERM) return -1;
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_below_by_component(dir_fd, rel, flags);
}

int open_read_nofollow(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace cov::fs
