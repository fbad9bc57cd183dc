// FastCDC as published in 2020 (normalization level 1, the published gear
// and mask tables, two bytes a step): the content-defined chunker of pushes.
// Cut points depend only on the bytes, so a stream read in any pieces is cut
// exactly as the whole content would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

namespace cov::sdk::ingest {

struct CdcSizes {
  std::uint32_t min = 0, avg = 0, max = 0;
};

// The sizes, or what is wrong with them: min in [64, 1 MiB], avg in
// [256, 4 MiB], max in [1 KiB, 16 MiB], all inclusive. Sizes come from the
// server as 64-bit numbers; one beyond 32 bits is out of range, never cut.
std::optional<CdcSizes> cdc_sizes(std::uint64_t min, std::uint64_t avg, std::uint64_t max,
                                  std::string* why);

class FastCdc {
 public:
  explicit FastCdc(CdcSizes sizes);

  // Length of the chunk at the front of `data`, which holds every byte left
  // or at least max of them.
  std::size_t cut(const std::uint8_t* data, std::size_t size) const;
  // A cut that is final even if more bytes follow `data`: the length, or
  // nullopt when only more bytes can tell.
  std::optional<std::size_t> cut_if_final(const std::uint8_t* data, std::size_t size) const;

  const CdcSizes& sizes() const { return s_; }

 private:
  std::size_t scan(const std::uint8_t* data, std::size_t size, bool* found) const;
  CdcSizes s_;
  std::uint64_t mask_s_, mask_l_, mask_s_ls_, mask_l_ls_;
};

// Every chunk length of a buffer cut whole (the reference for streams).
std::vector<std::size_t> cut_all(const FastCdc& cdc, std::span<const std::uint8_t> data);

// A byte stream to cut; read() is like POSIX read: bytes read, 0 at the end,
// -1 with errno on failure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual long read(std::uint8_t* dst, std::size_t n) = 0;
};

// Cuts a stream through one buffer of max bytes, refilled only when the
// bytes in it cannot decide the next cut.
class CdcStream {
 public:
  explicit CdcStream(const FastCdc& cdc);
  // The next chunk, valid until the next call; empty at the end; the errno
  // of a failed read.
  cov::expected<std::span<const std::uint8_t>, int> next(ByteSource& src);

 private:
  const FastCdc& cdc_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace cov::sdk::ingest
