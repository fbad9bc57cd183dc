#include "sdk/storage/data_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_block.h"
#include "base/digest/oracle_testing.h"

namespace cov::sdk::storage {
namespace {

TEST(DataParallel, EveryItemOnceAndTheFirstFailureAfterAll) {
  std::vector<std::atomic<int>> runs(1000);
  parallel_for(runs.size(), [&](std::size_t i) { ++runs[i]; });
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);

  // A failing item does not stop the others; its exception comes out after.
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for(64,
                            [&](std::size_t i) {
                              ++ran;
                              if (i == 7) throw std::runtime_error("item 7");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 64);

  // Nested calls (a pool thread runs its own items inline) end.
  std::atomic<int> inner{0};
  parallel_for(16, [&](std::size_t) { parallel_for(16, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 256);
}

TEST(DataParallel, CopiesExactlyAtStepEdges) {
  constexpr std::size_t Step = std::size_t{2} << 20;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, Step - 1, Step, 5 * Step + 3}) {
    const std::string src = cov::testing::pseudo_random_bytes(n, static_cast<unsigned>(n));
    std::string dst(n + 4, '#');
    parallel_copy(dst.data(), src.data(), n);
    EXPECT_TRUE(dst.substr(0, n) == src) << n;
    EXPECT_EQ(dst.substr(n), "####") << n;
  }
}

TEST(ByteBlock, SizesMappingAndAdoptedVectors) {
  auto empty = ByteBlock::allocate(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Small blocks from malloc, large ones mapped on 2 MiB boundaries; all
  // writable to their last byte.
  for (std::size_t n : {std::size_t{10}, (std::size_t{9} << 20) + 7}) {
    auto b = ByteBlock::allocate(n);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), n);
    b->data()[0] = 1;
    b->data()[n - 1] = 2;
    if (n > (std::size_t{4} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->data()) % (std::size_t{2} << 20), 0u);
    }
    ByteBlock moved = std::move(*b);
    EXPECT_EQ(moved.data()[n - 1], 2);
    EXPECT_TRUE(b->empty());
  }
  EXPECT_FALSE(ByteBlock::allocate(SIZE_MAX - 10));
  ByteBlock adopted(std::vector<unsigned char>{'a', 'b', 'c'});
  EXPECT_EQ(adopted.view(), "abc");
  ByteBlock again = std::move(adopted);
  EXPECT_EQ(again.view(), "abc");
}

}  // namespace
}  // namespace cov::sdk::storage
