// Bounded zstd decompression of one stored part of a native file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/client/sdk_error.h"

namespace cov::sdk::storage {

// The output buffer starts at no more than this.
inline constexpr std::size_t kZstdInitialOutput = 8u << 20;

// Decompresses `stored` (one or more zstd frames), producing at most
// expected_len + 1 bytes, so a stream that expands past its declared length
// stops one byte past it. A stream that ends inside a frame fails. Blocking:
// call it on the blocking pool.
Result<std::string> decompress_filesystem_part(std::string stored, std::uint64_t expected_len);

// The same into `into`, which holds exactly expected_len bytes: the part's
// place in the file being read. On failure its content is unspecified.
Result<void> decompress_filesystem_part_into(std::string_view stored, unsigned char* into,
                                             std::uint64_t expected_len);

}  // namespace cov::sdk::storage
