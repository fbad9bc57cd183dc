// Wire records of direct publication: stored pieces, mutations, the upload
// lease, blob targets and the publish answer, and the request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace cov::sdk::storage {

// Carries publication data between the C++ stages and JSON, with the field tables kept in
// publish_records.cc. On the upload route, a lease answer and further target answers yield blob
// targets; those not already present are uploaded and come back as blob references in PublishBody,
// beside the lease id and the mutations. Without writes, MutationsBody alone is sent. The server's
// answers are declared positional with exact length, so the order of their table entries matters.
struct NativeBlobRef {
  std::string blob_id;  // lowercase hex SHA-256 of the piece
  std::uint64_t logical_len = 0;
  bool operator==(const NativeBlobRef&) const = default;
};
COV_JSON_DECLARE_RECORD(NativeBlobRef);

struct PutMutation {
  std::string path;
  std::vector<NativeBlobRef> blobs;
  bool operator==(const PutMutation&) const = default;
};
COV_JSON_DECLARE_RECORD(PutMutation);

struct DeleteMutation {
  std::string path;
  bool operator==(const DeleteMutation&) const = default;
};
COV_JSON_DECLARE_RECORD(DeleteMutation);

struct MoveMutation {
  std::string from, to;
  bool operator==(const MoveMutation&) const = default;
};
COV_JSON_DECLARE_RECORD(MoveMutation);

struct CopyMutation {
  std::string from, to;
  bool operator==(const CopyMutation&) const = default;
};
COV_JSON_DECLARE_RECORD(CopyMutation);

using FilesystemMutation = std::variant<PutMutation, DeleteMutation, MoveMutation, CopyMutation>;
COV_JSON_DECLARE_VARIANT(FilesystemMutation);

struct NativeDirectBlobTarget {
  std::string blob_id;
  std::uint64_t logical_len = 0;
  bool already_present = false;
  // Checksum and URL may be absent only when already_present is true; otherwise
  // upload_missing_pieces fails before any upload starts.
  std::optional<std::string> checksum_sha256;
  std::optional<std::string> url;
};
COV_JSON_DECLARE_RECORD(NativeDirectBlobTarget);

struct NativeDirectUploadLeaseResponse {
  std::string lease_id;
  std::uint64_t expires_at_ms = 0;
  std::string transport;
  std::string checksum_algorithm;
  std::uint64_t max_blob_bytes = 0;
  std::uint64_t max_targets_per_request = 0;
  std::uint64_t max_parts_per_file = 0;
  // Targets granted with the lease; the remaining requested blobs are asked for in batches bounded
  // by max_targets_per_request.
  std::optional<std::vector<NativeDirectBlobTarget>> targets;
};
COV_JSON_DECLARE_RECORD(NativeDirectUploadLeaseResponse);

struct NativeDirectBlobTargetsResponse {
  std::vector<NativeDirectBlobTarget> targets;
};
COV_JSON_DECLARE_RECORD(NativeDirectBlobTargetsResponse);

struct NativeDirectPublishResponse {
  std::string version_id;
  std::optional<std::string> previous_version_id;
};
COV_JSON_DECLARE_RECORD(NativeDirectPublishResponse);

// Body of the lease and target requests.
struct BlobsBody {
  std::vector<NativeBlobRef> blobs;
};
COV_JSON_DECLARE_RECORD(BlobsBody);

struct MutationsBody {
  std::string operation_id;
  std::string message;
  // Filled with deletes, then moves, then copies; more than 128 in total is refused before
  // sending.
  std::vector<FilesystemMutation> mutations;
};
COV_JSON_DECLARE_RECORD(MutationsBody);

// Built by aggregate initialization in publish_uploads, so swapping the two leading strings would
// compile and silently exchange their values.
struct PublishBody {
  std::string operation_id;
  std::string message;
  std::optional<std::string> expected_version_id;  // written as null when absent
  std::string lease_id;
  // Only blobs uploaded in this publication, in target order; those already present are left out.
  std::vector<NativeBlobRef> uploads;
  std::vector<FilesystemMutation> mutations;
  bool retain_as_snapshot = false;
};
COV_JSON_DECLARE_RECORD(PublishBody);

}  // namespace cov::sdk::storage
