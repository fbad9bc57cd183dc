// Wire records of a native file's read plan: one page, one stored part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace cov::sdk::storage {

struct NativeReadPart {
  std::uint64_t offset = 0;
  std::uint64_t stored_len = 0;
  std::uint64_t logical_len = 0;
  std::string compression;
  std::string content_id;
  std::string hash_algorithm;
  std::optional<std::string> url;
  std::optional<std::string> stored_checksum_sha256;
};
COV_JSON_RECORD(NativeReadPart)
    .positional()
    .required("offset", &NativeReadPart::offset)
    .required("stored_len", &NativeReadPart::stored_len)
    .required("logical_len", &NativeReadPart::logical_len)
    .required("compression", &NativeReadPart::compression)
    .required("content_id", &NativeReadPart::content_id)
    .required("hash_algorithm", &NativeReadPart::hash_algorithm)
    .optional("url", &NativeReadPart::url)
    .optional("stored_checksum_sha256", &NativeReadPart::stored_checksum_sha256) COV_JSON_END

struct NativeReadPlanPage {
  std::vector<NativeReadPart> parts;
  std::uint64_t logical_len = 0;
  std::optional<std::string> content_id;
  std::optional<std::string> hash_algorithm;
  std::optional<std::string> inline_base64;
  std::optional<std::uint64_t> next_offset;
};
COV_JSON_RECORD(NativeReadPlanPage)
    .positional()
    .required("parts", &NativeReadPlanPage::parts)
    .required("logical_len", &NativeReadPlanPage::logical_len)
    .optional("content_id", &NativeReadPlanPage::content_id)
    .optional("hash_algorithm", &NativeReadPlanPage::hash_algorithm)
    .optional("inline_base64", &NativeReadPlanPage::inline_base64)
    .optional("next_offset", &NativeReadPlanPage::next_offset) COV_JSON_END

}  // namespace cov::sdk::storage
