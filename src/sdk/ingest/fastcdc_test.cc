// FastCDC against the published vectors of its test image, its tables
// against their generating rules, and streamed cuts against whole-buffer
// cuts for every way of reading the bytes.
#include "sdk/ingest/fastcdc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <random>

#include "base/hex.h"
#include "sdk/ingest/digest.h"

namespace cov::sdk::ingest {
namespace {

// The table in fastcdc.cc is private to that file, so the test includes the same data again to
// check it.
constexpr std::uint64_t kGear[256] = {
#include "sdk/ingest/gear_table.inc"
};

// Reads the image by a path built from the source directory, so the working directory does not
// matter. A missing file gives an empty vector, which the size check in the first image test
// catches.
std::vector<std::uint8_t> image() {
  const std::string path = COV_SOURCE_DIR "/src/sdk/ingest/testdata/SekienAkashita.jpg";
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The generator's output is fixed by the C++ standard, so a seed gives the same bytes on every
// platform.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(FastCdc, GearTableIsMd5OfRepeatedBytes) {
  for (int i = 0; i < 256; ++i) {
    std::uint8_t in[64], md[EVP_MAX_MD_SIZE];
    std::fill(std::begin(in), std::end(in), static_cast<std::uint8_t>(i));
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(in, sizeof in, md, &len, EVP_md5(), nullptr), 1);
    std::uint64_t v = 0;
    // Entry i is the first 8 bytes, read as a big-endian number, of the MD5 of 64 copies of byte
    // i.
    for (int k = 0; k < 8; ++k) v = (v << 8) | md[k];
    EXPECT_EQ(kGear[i], v) << i;
  }
}

struct Row {
  CdcSizes sizes;
  std::size_t chunks;
  // May hold only the leading lengths: the 368-chunk row lists 8 of them.
  std::vector<std::size_t> first;
};

TEST(FastCdc, ReproducesThePublishedCutsOfTheTestImage) {
  const auto data = image();
  ASSERT_EQ(data.size(), 109466u);
  // Rows that list every chunk add up to the image size: 66549 + 42917 = 109466. With avg 65536
  // nothing matches and the image is shorter than max, so it stays whole.
  const std::vector<Row> rows = {
      {{4096, 16384, 65535}, 5, {21325, 17140, 28084, 18217, 24700}},
      {{8192, 32768, 131072}, 2, {66549, 42917}},
      {{16384, 65536, 262144}, 1, {109466}},
      {{64, 256, 1024}, 368, {216, 354, 263, 455, 317, 410, 85, 389}},
      {{1024, 4096, 16384}, 22, {5063, 1571, 4963, 5753, 3975, 5245}},
  };
  for (const Row& row : rows) {
    auto cuts = cut_all(FastCdc(row.sizes), data);
    // Must stop the test on a mismatch, because the next line copies row.first.size() lengths and
    // would run past the end of a shorter result.
    ASSERT_EQ(cuts.size(), row.chunks) << row.sizes.avg;
    EXPECT_EQ(std::vector<std::size_t>(cuts.begin(), cuts.begin() + row.first.size()), row.first);
  }
}

TEST(FastCdc, PublishedChunkDigests) {
  const auto data = image();
  const std::vector<std::string> expected = {
      "695429afe5937d6c75099f6e587267065a64e9dd83596a3d7386df3ef5a792c2",
      "17119f7abc183375afdb652248aad0c7211618d263335cc4e4ffc9a31e719bcb",
      "1545925739c6bfbd6609752a0e6ab61854f14d1fdb9773f08a7f52a13f9362d8",
      "bbd5b0b284d4e3c2098e92e8e2897e738c669113d06472560188d99a288872a3",
      "ede34e1a6cb287766e857eb0ed45b9f4b5ad83bb93c597be880c3a2ac91cddbe"};
  std::vector<std::string> got;
  std::span<const std::uint8_t> rest(data);
  for (std::size_t len : cut_all(FastCdc({4096, 16384, 65535}), data)) {
    // Digests are taken in cut order from the front of rest, so a shifted boundary changes the
    // digests on both of its sides.
    got.push_back(hex_lower(sha256(rest.first(len))));
    rest = rest.subspan(len);
  }
  EXPECT_EQ(got, expected);
}

TEST(FastCdc, SizesOutsideTheirRangesAreRefused) {
  struct SizeCase {
    std::uint64_t min, avg, max;
    bool ok;
  };
  // The first two rows sit exactly on the lower and upper bounds. The refused rows each move a
  // single size out of range, so no other size can be the cause.
  const std::vector<SizeCase> cases = {
      {64, 256, 1024, true},
      {1 << 20, 4 << 20, 16 << 20, true},
      {63, 256, 1024, false},
      {64, 255, 1024, false},
      {64, 256, 1023, false},
      {64, 256, (16 << 20) + 1, false},
      {(1 << 20) + 1, 4 << 20, 16 << 20, false},
      {64, (4 << 20) + 1, 16 << 20, false},
      // Beyond 32 bits: refused, not taken by its low 32 bits (which are in range).
      {(1ull << 32) + 64, 256, 1024, false},
      {64, (1ull << 32) + 256, 1024, false},
      {64, 256, (1ull << 32) + 1024, false},
  };
  for (const SizeCase& c : cases) {
    std::string why;
    EXPECT_EQ(cdc_sizes(c.min, c.avg, c.max, &why).has_value(), c.ok)
        << c.min << " " << c.avg << " " << c.max;
    // The reason is written on refusal only and stays empty on success.
    EXPECT_EQ(why.empty(), c.ok);
  }
}

// Hands out the bytes in pieces whose sizes follow a pattern.
class PieceSource final : public ByteSource {
 public:
  PieceSource(std::span<const std::uint8_t> data, std::vector<std::size_t> pieces)
      : data_(data), pieces_(std::move(pieces)) {}
  long read(std::uint8_t* dst, std::size_t n) override {
    // Takes the smallest of the room offered, the bytes left and the next piece of the repeating
    // pattern. Pieces must be at least 1, because a result of 0 tells the stream that the data has
    // ended.
    std::size_t take = std::min({n, data_.size() - pos_, pieces_[next_++ % pieces_.size()]});
    std::copy_n(data_.data() + pos_, take, dst);
    pos_ += take;
    return static_cast<long>(take);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::vector<std::size_t> pieces_;
  std::size_t pos_ = 0, next_ = 0;
};

std::vector<std::size_t> stream_cuts(const FastCdc& cdc, std::span<const std::uint8_t> data,
                                     std::vector<std::size_t> pieces) {
  PieceSource src(data, std::move(pieces));
  CdcStream stream(cdc);
  std::vector<std::size_t> out;
  while (true) {
    auto c = stream.next(src);
    EXPECT_TRUE(c.has_value());
    if (!c || c->empty()) return out;
    // Only the length is kept, since the span stops being valid at the next call.
    out.push_back(c->size());
  }
}

TEST(CdcStream, CutsAsTheWholeBufferForEveryPieceSize) {
  const auto img = image();
  const auto noise = random_bytes(1 << 20, 7);
  // The last entry has avg above max, so the center is pulled down to max and the loose mask is
  // never reached.
  const std::vector<CdcSizes> sizes = {
      {64, 256, 1024}, {1024, 4096, 16384}, {4096, 16384, 65535}, {256, 8192, 1024}};
  for (const CdcSizes& s : sizes) {
    FastCdc cdc(s);
    for (const auto* data : {&img, &noise}) {
      const auto whole = cut_all(cdc, *data);
      // Tries each size up to 70 and then every 97th, ending beyond twice max so that some pieces
      // are larger than the stream's whole buffer.
      for (std::size_t piece = 1; piece <= 2 * s.max + 1; piece += piece < 70 ? 1 : 97) {
        ASSERT_EQ(stream_cuts(cdc, *data, {piece}), whole) << s.avg << " piece " << piece;
      }
      std::mt19937 rng(s.avg);
      for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> pieces(13);
        // The 1 + keeps out zero, which would end the stream early. The generator is seeded from
        // avg, so a failing round can be repeated.
        for (auto& p : pieces) p = 1 + rng() % (2 * s.max);
        ASSERT_EQ(stream_cuts(cdc, *data, pieces), whole) << s.avg << " round " << round;
      }
    }
  }
}

TEST(FastCdc, ChunksStayWithinMinAndMax) {
  const auto data = random_bytes(3 << 20, 11);
  for (const CdcSizes& s : {CdcSizes{64, 256, 1024}, CdcSizes{4096, 16384, 65535}}) {
    auto cuts = cut_all(FastCdc(s), data);
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_LE(cuts[i], s.max);
      // The last chunk is whatever remains and may be shorter than min.
      if (i + 1 < cuts.size()) {
        EXPECT_GE(cuts[i], s.min);
      }
    }
  }
  // Content of at most min bytes is one chunk; a max larger than avg's
  // window never lets a chunk run past max.
  std::vector<std::uint8_t> small(64, 0);
  // 64 bytes equal min, so scan returns them all before hashing anything.
  EXPECT_EQ(cut_all(FastCdc({64, 256, 1024}), small), std::vector<std::size_t>{64});
  // With avg far above max, every window is limited to 1024 bytes and searched with the strict
  // mask alone.
  auto odd = cut_all(FastCdc({256, 1 << 20, 1024}), data);
  for (std::size_t len : odd) EXPECT_LE(len, 1024u);
}

}  // namespace
}  // namespace cov::sdk::ingest
