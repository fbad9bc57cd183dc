#include "sdk/storage/zstd_part.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "sdk/storage/verify.h"

namespace cov::sdk::storage {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

SdkError decompress_error(std::string_view what) {
  return read_response_error(fmt::format("failed to decompress filesystem content: {}", what));
}

}  // namespace

namespace {

// The stream decompressed into the windows room(produced) hands out, until
// expected_len + 1 bytes came out or the stream ended; errors by the rules
// of decompress_filesystem_part. room() returns {pointer, size > 0} with at
// most the bytes still allowed.
template <class Room>
Result<std::size_t> decode_stream(std::string_view stored, std::uint64_t expected_len, Room room) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();  // the worker fails; the caller reports it
  if (std::size_t rc = ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only); ZSTD_isError(rc)) {
    return cov::unexpected(read_response_error(
        fmt::format("invalid zstd filesystem content: {}", ZSTD_getErrorName(rc))));
  }
  if (expected_len == std::numeric_limits<std::uint64_t>::max()) {
    return cov::unexpected(read_response_error("decompressed length limit overflowed"));
  }
  const std::uint64_t limit = expected_len + 1;
  std::size_t produced = 0;
  try {
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    std::size_t last = 1;  // 0 once the stream ends on a frame's end
    while (produced < limit) {
      auto [at, size] = room(produced, limit);
      ZSTD_outBuffer o{at, size, 0};
      const std::size_t in_before = in.pos;
      const std::size_t rc = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(rc)) return cov::unexpected(decompress_error(ZSTD_getErrorName(rc)));
      // A call with nothing to do reports the next frame's header size.
      if (in.pos != in_before || o.pos > 0) last = rc;
      produced += o.pos;
      // All input used and nothing more came out: the stream is done.
      if (in.pos == in.size && o.pos < size) break;
    }
    if (produced < limit && last != 0) {
      return cov::unexpected(decompress_error("the stream ends inside a frame"));
    }
  } catch (const std::bad_alloc&) {
    return cov::unexpected(decompress_error("out of memory"));
  }
  if (produced != expected_len) {
    return cov::unexpected(read_response_error(fmt::format(
        "zstd filesystem content expands to {} bytes, expected {}", produced, expected_len)));
  }
  return produced;
}

}  // namespace

Result<std::string> decompress_filesystem_part(std::string stored, std::uint64_t expected_len) {
  std::string out;
  // Grown as the stream produces, from at most kZstdInitialOutput, so a
  // declared length far beyond the stream's never becomes an allocation.
  auto room = [&](std::size_t produced, std::uint64_t limit) -> std::pair<char*, std::size_t> {
    if (out.empty()) {
      out.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(expected_len, kZstdInitialOutput)));
    }
    if (produced == out.size()) {
      std::uint64_t grown = std::max<std::uint64_t>(out.size() * 2, 64 * 1024);
      out.resize(static_cast<std::size_t>(std::min(grown, limit)));
    }
    return {out.data() + produced,
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), limit) - produced)};
  };
  auto n = decode_stream(stored, expected_len, room);
  if (!n) return cov::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

Result<void> decompress_filesystem_part_into(std::string_view stored, unsigned char* into,
                                             std::uint64_t expected_len) {
  // The expected bytes go where they belong; one byte more, which only a
  // stream longer than declared produces, goes to a byte of its own.
  char past_end = 0;
  auto room = [&](std::size_t produced, std::uint64_t) -> std::pair<char*, std::size_t> {
    if (produced < expected_len) {
      return {reinterpret_cast<char*>(into) + produced,
              static_cast<std::size_t>(expected_len - produced)};
    }
    return {&past_end, 1};
  };
  auto n = decode_stream(stored, expected_len, room);
  if (!n) return cov::unexpected(std::move(n.error()));
  return {};
}

}  // namespace cov::sdk::storage
