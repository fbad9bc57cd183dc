/*
 * Cuts bytes into chunks where a rolling hash matches a mask, so boundaries follow content rather
 * than offsets. The FastCdc constructor turns avg into a strict and a loose mask, and scan applies
 * them and reports whether a match or merely a limit ended the chunk. cut accepts either ending,
 * while cut_if_final accepts only one that later bytes cannot change. CdcStream::next builds on
 * that: until its source ends it asks cut_if_final and refills its buffer on nullopt, and
 * afterwards it uses cut for what remains.
 */
#include "sdk/ingest/fastcdc.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace cov::sdk::ingest {
namespace {

constexpr std::uint64_t kGear[256] = {
#include "sdk/ingest/gear_table.inc"
};

struct ShiftedGear {
  std::uint64_t v[256];
  constexpr ShiftedGear() : v() {
    for (int i = 0; i < 256; ++i) v[i] = kGear[i] << 1;
  }
};
constexpr ShiftedGear kGearLs;

// Index: number of mask bits.
constexpr std::uint64_t kMasks[26] = {
    0,
    0,
    0,
    0,
    0,
    0x0000000001804110,
    0x0000000001803110,
    0x0000000018035100,
    0x0000001800035300,
    0x0000019000353000,
    0x0000590003530000,
    0x0000d90003530000,
    0x0000d90103530000,
    0x0000d90303530000,
    0x0000d90313530000,
    0x0000d90f03530000,
    0x0000d90303537000,
    0x0000d90703537000,
    0x0000d90707537000,
    0x0000d91707537000,
    0x0000d91747537000,
    0x0000d91767537000,
    0x0000d93767537000,
    0x0000d93777537000,
    0x0000d93777577000,
    0x0000db3777577000,
};

// Two bytes a step from step i up to step end: the cut's length when a
// masked hash is zero. i and hash carry over to the next run.
inline std::optional<std::size_t> scan_run(const std::uint8_t* d, std::size_t& i, std::size_t end,
                                           std::uint64_t& hash, std::uint64_t mask,
                                           std::uint64_t mask_ls) {
  std::uint64_t h = hash;
  for (; i < end; ++i) {
    const std::size_t a = 2 * i;
    // Advances the hash by two bytes at once. The one-byte step is h1 = 2h + gear[a]; this
    // computes 2 * h1 = 4h + 2 * gear[a], which is why it is tested against the mask shifted left
    // by one. Adding the gear value of the second byte then completes the ordinary second step.
    h = (h << 2) + kGearLs.v[d[a]];
    // The matching byte is not part of the chunk: a hit on byte a gives length a, so that byte
    // opens the next chunk.
    if ((h & mask_ls) == 0) return a;
    h += kGear[d[a + 1]];
    if ((h & mask) == 0) return a + 1;
  }
  hash = h;
  return std::nullopt;
}

bool in_range(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; }

}  // namespace

std::optional<CdcSizes> cdc_sizes(std::uint64_t min, std::uint64_t avg, std::uint64_t max,
                                  std::string* why) {
  auto fail = [&](const char* what, std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
    if (why) *why = fmt::format("{} chunk size {} is outside {}..={}", what, v, lo, hi);
    return std::nullopt;
  };
  // Each value is checked while still 64 bits wide, before the casts below. The order of the three
  // sizes is not checked, so avg may exceed max and scan has to cope with it.
  if (!in_range(min, 64, 1 << 20)) return fail("minimum", min, 64, 1 << 20);
  if (!in_range(avg, 256, 4 << 20)) return fail("average", avg, 256, 4 << 20);
  if (!in_range(max, 1024, 16 << 20)) return fail("maximum", max, 1024, 16 << 20);
  return CdcSizes{static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(avg),
                  static_cast<std::uint32_t>(max)};
}

FastCdc::FastCdc(CdcSizes sizes) : s_(sizes) {
  // An avg of 16384 gives 14 bits, so the mask before the center has 15 bits and the one after it
  // 13: matches are rarer early and likelier late, which pulls lengths towards avg. The accepted
  // range of avg gives 8 to 22 bits, so the indexes stay within 7 to 23.
  const int bits = static_cast<int>(std::lround(std::log2(static_cast<double>(s_.avg))));
  mask_s_ = kMasks[bits + 1];
  mask_l_ = kMasks[bits - 1];
  mask_s_ls_ = mask_s_ << 1;
  mask_l_ls_ = mask_l_ << 1;
}

// Center and limit are taken after the limit to max, so no byte past max is
// ever read whatever the sizes (the published code would read past max when
// avg > max).
std::size_t FastCdc::scan(const std::uint8_t* d, std::size_t size, bool* found) const {
  *found = false;
  std::size_t remaining = size;
  if (remaining <= s_.min) return remaining;
  if (remaining > s_.max) remaining = s_.max;
  const std::size_t center = remaining < s_.avg ? remaining : s_.avg;
  std::uint64_t hash = 0;
  // Hashing starts near min, in two-byte steps, so the bytes before it never influence the cut.
  std::size_t i = s_.min / 2;
  if (auto n = scan_run(d, i, center / 2, hash, mask_s_, mask_s_ls_)) {
    *found = true;
    return *n;
  }
  // i and hash carry on from the first run, so the mask changes at the center without restarting
  // the hash.
  if (auto n = scan_run(d, i, remaining / 2, hash, mask_l_, mask_l_ls_)) {
    *found = true;
    return *n;
  }
  return remaining;
}

std::size_t FastCdc::cut(const std::uint8_t* data, std::size_t size) const {
  bool found;
  return scan(data, size, &found);
}

// With at least avg bytes the center no longer depends on how many follow,
// so a cut found inside them stays where it is.
std::optional<std::size_t> FastCdc::cut_if_final(const std::uint8_t* data, std::size_t size) const {
  // With max bytes present, scan ignores whatever follows, so even a cut made by the limit is
  // final.
  if (size >= s_.max) return cut(data, size);
  if (size < s_.avg || size <= s_.min) return std::nullopt;
  bool found;
  std::size_t n = scan(data, size, &found);
  // Without a match the length is just the bytes at hand, which would change as more arrive.
  if (!found) return std::nullopt;
  return n;
}

std::vector<std::size_t> cut_all(const FastCdc& cdc, std::span<const std::uint8_t> data) {
  std::vector<std::size_t> out;
  while (!data.empty()) {
    // The loop ends because a nonempty rest yields a nonzero cut as long as min is at least 2.
    std::size_t n = cdc.cut(data.data(), data.size());
    out.push_back(n);
    data = data.subspan(n);
  }
  return out;
}

CdcStream::CdcStream(const FastCdc& cdc) : cdc_(cdc), buf_(cdc.sizes().max) {}

cov::expected<std::span<const std::uint8_t>, int> CdcStream::next(ByteSource& src) {
  while (true) {
    const std::size_t avail = end_ - begin_;
    const std::uint8_t* p = buf_.data() + begin_;
    std::optional<std::size_t> n;
    if (eof_) {
      n = avail == 0 ? 0 : cdc_.cut(p, avail);
    } else {
      n = cdc_.cut_if_final(p, avail);
    }
    if (n) {
      begin_ += *n;
      return std::span<const std::uint8_t>(p, *n);
    }
    // No decision was possible, so the undecided bytes move to the front to make room. This
    // overwrites the chunk returned last, which is why it is valid only until the next call.
    if (begin_ > 0) {
      std::memmove(buf_.data(), p, avail);
      begin_ = 0;
      end_ = avail;
    }
    // Fills the buffer completely unless the source ends, so the next pass always decides: either
    // max bytes are present or eof_ is set.
    while (end_ < buf_.size() && !eof_) {
      long r = src.read(buf_.data() + end_, buf_.size() - end_);
      if (r < 0) {
        if (errno == EINTR) continue;
        return cov::unexpected(errno);
      }
      if (r == 0) {
        eof_ = true;
      } else {
        end_ += static_cast<std::size_t>(r);
      }
    }
  }
}

}  // namespace cov::sdk::ingest
