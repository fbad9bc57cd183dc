// Blob targets of a publication: which pieces still need a target request,
// the batches, and the checks on every target the service handed out.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "sdk/client/sdk_error.h"
#include "sdk/storage/publish_records.h"

namespace cov::sdk::storage {

inline constexpr std::size_t kTargetRequestsInFlight = 4;
inline constexpr std::size_t kUploadsInFlight = 8;

// Removes, in place and keeping the order of the rest, every entry whose
// blob id is in `ids`.
void drop_targeted_blobs(std::vector<NativeBlobRef>& blobs, const std::set<std::string>& ids);
// Consecutive batches of `size` entries (the last may be shorter).
std::vector<std::vector<NativeBlobRef>> target_batches(const std::vector<NativeBlobRef>& remaining,
                                                       std::uint64_t size);
// Every target requested, once, with its length, and an upload header and
// URL where the piece is not yet present; then none missing.
Result<void> check_blob_targets(const std::vector<NativeBlobRef>& requested,
                                const std::vector<NativeDirectBlobTarget>& targets);

}  // namespace cov::sdk::storage
