// Inside the HTTP layer: how many transport threads run, and which one
// takes a new transfer. One thread is best for a lone caller (its calls
// find the thread warm, no extra wake-ups); a second pays once the first
// carries more than it can turn around alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace cov::http::detail {

// The load at which a transport counts as busy: this many small requests
// at once on loopback keep a thread about half busy, and more threads below
// it cost more in wake-ups than they win. A bulk transfer (a streamed
// upload, a long download) carries this much alone: one fills a thread.
constexpr unsigned kBusyLoad = 32;

// Half the cores, at most four: the rest run the callers and the workers.
constexpr std::size_t kMostTransports = 4;
constexpr std::size_t transports_at_most(unsigned cores) {
  return std::clamp<std::size_t>(cores / 2, 1, kMostTransports);
}

// `loads` are those of the transports running now, oldest first. Returns
// the index of the one to take the transfer, or loads.size() to start
// another: the least loaded takes it (the oldest among equals), unless it
// is busy and there is room for one more.
inline std::size_t place_on(std::span<const unsigned> loads, std::size_t most) {
  if (loads.empty()) return 0;
  const auto least = std::min_element(loads.begin(), loads.end());
  if (*least >= kBusyLoad && loads.size() < most) return loads.size();
  return static_cast<std::size_t>(least - loads.begin());
}

}  // namespace cov::http::detail
