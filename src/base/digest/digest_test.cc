#include "base/digest/digest.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/digest/oracle_testing.h"

namespace cov::digest {
namespace {

using cov::testing::first_word;
using cov::testing::pseudo_random_bytes;
using cov::testing::run_oracle;
using cov::testing::TempFile;

// Sizes at BLAKE3's block (64), chunk (1024) and SIMD-batch edges, and one
// past a few MiB so the wide paths run.
constexpr std::size_t kSizes[] = {0,    1,    63,   64,    65,        1023,          1024,
                                  1025, 2048, 4097, 16385, 65536 + 7, (3u << 20) + 1};

TEST(Digest, AgreesWithB3sumAndSha256sum) {
  for (std::size_t n : kSizes) {
    std::string bytes = pseudo_random_bytes(n, static_cast<unsigned>(n) + 3);
    TempFile f(bytes);
    bool ok = false;
    EXPECT_EQ(blake3_hex(bytes), first_word(run_oracle("b3sum --no-names", f.path(), &ok))) << n;
    EXPECT_TRUE(ok);
    EXPECT_EQ(sha256_hex(bytes), first_word(run_oracle("sha256sum", f.path(), &ok))) << n;
    EXPECT_TRUE(ok);
  }
}

TEST(Digest, StreamedEqualsOneShotWhateverTheSplit) {
  std::string bytes = pseudo_random_bytes(200000);
  for (std::size_t step : {1u, 7u, 1024u, 1025u, 65536u}) {
    Blake3 b;
    Sha256 s;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      std::string_view piece = std::string_view(bytes).substr(at, step);
      b.update(piece);
      s.update(piece);
    }
    EXPECT_EQ(b.finish(), blake3(bytes)) << step;
    EXPECT_EQ(s.finish(), sha256(bytes)) << step;
  }
}

// Whole units hashed in reverse order on several threads, the rest at the
// end: the same digest as b3sum, at and around unit counts that are and are
// not powers of two (the tree's left and right edges).
TEST(Digest, TreeOverUnitsInAnyOrderAgreesWithB3sum) {
  constexpr std::size_t U = Blake3Tree::kUnit;
  for (std::size_t n : {std::size_t{0}, U - 1, U, U + 1, 2 * U, 3 * U + 1000, 4 * U, 5 * U + 7}) {
    const std::string bytes = pseudo_random_bytes(n, static_cast<unsigned>(n) + 11);
    Blake3Tree tree(n);
    std::vector<std::thread> threads;
    for (std::size_t i = tree.units(); i-- > 0;) {
      threads.emplace_back([&, i] { tree.hash_unit(i, std::string_view(bytes).substr(i * U, U)); });
    }
    for (auto& t : threads) t.join();
    const Digest32 d = tree.finish(std::string_view(bytes).substr(tree.units() * U));
    TempFile f(bytes);
    bool ok = false;
    EXPECT_EQ(hex(d), first_word(run_oracle("b3sum --no-names", f.path(), &ok))) << n;
    EXPECT_TRUE(ok);
    EXPECT_EQ(d, blake3(bytes)) << n;
  }
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace cov::digest
