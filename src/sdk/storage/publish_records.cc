#include "sdk/storage/publish_records.h"

namespace cov::sdk::storage {

// The wire tables of publish_records.h.
COV_JSON_RECORD(NativeBlobRef)
    .required("blob_id", &NativeBlobRef::blob_id)
    .required("logical_len", &NativeBlobRef::logical_len) COV_JSON_END

COV_JSON_RECORD(PutMutation)
    .required("path", &PutMutation::path)
    .required("blobs", &PutMutation::blobs) COV_JSON_END

COV_JSON_RECORD(DeleteMutation).required("path", &DeleteMutation::path) COV_JSON_END

COV_JSON_RECORD(MoveMutation)
    .required("from", &MoveMutation::from)
    .required("to", &MoveMutation::to) COV_JSON_END

COV_JSON_RECORD(CopyMutation)
    .required("from", &CopyMutation::from)
    .required("to", &CopyMutation::to) COV_JSON_END

COV_JSON_VARIANT(FilesystemMutation)
    .tag("type")
    .alt<PutMutation>("put", "Put")
    .alt<DeleteMutation>("delete", "Delete")
    .alt<MoveMutation>("move", "Move")
    .alt<CopyMutation>("copy", "Copy") COV_JSON_END

COV_JSON_RECORD(NativeDirectBlobTarget)
    .positional()
    .exact_length()
    .required("blob_id", &NativeDirectBlobTarget::blob_id)
    .required("logical_len", &NativeDirectBlobTarget::logical_len)
    .required("already_present", &NativeDirectBlobTarget::already_present)
    .optional("checksum_sha256", &NativeDirectBlobTarget::checksum_sha256)
    .optional("url", &NativeDirectBlobTarget::url) COV_JSON_END

COV_JSON_RECORD(NativeDirectUploadLeaseResponse)
    .positional()
    .exact_length()
    .required("lease_id", &NativeDirectUploadLeaseResponse::lease_id)
    .required("expires_at_ms", &NativeDirectUploadLeaseResponse::expires_at_ms)
    .required("transport", &NativeDirectUploadLeaseResponse::transport)
    .required("checksum_algorithm", &NativeDirectUploadLeaseResponse::checksum_algorithm)
    .required("max_blob_bytes", &NativeDirectUploadLeaseResponse::max_blob_bytes)
    .required("max_targets_per_request", &NativeDirectUploadLeaseResponse::max_targets_per_request)
    .required("max_parts_per_file", &NativeDirectUploadLeaseResponse::max_parts_per_file)
    .optional("targets", &NativeDirectUploadLeaseResponse::targets) COV_JSON_END

COV_JSON_RECORD(NativeDirectBlobTargetsResponse)
    .positional()
    .exact_length()
    .required("targets", &NativeDirectBlobTargetsResponse::targets) COV_JSON_END

COV_JSON_RECORD(NativeDirectPublishResponse)
    .positional()
    .exact_length()
    .required("version_id", &NativeDirectPublishResponse::version_id)
    .optional("previous_version_id", &NativeDirectPublishResponse::previous_version_id) COV_JSON_END

COV_JSON_RECORD(BlobsBody).required("blobs", &BlobsBody::blobs) COV_JSON_END

COV_JSON_RECORD(MutationsBody)
    .required("operation_id", &MutationsBody::operation_id)
    .required("message", &MutationsBody::message)
    .required("mutations", &MutationsBody::mutations) COV_JSON_END

COV_JSON_RECORD(PublishBody)
    .required("operation_id", &PublishBody::operation_id)
    .required("message", &PublishBody::message)
    .optional("expected_version_id", &PublishBody::expected_version_id)
    .required("lease_id", &PublishBody::lease_id)
    .required("uploads", &PublishBody::uploads)
    .required("mutations", &PublishBody::mutations)
    .required("retain_as_snapshot", &PublishBody::retain_as_snapshot) COV_JSON_END

}  // namespace cov::sdk::storage
