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

struct NativeBlobRef {
  std::string blob_id;  // lowercase hex SHA-256 of the piece
  std::uint64_t logical_len = 0;
  bool operator==(const NativeBlobRef&) const = default;
};
COV_JSON_RECORD(NativeBlobRef)
    .required("blob_id", &NativeBlobRef::blob_id)
    .required("logical_len", &NativeBlobRef::logical_len) COV_JSON_END

struct PutMutation {
  std::string path;
  std::vector<NativeBlobRef> blobs;
  bool operator==(const PutMutation&) const = default;
};
COV_JSON_RECORD(PutMutation)
    .required("path", &PutMutation::path)
    .required("blobs", &PutMutation::blobs) COV_JSON_END

struct DeleteMutation {
  std::string path;
  bool operator==(const DeleteMutation&) const = default;
};
COV_JSON_RECORD(DeleteMutation).required("path", &DeleteMutation::path) COV_JSON_END

struct MoveMutation {
  std::string from, to;
  bool operator==(const MoveMutation&) const = default;
};
COV_JSON_RECORD(MoveMutation)
    .required("from", &MoveMutation::from)
    .required("to", &MoveMutation::to) COV_JSON_END

struct CopyMutation {
  std::string from, to;
  bool operator==(const CopyMutation&) const = default;
};
COV_JSON_RECORD(CopyMutation)
    .required("from", &CopyMutation::from)
    .required("to", &CopyMutation::to) COV_JSON_END

using FilesystemMutation = std::variant<PutMutation, DeleteMutation, MoveMutation, CopyMutation>;
COV_JSON_VARIANT(FilesystemMutation)
    .tag("type")
    .alt<PutMutation>("put", "Put")
    .alt<DeleteMutation>("delete", "Delete")
    .alt<MoveMutation>("move", "Move")
    .alt<CopyMutation>("copy", "Copy") COV_JSON_END

struct NativeDirectBlobTarget {
  std::string blob_id;
  std::uint64_t logical_len = 0;
  bool already_present = false;
  std::optional<std::string> checksum_sha256;
  std::optional<std::string> url;
};
COV_JSON_RECORD(NativeDirectBlobTarget)
    .positional()
    .required("blob_id", &NativeDirectBlobTarget::blob_id)
    .required("logical_len", &NativeDirectBlobTarget::logical_len)
    .required("already_present", &NativeDirectBlobTarget::already_present)
    .optional("checksum_sha256", &NativeDirectBlobTarget::checksum_sha256)
    .optional("url", &NativeDirectBlobTarget::url) COV_JSON_END

struct NativeDirectUploadLeaseResponse {
  std::string lease_id;
  std::uint64_t expires_at_ms = 0;
  std::string transport;
  std::string checksum_algorithm;
  std::uint64_t max_blob_bytes = 0;
  std::uint64_t max_targets_per_request = 0;
  std::uint64_t max_parts_per_file = 0;
  std::optional<std::vector<NativeDirectBlobTarget>> targets;
};
COV_JSON_RECORD(NativeDirectUploadLeaseResponse)
    .positional()
    .required("lease_id", &NativeDirectUploadLeaseResponse::lease_id)
    .required("expires_at_ms", &NativeDirectUploadLeaseResponse::expires_at_ms)
    .required("transport", &NativeDirectUploadLeaseResponse::transport)
    .required("checksum_algorithm", &NativeDirectUploadLeaseResponse::checksum_algorithm)
    .required("max_blob_bytes", &NativeDirectUploadLeaseResponse::max_blob_bytes)
    .required("max_targets_per_request", &NativeDirectUploadLeaseResponse::max_targets_per_request)
    .required("max_parts_per_file", &NativeDirectUploadLeaseResponse::max_parts_per_file)
    .optional("targets", &NativeDirectUploadLeaseResponse::targets) COV_JSON_END

struct NativeDirectBlobTargetsResponse {
  std::vector<NativeDirectBlobTarget> targets;
};
COV_JSON_RECORD(NativeDirectBlobTargetsResponse)
    .positional()
    .required("targets", &NativeDirectBlobTargetsResponse::targets) COV_JSON_END

struct NativeDirectPublishResponse {
  std::string version_id;
  std::optional<std::string> previous_version_id;
};
COV_JSON_RECORD(NativeDirectPublishResponse)
    .positional()
    .required("version_id", &NativeDirectPublishResponse::version_id)
    .optional("previous_version_id", &NativeDirectPublishResponse::previous_version_id) COV_JSON_END

// Body of the lease and target requests.
struct BlobsBody {
  std::vector<NativeBlobRef> blobs;
};
COV_JSON_RECORD(BlobsBody).required("blobs", &BlobsBody::blobs) COV_JSON_END

struct MutationsBody {
  std::string operation_id;
  std::string message;
  std::vector<FilesystemMutation> mutations;
};
COV_JSON_RECORD(MutationsBody)
    .required("operation_id", &MutationsBody::operation_id)
    .required("message", &MutationsBody::message)
    .required("mutations", &MutationsBody::mutations) COV_JSON_END

struct PublishBody {
  std::string operation_id;
  std::string message;
  std::optional<std::string> expected_version_id;  // written as null when absent
  std::string lease_id;
  std::vector<NativeBlobRef> uploads;
  std::vector<FilesystemMutation> mutations;
  bool retain_as_snapshot = false;
};
COV_JSON_RECORD(PublishBody)
    .required("operation_id", &PublishBody::operation_id)
    .required("message", &PublishBody::message)
    .optional("expected_version_id", &PublishBody::expected_version_id)
    .required("lease_id", &PublishBody::lease_id)
    .required("uploads", &PublishBody::uploads)
    .required("mutations", &PublishBody::mutations)
    .required("retain_as_snapshot", &PublishBody::retain_as_snapshot) COV_JSON_END

}  // namespace cov::sdk::storage
