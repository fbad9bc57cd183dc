// Read plans of native files: the pages fetched one after another and
// validated as they arrive, and the parts a byte range needs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/runtime.h"
#include "sdk/client/request.h"
#include "sdk/client/sdk_error.h"
#include "sdk/storage/read_plan_records.h"

namespace cov::sdk::storage {

inline constexpr std::uint64_t kReadPlanPageLimit = 4096;
inline constexpr std::size_t kReadPlanMaxParts = 1'000'000;

struct ReadPlanIdentity {
  std::optional<std::string> content_id;
  std::uint64_t logical_len = 0;
  std::optional<std::string> hash_algorithm;
  bool operator==(const ReadPlanIdentity&) const = default;
};

struct ReadPlan {
  ReadPlanIdentity identity;
  std::optional<std::string> inline_content;  // decoded and verified
  std::vector<NativeReadPart> parts;
  std::string trace_id;  // of the first page request
};

// The identity once select_read_parts has checked that all of it is there.
struct CompleteIdentity {
  std::string content_id;
  std::string hash_algorithm;
  std::uint64_t logical_len = 0;
};

struct SelectedPart {
  std::uint64_t logical_start = 0;
  NativeReadPart part;
};

struct InlineBytes {
  CompleteIdentity identity;
  std::string bytes;
};
struct PartRange {
  CompleteIdentity identity;
  std::uint64_t start = 0, end = 0;
  std::vector<SelectedPart> parts;
};
struct NeedsProxy {
  CompleteIdentity identity;
};
using ReadSelection = std::variant<InlineBytes, PartRange, NeedsProxy>;

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // at least 1
};

// Takes pages in order and applies every rule that spans pages.
class ReadPlanBuilder {
 public:
  // The query of the next page request.
  std::string next_query(const std::optional<std::string>& snapshot) const;
  // Checks and keeps one page; the plan is complete when this returns true.
  Result<bool> add_page(NativeReadPlanPage page, std::string trace_id);
  ReadPlan take() { return std::move(plan_); }

 private:
  std::uint64_t cursor_ = 0;
  bool first_ = true;
  ReadPlan plan_;
};

// One page request: the query ("[snapshot=..&]after_offset=..&limit=4096")
// in, the decoded page and its request's trace id out.
using ReadPlanPageFetch =
    std::function<rt::Task<Result<Traced<NativeReadPlanPage>>>(std::string query)>;

// All pages of one plan, strictly one after another; any failure drops them.
rt::Task<Result<ReadPlan>> collect_read_plan(ReadPlanPageFetch fetch,
                                             std::optional<std::string> snapshot);

Result<ReadSelection> select_read_parts(const ReadPlan& plan, std::optional<ByteRange> range);

}  // namespace cov::sdk::storage
