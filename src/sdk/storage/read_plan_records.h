// Wire records of a native file's read plan: one page, one stored part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace cov::sdk::storage {

struct NativeReadPart {
  // Every fixture in read_plan_test.cc leaves this at 0, and the expected part positions there
  // come from summing the logical lengths.
  std::uint64_t offset = 0;
  std::uint64_t stored_len = 0;
  std::uint64_t logical_len = 0;
  std::string compression;
  std::string content_id;
  std::string hash_algorithm;
  std::optional<std::string> url;
  std::optional<std::string> stored_checksum_sha256;
};
COV_JSON_DECLARE_RECORD(NativeReadPart);

struct NativeReadPlanPage {
  std::vector<NativeReadPart> parts;
  // Length of the whole file, repeated on each page; it may not change between pages of one plan.
  std::uint64_t logical_len = 0;
  std::optional<std::string> content_id;
  std::optional<std::string> hash_algorithm;
  std::optional<std::string> inline_base64;
  // Cursor of the following page, absent on the last one; after parts of 10 and 5 bytes it has to
  // be 15.
  std::optional<std::uint64_t> next_offset;
};
COV_JSON_DECLARE_RECORD(NativeReadPlanPage);

}  // namespace cov::sdk::storage
