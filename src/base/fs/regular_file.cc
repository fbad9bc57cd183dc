#include "base/fs/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cov::fs {

RegularFile open_regular_file(const std::string& path) {
  RegularFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) {
    f.error = errno;
    return f;
  }
  struct stat st {};
  const bool stated = ::fstat(f.fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    f.error = stated ? 0 : errno;
    f.stat_failed = !stated;
    f.not_regular = stated;
    ::close(f.fd);
    f.fd = -1;
    return f;
  }
  f.size = static_cast<std::uint64_t>(st.st_size);
  // Regular files ignore the flag; cleared all the same, reads block as usual.
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  return f;
}

}  // namespace cov::fs
