#include "sdk/storage/read_parts.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/digest/digest.h"
#include "sdk/storage/read_window.h"
#include "sdk/storage/verify.h"
#include "sdk/storage/zstd_part.h"

namespace cov::sdk::storage {

namespace {

bool retryable_status(std::uint16_t s) { return s == 429 || (s >= 500 && s <= 599); }

}  // namespace

Result<std::string> decode_read_part(std::string stored, const NativeReadPart& part) {
  if (part.stored_checksum_sha256 && digest::sha256_hex(stored) != *part.stored_checksum_sha256) {
    return cov::unexpected(read_response_error("stored filesystem content checksum mismatch"));
  }
  std::string bytes;
  if (part.compression == "raw") {
    bytes = std::move(stored);
  } else if (part.compression == "zstd") {
    auto out = decompress_filesystem_part(std::move(stored), part.logical_len);
    if (!out) return cov::unexpected(std::move(out.error()));
    bytes = std::move(*out);
  } else {
    return cov::unexpected(read_response_error(
        fmt::format("unsupported filesystem compression {}", part.compression)));
  }
  if (auto ok = verify_leaf_content(bytes, part.logical_len, part.content_id, part.hash_algorithm);
      !ok) {
    return cov::unexpected(std::move(ok.error()));
  }
  return bytes;
}

rt::Task<Result<std::optional<std::string>>> fetch_read_part(const PartGet& get,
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
  std::optional<PartAnswer> answer;
  for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
    if (attempt > 0) co_await rt::sleep_for(kPartFirstWait * (1 << (attempt - 1)));
    answer = co_await get(*part.url, range);
    const bool last = attempt + 1 == kPartAttempts;
    if (!answer) {
      if (last) co_return Out(std::nullopt);
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299) break;
    if (retryable_status(answer->status) && !last) {
      answer.reset();
      continue;
    }
    co_return Out(std::nullopt);
  }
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
  // Hashing and decompression are blocking work. The job owns its bytes (a
  // cancelled read does not wait for it) and is named before it is awaited:
  // g++ 12 mishandles temporaries with destructors in a co_await expression.
  auto stored_bytes = std::make_shared<std::string>(std::move(*stored));
  auto job = [stored_bytes, part] { return decode_read_part(std::move(*stored_bytes), part); };
  std::optional<Result<std::string>> decoded;
  std::string worker_failure;
  try {
    decoded.emplace(co_await rt::Runtime::get().blocking(std::move(job)));
  } catch (const std::exception& e) {
    worker_failure = e.what();
  }
  if (!decoded) {
    co_return cov::unexpected(read_response_error(
        fmt::format("filesystem decompression worker failed: {}", worker_failure)));
  }
  Result<std::string>& bytes = *decoded;
  if (!bytes) co_return cov::unexpected(std::move(bytes.error()));
  co_return Out(std::move(*bytes));
}

rt::Task<Result<std::optional<FileBytes>>> materialize_read_parts(PartGet get, std::uint64_t start,
                                                                  std::uint64_t end,
                                                                  std::vector<SelectedPart> parts,
                                                                  CompleteIdentity identity) {
  using Out = Result<std::optional<FileBytes>>;
  using Part = Result<std::optional<std::string>>;
  auto out = std::make_shared<FileBytes>();
  try {
    // Past any process's address space (2^47 bytes): refused before the
    // allocator is asked, as some abort on such a size instead of failing.
    if (end - start > (std::uint64_t{1} << 47)) throw std::length_error("read size");
    out->reserve(static_cast<std::size_t>(end - start));
  } catch (const std::exception&) {
    co_return cov::unexpected(read_response_error("filesystem read is too large to materialize"));
  }
  auto shared_parts = std::make_shared<std::vector<SelectedPart>>(std::move(parts));
  auto shared_get = std::make_shared<PartGet>(std::move(get));
  OrderedWindow<Part> window(shared_parts->size(), kPartFetchesInFlight,
                             [shared_parts, shared_get](std::size_t i) -> rt::Task<Part> {
                               co_return co_await fetch_read_part(*shared_get,
                                                                  (*shared_parts)[i].part);
                             });
  for (std::size_t i = 0; i < shared_parts->size(); ++i) {
    auto r = co_await window.next();
    if (!*r) co_return cov::unexpected(std::move(r->error()));
    if (!**r) co_return Out(std::nullopt);
    const std::string& bytes = ***r;
    const std::uint64_t s = (*shared_parts)[i].logical_start;
    const std::uint64_t from = start > s ? start - s : 0;
    const std::uint64_t to = std::min<std::uint64_t>(s + bytes.size(), end) - s;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    out->insert(out->end(), p + from, p + to);
  }
  if (start == 0 && end == identity.logical_len) {
    auto verify = [out, identity] {
      return verify_content(
          std::string_view(reinterpret_cast<const char*>(out->data()), out->size()),
          identity.logical_len, identity.content_id, identity.hash_algorithm);
    };
    auto ok = co_await rt::Runtime::get().blocking(std::move(verify));
    if (!ok) co_return cov::unexpected(std::move(ok.error()));
  }
  co_return Out(std::move(*out));
}

}  // namespace cov::sdk::storage
