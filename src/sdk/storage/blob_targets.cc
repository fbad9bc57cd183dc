/*
 * Splits blob references into batches for target requests and checks the upload targets that come
 * back. A blob id is treated as the hex form of the content's SHA-256, which lets the checksum of
 * a target be compared with the id itself. The check stops at the first fault and returns it as a
 * client error; missing targets are reported last, together.
 */
#include "sdk/storage/blob_targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/base64.h"
#include "sdk/storage/verify.h"

namespace cov::sdk::storage {

void drop_targeted_blobs(std::vector<NativeBlobRef>& blobs, const std::set<std::string>& ids) {
  std::erase_if(blobs, [&](const NativeBlobRef& b) { return ids.contains(b.blob_id); });
}

std::vector<std::vector<NativeBlobRef>> target_batches(const std::vector<NativeBlobRef>& remaining,
                                                       std::uint64_t size) {
  std::vector<std::vector<NativeBlobRef>> out;
  // A size of zero would give batches of no entries and never advance, so it yields no batches at
  // all.
  if (size == 0) return out;
  for (std::size_t at = 0; at < remaining.size();) {
    // The last batch takes what is left: 5 entries with size 2 give batches of 2, 2 and 1.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining.size() - at));
    out.emplace_back(remaining.begin() + at, remaining.begin() + at + n);
    at += n;
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<void> check_blob_targets(const std::vector<NativeBlobRef>& requested,
                                const std::vector<NativeDirectBlobTarget>& targets) {
  auto fail = [](std::string text) {
    return cov::unexpected(SdkError::client_error(std::move(text)));
  };
  std::map<std::string_view, std::uint64_t> wanted;
  // The map views the ids inside requested without copying them. If an id is listed twice, the
  // first length is the one kept.
  for (const auto& r : requested) wanted.emplace(r.blob_id, r.logical_len);
  std::set<std::string_view> seen;
  for (const auto& t : targets) {
    auto it = wanted.find(t.blob_id);
    if (it == wanted.end()) {
      return fail(fmt::format("server returned an unrequested native blob target {}", t.blob_id));
    }
    if (!seen.insert(t.blob_id).second) {
      return fail(fmt::format("server returned native blob target {} more than once", t.blob_id));
    }
    if (t.logical_len != it->second) {
      return fail(fmt::format("server returned native blob target {} with length {}, expected {}",
                              t.blob_id, t.logical_len, it->second));
    }
    // A blob the server already holds needs no checksum or URL, but it has been entered in seen
    // and so does not count as omitted.
    if (t.already_present) continue;
    if (!t.checksum_sha256) return fail("direct upload target omitted SHA-256 header");
    std::string digest;
    if (t.blob_id.size() % 2 != 0) {
      return fail(fmt::format(
          "server returned invalid native blob identity {}: Odd number of digits", t.blob_id));
    }
    for (std::size_t i = 0; i < t.blob_id.size(); i += 2) {
      int hi = hex_value(t.blob_id[i]), lo = hex_value(t.blob_id[i + 1]);
      if (hi < 0 || lo < 0) {
        // Reports the first bad digit of the pair: for "0g" the high digit is fine, so the
        // position is 1.
        std::size_t at = hi < 0 ? i : i + 1;
        return fail(
            fmt::format("server returned invalid native blob identity {}: Invalid character '{}' "
                        "at position {}",
                        t.blob_id, t.blob_id[at], at));
      }
      digest.push_back(static_cast<char>(hi * 16 + lo));
    }
    // The header carries the digest in base64 and the id carries it in hex, so the decoded bytes
    // are encoded again for the comparison.
    if (*t.checksum_sha256 != base64_encode(digest)) {
      return fail(fmt::format(
          "server returned a checksum that does not match native blob target {}", t.blob_id));
    }
    if (!t.url) return fail("direct upload target omitted URL");
    if (auto ok = check_signed_blob_url(*t.url); !ok) return cov::unexpected(std::move(ok.error()));
  }
  // Every id in seen was found in wanted, so a smaller count means that some are missing. The map
  // is sorted, which lists them in id order.
  if (seen.size() < wanted.size()) {
    std::string missing;
    for (const auto& [id, len] : wanted) {
      if (seen.contains(id)) continue;
      if (!missing.empty()) missing += ", ";
      missing += id;
    }
    return fail(fmt::format("server omitted native blob target(s): {}", missing));
  }
  return {};
}

}  // namespace cov::sdk::storage
