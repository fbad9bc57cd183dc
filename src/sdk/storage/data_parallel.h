// The process-wide data-parallel pool, one thread per core, shared by the
// CPU work that splits well: reading and hashing publication pieces, copying
// a caller's buffer, landing and checking the parts of a file read. Never destroyed, so
// the process's exit never waits on a join.
#pragma once

#include <cstddef>
#include <functional>

namespace cov::sdk::storage {

// Runs fn(0), ..., fn(n-1) on the pool and on the calling thread together
// and returns once all have returned; the first exception escaping fn is
// rethrown then. The caller takes items as well, so the call makes progress
// however busy the pool is; called from a pool thread it runs them inline.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

// Copies n bytes in 2 MiB steps spread over the pool; blocks its caller.
void parallel_copy(void* dst, const void* src, std::size_t n);

// True once the process has begun to exit. Its exit tears down OpenSSL,
// which the pool's work calls into, while the pool's threads go on (they
// are never joined): from then on no item starts (parallel_for returns with
// the items not run left as the caller made them), and the exit waits a
// moment for the items already running. A long item checks this between
// its steps and stops.
bool exiting();

}  // namespace cov::sdk::storage
