#include "sdk/storage/read_plan_records.h"

namespace cov::sdk::storage {

// The wire tables of read_plan_records.h.
COV_JSON_RECORD(NativeReadPart)
    .positional()
    .exact_length()
    .required("offset", &NativeReadPart::offset)
    .required("stored_len", &NativeReadPart::stored_len)
    .required("logical_len", &NativeReadPart::logical_len)
    .required("compression", &NativeReadPart::compression)
    .required("content_id", &NativeReadPart::content_id)
    .required("hash_algorithm", &NativeReadPart::hash_algorithm)
    .optional("url", &NativeReadPart::url)
    .optional("stored_checksum_sha256", &NativeReadPart::stored_checksum_sha256) COV_JSON_END

COV_JSON_RECORD(NativeReadPlanPage)
    .positional()
    .exact_length()
    .required("parts", &NativeReadPlanPage::parts)
    .required("logical_len", &NativeReadPlanPage::logical_len)
    .optional("content_id", &NativeReadPlanPage::content_id)
    .optional("hash_algorithm", &NativeReadPlanPage::hash_algorithm)
    .optional("inline_base64", &NativeReadPlanPage::inline_base64)
    .optional("next_offset", &NativeReadPlanPage::next_offset) COV_JSON_END

}  // namespace cov::sdk::storage
