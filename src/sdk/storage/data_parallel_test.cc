#include "sdk/storage/data_parallel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_block.h"
#include "base/digest/oracle_testing.h"

namespace cov::sdk::storage {
namespace {

// The process's exit tears down OpenSSL, which items call into, while the
// pool's threads go on: once it begins no item starts, and it waits for the
// running ones, which end at their next step.
TEST(DataParallel, AnExitStartsNoItemAndWaitsForThoseRunning) {
  int marks[2];
  ASSERT_EQ(::pipe(marks), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(marks[0]);
    std::thread caller([&] {
      parallel_for(256, [&](std::size_t) {
        (void)!::write(marks[1], "s", 1);
        for (int step = 0; step < 200 && !exiting(); ++step)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the step under way
        (void)!::write(marks[1], "e", 1);
      });
    });
    caller.detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::exit(0);
  }
  ::close(marks[1]);
  std::string seen;
  char buf[512];
  for (ssize_t n; (n = ::read(marks[0], buf, sizeof buf)) > 0;) seen.append(buf, n);
  ::close(marks[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const auto started = std::count(seen.begin(), seen.end(), 's');
  EXPECT_GT(started, 0);
  EXPECT_LT(started, 256);                                        // the rest never started
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'e'), started);  // each running one ended
}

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
