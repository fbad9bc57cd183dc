// Direct reads of native file parts through signed URLs: attempts per part,
// at most 8 in flight, stored checksum, bounded decompression, content ids,
// assembly in plan order. A part the direct route cannot serve makes the read
// Unusable (the caller then reads through the proxy); rule breaks are errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_block.h"
#include "runtime/runtime.h"
#include "sdk/client/sdk_error.h"
#include "sdk/storage/read_plan.h"

namespace cov::sdk::storage {

inline constexpr std::size_t kPartFetchesInFlight = 8;
inline constexpr int kPartAttempts = 3;
inline constexpr std::chrono::milliseconds kPartFirstWait{25};

// The schedule of one part's fetch for sdk::retry_with: three attempts,
// waiting 25 ms before retry 1 and 50 ms before retry 2.
struct PartSchedule {
  template <class Error>
  std::optional<std::chrono::nanoseconds> operator()(int retry, const Error&) const {
    if (retry >= kPartAttempts) return std::nullopt;
    return kPartFirstWait * (1 << (retry - 1));
  }
};

// The answer to one ranged GET of a signed URL.
struct PartAnswer {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> declared_len;  // Content-Length, when given
  // The body if it is exactly n bytes long; stops reading as soon as it would
  // be longer, so an oversized body never lands in memory.
  std::function<rt::Task<std::optional<std::string>>(std::uint64_t n)> read_exact;
};
// Sends one GET of `url` with the header Range: `range`; nullopt when the send
// failed. No authorization or trace header goes with it.
using PartGet =
    std::function<rt::Task<std::optional<PartAnswer>>(std::string url, std::string range)>;

// A file's bytes as JavaScript receives them, assembled in place: parts are
// decompressed straight into their place, on several threads at once.
using FileBytes = ByteBlock;

// The part's file bytes, verified; nullopt when the direct fetch is unusable.
rt::Task<Result<std::optional<std::string>>> fetch_read_part(const PartGet& get,
                                                             const NativeReadPart& part);

// The bytes [start, end) assembled from `parts` (plan order); the whole file
// is verified against the identity when [start, end) is all of it.
rt::Task<Result<std::optional<FileBytes>>> materialize_read_parts(PartGet get, std::uint64_t start,
                                                                  std::uint64_t end,
                                                                  std::vector<SelectedPart> parts,
                                                                  CompleteIdentity identity);

// Checks the stored bytes, decompresses and checks the content id; blocking.
Result<std::string> decode_read_part(std::string stored, const NativeReadPart& part);
// The same into `into`, the part's logical_len bytes in the file being read.
Result<void> land_read_part(std::string stored, const NativeReadPart& part, unsigned char* into);

}  // namespace cov::sdk::storage
