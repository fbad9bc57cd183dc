#include "sdk/storage/read_parts.h"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "base/digest/digest.h"
#include "runtime/window.h"
#include "sdk/client/method_policy.h"
#include "sdk/storage/verify.h"
#include "sdk/storage/zstd_part.h"

namespace cov::sdk::storage {

namespace {

// A part's attempt that got no 2xx answer: its status, 0 when the send failed.
struct PartRefusal {
  std::uint16_t status = 0;
};

// Failed sends, 429 and 500-599 are tried again.
bool part_retryable(const PartRefusal& r) {
  return r.status == 0 || r.status == 429 || (r.status >= 500 && r.status <= 599);
}

// One GET of the part; any answer outside 200-299 is dropped at once.
rt::Task<cov::expected<PartAnswer, PartRefusal>> part_attempt(const PartGet& get,
                                                              const std::string& url,
                                                              const std::string& range) {
  auto answer = co_await get(url, range);
  if (!answer) co_return cov::unexpected(PartRefusal{});
  if (answer->status < 200 || answer->status > 299) {
    co_return cov::unexpected(PartRefusal{answer->status});
  }
  co_return std::move(*answer);
}

Result<void> stored_checksum_matches(std::string_view stored, const NativeReadPart& part) {
  if (part.stored_checksum_sha256 && digest::sha256_hex(stored) != *part.stored_checksum_sha256) {
    return cov::unexpected(read_response_error("stored filesystem content checksum mismatch"));
  }
  return {};
}

SdkError unsupported_compression(const NativeReadPart& part) {
  return read_response_error(
      fmt::format("unsupported filesystem compression {}", part.compression));
}

Result<void> leaf_matches(std::string_view bytes, const NativeReadPart& part) {
  return verify_leaf_content(bytes, part.logical_len, part.content_id, part.hash_algorithm);
}

}  // namespace

Result<std::string> decode_read_part(std::string stored, const NativeReadPart& part) {
  if (auto ok = stored_checksum_matches(stored, part); !ok) return cov::unexpected(ok.error());
  std::string bytes;
  if (part.compression == "raw") {
    bytes = std::move(stored);
  } else if (part.compression == "zstd") {
    auto out = decompress_filesystem_part(std::move(stored), part.logical_len);
    if (!out) return cov::unexpected(std::move(out.error()));
    bytes = std::move(*out);
  } else {
    return cov::unexpected(unsupported_compression(part));
  }
  if (auto ok = leaf_matches(bytes, part); !ok) return cov::unexpected(std::move(ok.error()));
  return bytes;
}

Result<void> land_read_part(std::string stored, const NativeReadPart& part, unsigned char* into) {
  if (auto ok = stored_checksum_matches(stored, part); !ok) return ok;
  const std::string_view placed(reinterpret_cast<const char*>(into),
                                static_cast<std::size_t>(part.logical_len));
  if (part.compression == "raw") {
    // Checked where it is, then copied into place.
    if (auto ok = leaf_matches(stored, part); !ok) return ok;
    std::memcpy(into, stored.data(), stored.size());
    return {};
  }
  if (part.compression == "zstd") {
    if (auto ok = decompress_filesystem_part_into(stored, into, part.logical_len); !ok) return ok;
    return leaf_matches(placed, part);
  }
  return cov::unexpected(unsupported_compression(part));
}

namespace {

// The part's stored bytes after its attempts; nullopt when the direct fetch
// is unusable.
rt::Task<Result<std::optional<std::string>>> fetch_stored_part(const PartGet& get,
                                                               const NativeReadPart& part) {
  using Out = Result<std::optional<std::string>>;
  if (!part.url) co_return Out(std::nullopt);
  if (auto ok = check_signed_blob_url(*part.url); !ok) co_return cov::unexpected(ok.error());
  // The stored bytes end at offset + stored_len, which must itself be a
  // 64-bit number.
  if (part.stored_len > std::numeric_limits<std::uint64_t>::max() - part.offset) {
    co_return cov::unexpected(read_response_error("read-plan returned an invalid byte range"));
  }
  const std::string range =
      fmt::format("bytes={}-{}", part.offset, part.offset + (part.stored_len - 1));
  auto answer = co_await sdk::retry_with([&] { return part_attempt(get, *part.url, range); },
                                         part_retryable, PartSchedule{});
  if (!answer) co_return Out(std::nullopt);
  if (answer->status == 200) {
    // The store ignored the range and sent the whole object.
    if (part.offset != 0 || (answer->declared_len && *answer->declared_len != part.stored_len)) {
      co_return Out(std::nullopt);
    }
  } else if (answer->status != 206) {
    co_return Out(std::nullopt);
  }
  auto stored = co_await answer->read_exact(part.stored_len);
  if (!stored) co_return Out(std::nullopt);
  co_return Out(std::move(*stored));
}

// Runs a part's blocking work (hashing, decompression). The job owns what it
// uses, so a cancelled read does not wait for it.
template <class Job>
rt::Task<Result<std::invoke_result_t<Job>>> run_part_job(Job job) {
  using R = std::invoke_result_t<Job>;
  std::optional<R> done;
  std::string worker_failure;
  try {
    done.emplace(co_await rt::Runtime::get().blocking(std::move(job)));
  } catch (const std::exception& e) {
    worker_failure = e.what();
  }
  if (!done) {
    co_return cov::unexpected(read_response_error(
        fmt::format("filesystem decompression worker failed: {}", worker_failure)));
  }
  co_return std::move(*done);
}

// The bytes [start, end) of a file as its parts land, and the whole-file
// check when that is all of it. Shared with the part jobs: a read that ends
// early leaves the jobs still running their memory.
struct Landing {
  FileBytes out;
  std::uint64_t start = 0, end = 0;
  std::optional<LandingCheck> check;
};

}  // namespace

rt::Task<Result<std::optional<std::string>>> fetch_read_part(const PartGet& get,
                                                             const NativeReadPart& part) {
  using Out = Result<std::optional<std::string>>;
  auto stored = co_await fetch_stored_part(get, part);
  if (!stored) co_return cov::unexpected(std::move(stored.error()));
  if (!*stored) co_return Out(std::nullopt);
  // Named before it is awaited (g++ 12: see rt::Task).
  auto stored_bytes = std::make_shared<std::string>(std::move(**stored));
  auto job = [stored_bytes, part] { return decode_read_part(std::move(*stored_bytes), part); };
  auto decode = run_part_job(std::move(job));
  auto decoded = co_await std::move(decode);
  if (!decoded) co_return cov::unexpected(std::move(decoded.error()));
  Result<std::string>& bytes = *decoded;
  if (!bytes) co_return cov::unexpected(std::move(bytes.error()));
  co_return Out(std::move(*bytes));
}

namespace {

// Fetches one selected part and lands its bytes of [start, end) in place:
// a part inside the range is decompressed straight into it; an edge part of
// a range is decoded on its own and its share copied.
rt::Task<Result<bool>> land_selected_part(const PartGet& get, SelectedPart selected,
                                          std::shared_ptr<Landing> landing) {
  auto stored = co_await fetch_stored_part(get, selected.part);
  if (!stored) co_return cov::unexpected(std::move(stored.error()));
  if (!*stored) co_return false;
  auto stored_bytes = std::make_shared<std::string>(std::move(**stored));
  auto job = [stored_bytes, selected = std::move(selected), landing]() -> Result<void> {
    const std::uint64_t s = selected.logical_start, n = selected.part.logical_len;
    Landing& l = *landing;
    if (s >= l.start && s + n <= l.end) {
      auto ok =
          land_read_part(std::move(*stored_bytes), selected.part, l.out.data() + (s - l.start));
      if (ok && l.check) l.check->landed(s, n);
      return ok;
    }
    auto bytes = decode_read_part(std::move(*stored_bytes), selected.part);
    if (!bytes) return cov::unexpected(std::move(bytes.error()));
    const std::uint64_t from = std::max(l.start, s), to = std::min(l.end, s + bytes->size());
    if (from < to)
      std::memcpy(l.out.data() + (from - l.start), bytes->data() + (from - s), to - from);
    return {};
  };
  auto land = run_part_job(std::move(job));
  auto landed = co_await std::move(land);
  if (!landed) co_return cov::unexpected(std::move(landed.error()));
  if (!*landed) co_return cov::unexpected(std::move(landed->error()));
  co_return true;
}

}  // namespace

rt::Task<Result<std::optional<FileBytes>>> materialize_read_parts(PartGet get, std::uint64_t start,
                                                                  std::uint64_t end,
                                                                  std::vector<SelectedPart> parts,
                                                                  CompleteIdentity identity) {
  using Out = Result<std::optional<FileBytes>>;
  auto landing = std::make_shared<Landing>();
  // Past any process's address space (2^47 bytes): refused before the
  // allocator is asked, as some abort on such a size instead of failing.
  std::optional<FileBytes> out;
  if (end - start <= (std::uint64_t{1} << 47)) {
    out = FileBytes::allocate(static_cast<std::size_t>(end - start));
  }
  if (!out) {
    co_return cov::unexpected(read_response_error("filesystem read is too large to materialize"));
  }
  landing->out = std::move(*out);
  landing->start = start;
  landing->end = end;
  const bool whole = start == 0 && end == identity.logical_len;
  if (whole) {
    landing->check.emplace(landing->out.data(), identity.logical_len, identity.content_id,
                           identity.hash_algorithm);
  }
  auto shared_parts = std::make_shared<std::vector<SelectedPart>>(std::move(parts));
  auto shared_get = std::make_shared<PartGet>(std::move(get));
  rt::OrderedWindow<Result<bool>> window(
      shared_parts->size(), kPartFetchesInFlight,
      [shared_parts, shared_get, landing](std::size_t i) -> rt::Task<Result<bool>> {
        // Made before it is awaited (g++ 12: see rt::Task).
        auto land = land_selected_part(*shared_get, (*shared_parts)[i], landing);
        co_return co_await std::move(land);
      });
  // Results in plan order: the first part that is unusable or breaks a rule
  // decides, whatever later parts did.
  for (std::size_t i = 0; i < shared_parts->size(); ++i) {
    auto r = co_await window.next();
    if (!*r) co_return cov::unexpected(std::move(r->error()));
    if (!**r) co_return Out(std::nullopt);
  }
  if (whole) {
    // Every part has landed: only the tree's last levels, or SHA-256's
    // remainder, are left.
    auto verify = [landing] { return landing->check->finish(); };
    auto ok = co_await rt::Runtime::get().blocking(std::move(verify));
    if (!ok) co_return cov::unexpected(std::move(ok.error()));
  }
  co_return Out(std::move(landing->out));
}

}  // namespace cov::sdk::storage
