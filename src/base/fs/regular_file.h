// A local file that a caller names to be sent, opened for reading.
#pragma once

#include <cstdint>
#include <string>

namespace cov::fs {

// The open never blocks (a FIFO nobody writes to would hold it for ever),
// and anything but a regular file is closed again and refused; reads of the
// file then block as usual.
struct RegularFile {
  int fd = -1;    // owned by the caller
  int error = 0;  // errno when it could not be opened or stated
  bool stat_failed = false;
  bool not_regular = false;
  std::uint64_t size = 0;
};
RegularFile open_regular_file(const std::string& path);

}  // namespace cov::fs
