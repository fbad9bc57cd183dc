// Step 3 of a push: every source hashed on the runtime's blocking pool, at
// most `width` between being started and being consumed, the results taken
// strictly in source order, progress throttled to one event per 100 ms.
#pragma once

#include <functional>
#include <vector>

#include "runtime/runtime.h"
#include "sdk/ingest/plan.h"

namespace cov::sdk::ingest {

// The processor count, at most 8; 4 when it cannot be learned.
unsigned hashing_width();

// The first failure in source order ends the call; jobs still running are
// left to finish and their results dropped.
rt::Task<Result<std::vector<ChunkedSource>>> hash_push_sources(
    std::vector<PushSource> sources, const IngestSession& session,
    const std::function<void(IngestProgress)>& on_progress, unsigned width);

}  // namespace cov::sdk::ingest
