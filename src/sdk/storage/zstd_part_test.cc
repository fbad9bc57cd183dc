#include "sdk/storage/zstd_part.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/digest/oracle_testing.h"

namespace cov::sdk::storage {
namespace {

using cov::testing::pseudo_random_bytes;
using cov::testing::run_oracle;
using cov::testing::TempFile;

// Frames made by the zstd command line, as a store would hold them.
std::string zstd_cli(std::string_view bytes, const std::string& flags = "-q -3") {
  TempFile f(bytes);
  bool ok = false;
  std::string out = run_oracle("zstd -c " + flags, f.path(), &ok);
  EXPECT_TRUE(ok);
  return out;
}

template <class T>
std::string rule_of(const Result<T>& r) {
  if (r) return "ok";
  std::string m = r.error().message();
  constexpr std::string_view p = "invalid native filesystem read response: ";
  return m.starts_with(p) ? m.substr(p.size()) : m;
}

TEST(ZstdPart, AgreesWithTheCommandLine) {
  for (std::size_t n : {1u, 1000u, 131072u + 5, (9u << 20) + 3}) {
    // Half compressible, half not, so both block kinds occur.
    std::string bytes = pseudo_random_bytes(n / 2) + std::string(n - n / 2, 'a');
    std::string frame = zstd_cli(bytes);
    TempFile f(frame);
    bool ok = false;
    std::string theirs = run_oracle("zstd -d -c -q", f.path(), &ok);
    ASSERT_TRUE(ok);
    auto ours = decompress_filesystem_part(frame, n);
    ASSERT_TRUE(ours) << rule_of(ours);
    EXPECT_EQ(*ours, theirs) << n;
    EXPECT_EQ(*ours, bytes) << n;
    std::string placed(n, '\0');
    auto into =
        decompress_filesystem_part_into(frame, reinterpret_cast<unsigned char*>(placed.data()), n);
    ASSERT_TRUE(into) << rule_of(into);
    EXPECT_EQ(placed, bytes) << n;
  }
}

TEST(ZstdPart, ConcatenatedFramesAreOneStream) {
  std::string a = pseudo_random_bytes(3000, 1), b = pseudo_random_bytes(5000, 2);
  auto out = decompress_filesystem_part(zstd_cli(a) + zstd_cli(b), 8000);
  ASSERT_TRUE(out) << rule_of(out);
  EXPECT_EQ(*out, a + b);
}

TEST(ZstdPart, LengthAndStreamRules) {
  std::string bytes(100000, 'z');
  std::string frame = zstd_cli(bytes);
  struct Case {
    std::string stored;
    std::uint64_t expected;
    std::string want;
  } cases[] = {
      {frame, 100000, "ok"},
      // Past the declared length: cut one byte past it.
      {frame, 99999, "zstd filesystem content expands to 100000 bytes, expected 99999"},
      {frame, 10, "zstd filesystem content expands to 11 bytes, expected 10"},
      {frame, 0, "zstd filesystem content expands to 1 bytes, expected 0"},
      // Short of it: the real count.
      {frame, 100001, "zstd filesystem content expands to 100000 bytes, expected 100001"},
      {frame, UINT64_MAX, "decompressed length limit overflowed"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(rule_of(decompress_filesystem_part(k.stored, k.expected)), k.want) << k.expected;
    // Into a place of exactly the declared length: the same rules, and
    // nothing written past it.
    if (k.expected == UINT64_MAX) continue;
    std::string place(static_cast<std::size_t>(k.expected) + 8, '#');
    EXPECT_EQ(rule_of(decompress_filesystem_part_into(
                  k.stored, reinterpret_cast<unsigned char*>(place.data()), k.expected)),
              k.want)
        << k.expected;
    EXPECT_EQ(place.substr(static_cast<std::size_t>(k.expected)), "########") << k.expected;
  }
}

TEST(ZstdPart, BombStopsAtTheBound) {
  // 1 GiB of zeros compresses to a few tens of KiB; with a small declared
  // length only bound + 1 bytes may ever be produced.
  std::string bomb = zstd_cli(std::string(64u << 20, '\0'), "-q -19");
  std::string twice = bomb + bomb;
  auto r = decompress_filesystem_part(twice, 4096);
  EXPECT_EQ(rule_of(r), "zstd filesystem content expands to 4097 bytes, expected 4096");
}

TEST(ZstdPart, TruncatedAndCorruptFramesFail) {
  std::string bytes = pseudo_random_bytes(50000);
  std::string frame = zstd_cli(bytes, "-q -3 --check");
  for (std::size_t cut : {frame.size() - 1, frame.size() - 4, frame.size() / 2, std::size_t{5}}) {
    auto r = decompress_filesystem_part(frame.substr(0, cut), bytes.size());
    EXPECT_FALSE(r) << cut;
    if (!r) {
      EXPECT_TRUE(rule_of(r).starts_with("failed to decompress filesystem content: ") ||
                  rule_of(r).starts_with("zstd filesystem content expands to"))
          << rule_of(r);
    }
  }
  // Missing only the checksum: every byte came out, still a cut frame.
  EXPECT_TRUE(rule_of(decompress_filesystem_part(frame.substr(0, frame.size() - 4), bytes.size()))
                  .starts_with("failed to decompress filesystem content: "));
  std::string bad = frame;
  bad[bad.size() / 2] ^= 0x5a;
  EXPECT_FALSE(decompress_filesystem_part(bad, bytes.size()));
  EXPECT_TRUE(rule_of(decompress_filesystem_part("not zstd at all", 10))
                  .starts_with("failed to decompress filesystem content: "));
}

}  // namespace
}  // namespace cov::sdk::storage
