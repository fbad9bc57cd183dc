/*
 * Reduces a publication plan to its list of blobs and lengths, writes the lease request body from
 * such a list, and measures the lease that comes back against the same plan. The checks go from
 * the lease on its own to the plan's files and then its pieces, and the first that fails decides
 * the error text. Nothing here sends a request or keeps state between calls.
 */
#include "sdk/storage/lease_checks.h"

#include <fmt/format.h>

#include "base/json/json.h"

namespace cov::sdk::storage {

std::vector<NativeBlobRef> requested_blobs(const PublicationPlan& plan) {
  std::vector<NativeBlobRef> out;
  out.reserve(plan.pieces.size());
  for (const auto& [id, source] : plan.pieces) {
    std::uint64_t len = std::visit([](const auto& s) -> std::uint64_t { return s.length; }, source);
    out.push_back({id, len});
  }
  return out;
}

std::string lease_request_body(const std::vector<NativeBlobRef>& requested) {
  BlobsBody body;
  // The smaller count keeps the end iterator inside the list: 300 entries give 256, 10 give all
  // 10. Entries past the limit are left out without an error.
  body.blobs.assign(requested.begin(),
                    requested.begin() + std::min(requested.size(), kLeaseBlobLimit));
  return json::write(body);
}

Result<void> check_upload_lease(const PublicationPlan& plan,
                                const NativeDirectUploadLeaseResponse& lease) {
  auto fail = [](std::string text) {
    return cov::unexpected(SdkError::client_error(std::move(text)));
  };
  if (lease.transport != "checksum_presigned_put" || lease.checksum_algorithm != "sha256") {
    return fail(fmt::format(
        "server returned unsupported direct upload transport {} with checksum {}",
        json::quoted_form(lease.transport), json::quoted_form(lease.checksum_algorithm)));
  }
  if (lease.max_targets_per_request == 0 || lease.max_parts_per_file == 0) {
    return fail("server returned a zero direct-upload batching limit");
  }
  // Refused even when the plan's own pieces are all smaller; a limit equal to kPieceSize passes.
  if (lease.max_blob_bytes < kPieceSize) {
    return fail(fmt::format(
        "server direct-upload part limit {} is smaller than the SDK's {} byte part size",
        lease.max_blob_bytes, kPieceSize));
  }
  for (const auto& m : plan.mutations) {
    if (const auto* put = std::get_if<PutMutation>(&m);
        put && put->blobs.size() > lease.max_parts_per_file) {
      return fail(fmt::format("native file has {} parts, exceeding the server's {} part limit",
                              put->blobs.size(), lease.max_parts_per_file));
    }
  }
  for (const auto& b : requested_blobs(plan)) {
    if (b.logical_len > lease.max_blob_bytes) {
      return fail(fmt::format(
          "native blob {} has {} bytes, exceeding the server's {} byte direct-upload limit",
          b.blob_id, b.logical_len, lease.max_blob_bytes));
    }
  }
  return {};
}

}  // namespace cov::sdk::storage
