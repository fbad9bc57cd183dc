/*
 * Turns pages of a read plan into one checked plan and then picks the parts that a byte range
 * needs. collect_read_plan asks the builder for a query, fetches that page and hands it back until
 * the builder reports the last one. The cursor ties the pages together: it is the logical offset
 * at which the next page must begin. That the parts cover the whole file is checked only at
 * selection, once the list is complete.
 */
#include "sdk/storage/read_plan.h"

#include <fmt/format.h>

#include <limits>

#include "base/base64.h"
#include "http/url.h"
#include "sdk/storage/verify.h"

namespace cov::sdk::storage {

namespace {
// Sums are checked against the room left, as in `x > kMax - sum`, before adding, because unsigned
// addition would wrap silently.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}

std::string ReadPlanBuilder::next_query(const std::optional<std::string>& snapshot) const {
  std::vector<std::pair<std::string, std::string>> q;
  if (snapshot) q.emplace_back("snapshot", *snapshot);
  q.emplace_back("after_offset", std::to_string(cursor_));
  q.emplace_back("limit", std::to_string(kReadPlanPageLimit));
  return http::form_urlencode(q);
}

// A failed page may leave its parts in the plan already, so the builder must be dropped after an
// error, as collect_read_plan does.
Result<bool> ReadPlanBuilder::add_page(NativeReadPlanPage page, std::string trace_id) {
  ReadPlanIdentity id{std::move(page.content_id), page.logical_len, std::move(page.hash_algorithm)};
  if (first_) {
    plan_.identity = std::move(id);
    plan_.trace_id = std::move(trace_id);
  } else if (id != plan_.identity) {
    return cov::unexpected(
        read_response_error("read-plan identity changed between immutable pages"));
  }
  if (page.inline_base64) {
    // Inline content has to be the whole plan: first page, no parts, no next page.
    if (!first_ || cursor_ != 0 || page.next_offset || !page.parts.empty() ||
        plan_.inline_content) {
      return cov::unexpected(
          read_response_error("inline read-plan mixed inline bytes with parts or pagination"));
    }
    auto bytes = base64_decode(*page.inline_base64);
    if (!bytes) {
      return cov::unexpected(
          read_response_error(fmt::format("invalid inline filesystem content: {}", bytes.error())));
    }
    const auto& ident = plan_.identity;
    // Checked before it is kept, so later readers of inline_content can rely on its length and
    // hash.
    if (auto ok =
            verify_leaf_content(*bytes, ident.logical_len, ident.content_id, ident.hash_algorithm);
        !ok) {
      return cov::unexpected(std::move(ok.error()));
    }
    plan_.inline_content = std::move(*bytes);
  }
  first_ = false;
  std::uint64_t sum = 0;
  for (const auto& p : page.parts) {
    // A sum of kMax - 5 leaves room for a part of 5 bytes but not for one of 6.
    if (p.logical_len == 0 || p.stored_len == 0 || p.logical_len > kMax - sum) {
      return cov::unexpected(
          read_response_error("read-plan contains an empty or overflowing part"));
    }
    sum += p.logical_len;
  }
  if (sum > kMax - cursor_) {
    return cov::unexpected(read_response_error("read-plan logical offset overflowed"));
  }
  const std::uint64_t end = cursor_ + sum;
  // The subtraction cannot wrap, since this check has kept the list within the limit on earlier
  // pages.
  if (page.parts.size() > kReadPlanMaxParts - plan_.parts.size()) {
    return cov::unexpected(read_response_error(
        fmt::format("read-plan exceeds the {} part SDK safety limit", kReadPlanMaxParts)));
  }
  if (plan_.parts.empty()) {
    plan_.parts = std::move(page.parts);
  } else {
    plan_.parts.insert(plan_.parts.end(), std::make_move_iterator(page.parts.begin()),
                       std::make_move_iterator(page.parts.end()));
  }
  if (!page.next_offset) return true;
  // The next page must start where these parts end. The second test catches a page without parts
  // that names its own offset again, which would otherwise be requested forever.
  if (*page.next_offset != end || *page.next_offset <= cursor_) {
    return cov::unexpected(
        read_response_error("read-plan pagination cursor did not match its described bytes"));
  }
  cursor_ = *page.next_offset;
  return false;
}

// The parameters are taken by value so that they live in the coroutine's frame across each
// suspension.
rt::Task<Result<ReadPlan>> collect_read_plan(ReadPlanPageFetch fetch,
                                             std::optional<std::string> snapshot) {
  ReadPlanBuilder builder;
  for (;;) {
    auto page = co_await fetch(builder.next_query(snapshot));
    if (!page) co_return cov::unexpected(std::move(page.error()));
    auto done = builder.add_page(std::move(page->value), std::move(page->trace_id));
    if (!done) co_return cov::unexpected(std::move(done.error()));
    if (*done) co_return builder.take();
  }
}

Result<ReadSelection> select_read_parts(const ReadPlan& plan, std::optional<ByteRange> range) {
  const auto& id = plan.identity;
  if (!id.content_id) return cov::unexpected(read_response_error("content ID is missing"));
  if (!id.hash_algorithm) return cov::unexpected(read_response_error("hash algorithm is missing"));
  CompleteIdentity ident{*id.content_id, *id.hash_algorithm, id.logical_len};
  std::uint64_t start = 0, end = id.logical_len;
  if (range) {
    // Also taken for any range on an empty file, since 0 >= 0.
    if (range->offset >= id.logical_len) return NeedsProxy{std::move(ident)};
    start = range->offset;
    // An end past 64 bits becomes kMax, and the next line cuts it to the file's length.
    const std::uint64_t want =
        range->length > kMax - range->offset ? kMax : range->offset + range->length;
    end = std::min(id.logical_len, want);
  }
  if (plan.inline_content) {
    return InlineBytes{std::move(ident),
                       plan.inline_content->substr(static_cast<std::size_t>(start),
                                                   static_cast<std::size_t>(end - start))};
  }
  std::vector<SelectedPart> selected;
  std::uint64_t at = 0;
  bool overflow = false;
  // Walks all parts, even those past the range, so that a gap in the plan is found for a small
  // range too.
  for (const auto& p : plan.parts) {
    if (p.logical_len > kMax - at) {
      overflow = true;
      break;
    }
    // With parts of 10 bytes and the range 5 to 10, the part at 0 is taken (5 < 10 and 0 < 10) and
    // the one at 10 is not (10 < 10 fails). An empty file selects nothing.
    if (start < at + p.logical_len && at < end) selected.push_back({at, p});
    at += p.logical_len;
  }
  if (overflow || at != id.logical_len) {
    return cov::unexpected(read_response_error("read-plan parts do not cover the complete file"));
  }
  for (const auto& s : selected) {
    // One selected part without a URL sends the whole read to the proxy; parts outside the range
    // may lack one.
    if (!s.part.url) return NeedsProxy{std::move(ident)};
  }
  return PartRange{std::move(ident), start, end, std::move(selected)};
}

}  // namespace cov::sdk::storage
