// The upload lease of a publication: the requested blob list, the lease
// request body, and the checks made on the lease against the plan.
#pragma once

#include <vector>

#include "sdk/client/sdk_error.h"
#include "sdk/storage/publish_records.h"
#include "sdk/storage/publish_sources.h"

namespace cov::sdk::storage {

inline constexpr std::size_t kLeaseBlobLimit = 256;

// One entry per unique piece, ascending blob id.
std::vector<NativeBlobRef> requested_blobs(const PublicationPlan& plan);
// {"blobs":[...]} with the first 256 requested entries.
std::string lease_request_body(const std::vector<NativeBlobRef>& requested);
// Transport, batching limits, piece size, parts per file, piece lengths.
Result<void> check_upload_lease(const PublicationPlan& plan,
                                const NativeDirectUploadLeaseResponse& lease);

}  // namespace cov::sdk::storage
