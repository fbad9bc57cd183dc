// How much of an answer is ever held in memory to be decoded. Each cap lies
// far above any legitimate answer of the platform; past it the call fails
// and the connection is dropped, so a hostile or broken server cannot make
// the process grow without bound. File contents handed to the caller are
// bounded by their declared sizes instead.
#pragma once

#include <cstddef>

namespace cov::http::limits {

// A JSON reply read whole to be decoded.
inline constexpr std::size_t kReplyBytes = std::size_t{64} << 20;
// An error body: read this far and shown cut to it.
inline constexpr std::size_t kErrorBodyBytes = 4096;
// One server-sent event (its data, or one line of it while it is open).
inline constexpr std::size_t kEventBytes = std::size_t{16} << 20;

}  // namespace cov::http::limits
