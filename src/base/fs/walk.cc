#include "base/fs/walk.h"
#include "base/fs/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace cov::fs {
namespace {

WalkError os_failure(std::string_view what, const std::string& path, int err, bool entry) {
  std::string m(what);
  m += ' ';
  m += path.empty() ? "." : path;
  m += ": ";
  m += std::strerror(err);
  return WalkError{std::move(m), entry ? err : 0};
}

cov::expected<std::vector<std::string>, WalkError> list_names(int dir_fd, const std::string& rel) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return cov::unexpected(os_failure("cannot read directory", rel, errno, false));
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return cov::unexpected(os_failure("cannot read directory", rel, err, false));
  }
  std::vector<std::string> names;
  while (true) {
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
  std::sort(names.begin(), names.end());
  return names;
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

class Walker {
 public:
  explicit Walker(WalkFilter& filter) : filter_(filter) {}

  cov::expected<void, WalkError> directory(int fd, const std::string& rel, DirId id) {
    // Without following links no directory can be reached twice on one
    // path; a bind mount could still do it, so the path's ids are checked.
    if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
      return cov::unexpected(WalkError{"directory loop at " + rel});
    }
    auto entered = filter_.enter_directory(fd, rel);
    if (!entered) return entered;
    ancestors_.push_back(id);
    auto r = entries(fd, rel);
    ancestors_.pop_back();
    filter_.leave_directory();
    return r;
  }

  std::vector<WalkEntry> out;

 private:
  cov::expected<void, WalkError> entries(int fd, const std::string& rel) {
    auto names = list_names(fd, rel);
    if (!names) return cov::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return cov::unexpected(os_failure("cannot read the status of", path, errno, true));
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      if (filter_.excluded(path, is_dir)) continue;
      WalkEntry e;
      e.path = path;
      e.mode = st.st_mode;
      e.size = static_cast<std::uint64_t>(st.st_size);
      if (is_dir) {
        e.kind = EntryKind::Directory;
      } else if (S_ISREG(st.st_mode)) {
        e.kind = EntryKind::File;
      } else if (S_ISLNK(st.st_mode)) {
        e.kind = EntryKind::Symlink;
        auto target = read_link(fd, name, path, static_cast<size_t>(st.st_size));
        if (!target) return cov::unexpected(std::move(target.error()));
        e.link_target = std::move(*target);
      }
      out.push_back(std::move(e));
      if (!is_dir) continue;
      Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0)
        return cov::unexpected(os_failure("cannot open directory", path, errno, false));
      struct stat sub_st;
      if (::fstat(sub.get(), &sub_st) != 0) {
        return cov::unexpected(os_failure("cannot open directory", path, errno, false));
      }
      if (sub_st.st_dev != st.st_dev || sub_st.st_ino != st.st_ino) {
        return cov::unexpected(WalkError{"directory " + path + " changed during the walk"});
      }
      auto r = directory(sub.get(), path, DirId{sub_st.st_dev, sub_st.st_ino});
      if (!r) return r;
    }
    return {};
  }

  static cov::expected<std::string, WalkError> read_link(int fd, const std::string& name,
                                                         const std::string& path, size_t hint) {
    std::string buf(std::max<size_t>(hint, 64) + 1, '\0');
    while (true) {
      ssize_t n = ::readlinkat(fd, name.c_str(), buf.data(), buf.size());
      if (n < 0) return cov::unexpected(os_failure("cannot read the link", path, errno, true));
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);  // the link grew since its status was read
    }
  }

  WalkFilter& filter_;
  std::vector<DirId> ancestors_;
};

}  // namespace

cov::expected<std::vector<WalkEntry>, WalkError> walk_tree(const std::string& root,
                                                           WalkFilter& filter) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    return cov::unexpected(os_failure("cannot walk", root, errno, false));
  }
  if (!S_ISDIR(st.st_mode)) return std::vector<WalkEntry>{};
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return cov::unexpected(os_failure("cannot walk", root, errno, false));
  if (::fstat(fd.get(), &st) != 0)
    return cov::unexpected(os_failure("cannot walk", root, errno, false));
  Walker w(filter);
  auto r = w.directory(fd.get(), "", DirId{st.st_dev, st.st_ino});
  if (!r) return cov::unexpected(std::move(r.error()));
  return std::move(w.out);
}

int open_read_nofollow(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace cov::fs
