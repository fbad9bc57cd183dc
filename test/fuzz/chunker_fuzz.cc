// The content-defined chunker on arbitrary bytes and sizes: a stream read in
// pieces of any length (with reads that are interrupted and retried) must be
// cut exactly where the whole buffer is, and every chunk must keep to the
// sizes. Input: six bytes choose min, avg and max, two seed the read lengths,
// the rest is the content.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "sdk/ingest/fastcdc.h"

namespace {

using namespace cov::sdk::ingest;

void check(bool ok) {
  if (!ok) std::abort();
}

unsigned word(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

// Small sizes, so that short inputs still hold several chunks; the bounds
// themselves are among them.
CdcSizes pick_sizes(const uint8_t* p) {
  const std::uint64_t min = 64 + word(p) % 449;         // 64..512
  const std::uint64_t avg = 256 + word(p + 2) % 1793;   // 256..2048, at times above max
  const std::uint64_t max = 1024 + word(p + 4) % 3073;  // 1024..4096
  auto s = cdc_sizes(min, avg, max, nullptr);
  check(s.has_value());
  return *s;
}

class PieceSource : public ByteSource {
 public:
  PieceSource(std::span<const uint8_t> data, unsigned seed) : data_(data), state_(seed | 1) {}
  long read(uint8_t* dst, size_t n) override {
    check(n > 0);
    const unsigned r = next();
    if (r % 13 == 0) {
      errno = EINTR;
      return -1;
    }
    size_t len = 1 + r % (r & 64 ? 7 : 1500);
    if (len > n) len = n;
    if (len > data_.size()) len = data_.size();
    std::memcpy(dst, data_.data(), len);
    data_ = data_.subspan(len);
    return static_cast<long>(len);
  }

 private:
  unsigned next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::span<const uint8_t> data_;
  unsigned state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const FastCdc cdc(pick_sizes(data));
  const unsigned seed = word(data + 6);
  std::span<const uint8_t> content(data + 8, size - 8);

  const std::vector<size_t> whole = cut_all(cdc, content);
  size_t sum = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    check(whole[i] > 0 && whole[i] <= cdc.sizes().max);
    // The published 2020 loop scans byte pairs from 2 * (min / 2): with an
    // odd min a cut may come one byte early. Kept, as every other
    // implementation of it cuts there too.
    const size_t floor = cdc.sizes().min - (cdc.sizes().min & 1);
    if (i + 1 < whole.size()) check(whole[i] >= floor);
    sum += whole[i];
  }
  check(sum == content.size());

  PieceSource src(content, seed);
  CdcStream stream(cdc);
  size_t at = 0, index = 0;
  for (;;) {
    auto chunk = stream.next(src);
    check(chunk.has_value());
    if (chunk->empty()) break;
    check(index < whole.size() && chunk->size() == whole[index]);
    check(std::memcmp(chunk->data(), content.data() + at, chunk->size()) == 0);
    at += chunk->size();
    ++index;
  }
  check(index == whole.size() && at == content.size());
  return 0;
}
