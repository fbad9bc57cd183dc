// Chunk-and-hash throughput. One core: the worker over 1 GiB in memory
// against the serial limit, the sum of the same bytes' times through the
// FastCDC cut alone, OpenSSL SHA-1 alone and OpenSSL SHA-256 alone, all
// measured in this run (aim: at least 0.9x the limit). Then 8 sources of
// 128 MiB at once on 8 threads and on the runtime's blocking pool against
// the one-core figure (aim: at least 6x). Peak memory at the end.
// Usage: cov_chunk_hash_bench [MiB] [min avg max]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "sdk/ingest/digest.h"
#include "sdk/ingest/fastcdc.h"
#include "sdk/ingest/sources.h"

using namespace cov::sdk::ingest;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a 64-bit xorshift generator, so one seed gives the same bytes in each run. The state must
// not start at zero, where the shifts would leave it; seed 1 starts it at 0x9e3779b97f4a7c16. Only
// whole 8-byte words are written: with n = 20, bytes 0 to 15 are filled and the last 4 stay zero.
std::shared_ptr<const std::string> noise(std::size_t n, std::uint64_t seed) {
  auto s = std::make_shared<std::string>(n, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s->data() + i, &x, 8);
  }
  return s;
}

template <class F>
double seconds(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Keeps the fastest round, since other load on the machine can only add time. `f` is copied for
// each round, so callers capture by reference to get results out. With no rounds the result stays
// 1e300.
template <class F>
double best_of(int rounds, F f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, seconds(f));
  return best;
}

// Passes on the shared pointer and not the bytes, so building a job inside a timed section adds no
// copy of the data.
ChunkingJob job_for(std::shared_ptr<const std::string> bytes, CdcSizes s) {
  return ChunkingJob{.path = "bench",
                     .content = InMemory{std::move(bytes)},
                     .min_size = s.min,
                     .avg_size = s.avg,
                     .max_size = s.max};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  CdcSizes sizes{256 << 10, 1 << 20, 4 << 20};
  // Sizes are taken only as a full set of three; with one or two given, the defaults of 256 KiB, 1
  // MiB and 4 MiB stay.
  if (argc > 4) {
    sizes = {static_cast<std::uint32_t>(std::atoi(argv[2])),
             static_cast<std::uint32_t>(std::atoi(argv[3])),
             static_cast<std::uint32_t>(std::atoi(argv[4]))};
  }
  const std::size_t n = mib << 20;
  auto data = noise(n, 1);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
  const int rounds = 3;
  std::printf("chunk-and-hash of %zu MiB in memory, sizes %u/%u/%u, best of %d\n", mib, sizes.min,
              sizes.avg, sizes.max, rounds);

  FastCdc cdc(sizes);
  std::size_t chunks = 0;
  const double cut = best_of(rounds, [&] { chunks = cut_all(cdc, {bytes, n}).size(); });
  // Sized for the larger digest: SHA-256 writes 32 bytes, SHA-1 only 20.
  std::uint8_t out[32];
  const double sha1 = best_of(rounds, [&] {
    Hasher h(Hasher::Algo::Sha1);
    h.update(bytes, n);
    h.finish(out);
  });
  const double sha256_t = best_of(rounds, [&] {
    Hasher h(Hasher::Algo::Sha256);
    h.update(bytes, n);
    h.finish(out);
  });
  // One core doing the three passes one after another needs the sum of their times. Cut 0.5 s,
  // SHA-1 0.6 s and SHA-256 0.7 s make a limit of 1.8 s, so a worker time of 2.0 s is a ratio of
  // 0.9.
  const double limit = cut + sha1 + sha256_t;
  const double ours = best_of(rounds, [&] {
    auto r = chunk_and_hash_source(job_for(data, sizes));
    if (!r) std::abort();
  });
  auto gibs = [](double bytes, double s) { return bytes / s / (1 << 30); };
  std::printf("  cut alone        %7.3f s  %6.2f GiB/s  (%zu chunks)\n", cut, gibs(n, cut), chunks);
  std::printf("  SHA-1 alone      %7.3f s  %6.2f GiB/s\n", sha1, gibs(n, sha1));
  std::printf("  SHA-256 alone    %7.3f s  %6.2f GiB/s\n", sha256_t, gibs(n, sha256_t));
  std::printf("  serial limit     %7.3f s  %6.2f GiB/s  (peer)\n", limit, gibs(n, limit));
  std::printf("  chunk-and-hash   %7.3f s  %6.2f GiB/s  (ours)\n", ours, gibs(n, ours));
  std::printf("  ratio            %7.3fx the serial limit (aim >= 0.9)\n", limit / ours);

  // 8 sources at once, 1/8 of the bytes each.
  const std::size_t part = n / 8;
  // Each part is a copy with its own buffer, 128 MiB at the default size.
  std::vector<std::shared_ptr<const std::string>> parts;
  for (int i = 0; i < 8; ++i)
    parts.push_back(std::make_shared<const std::string>(data->substr(i * part, part)));
  // Drops the full buffer once the parts are copied. `bytes` points into it and must not be used
  // from here on. Both copies exist up to this line, so the peak memory printed at the end covers
  // about twice the input.
  data.reset();
  const double one_core = best_of(1, [&] {
    for (auto& p : parts) {
      if (!chunk_and_hash_source(job_for(p, sizes))) std::abort();
    }
  });
  // Starting and joining the threads is part of the timed work. The lambdas refer to elements of
  // `parts`, which outlives the joins.
  const double threads8 = best_of(rounds, [&] {
    std::vector<std::thread> ts;
    for (auto& p : parts) {
      ts.emplace_back([&] {
        if (!chunk_and_hash_source(job_for(p, sizes))) std::abort();
      });
    }
    for (auto& t : ts) t.join();
  });
  // Acquired before the timer starts and released after the last round, so neither step counts
  // towards the pool's time.
  auto& rt = cov::rt::Runtime::acquire();
  const double pool = best_of(rounds, [&] {
    // A latch cannot be reset, so each round makes its own. Its count must equal the number of
    // parts, or the wait would hang or return early.
    std::latch done(8);
    for (auto& p : parts) {
      rt.post_blocking([&] {
        if (!chunk_and_hash_source(job_for(p, sizes))) std::abort();
        done.count_down();
      });
    }
    done.wait();
  });
  cov::rt::Runtime::release();
  // Equal to n: a whole number of MiB always divides evenly by 8.
  const double total = static_cast<double>(part) * 8;
  std::printf("8 sources of %zu MiB at once\n", part >> 20);
  std::printf("  one core         %7.3f s  %6.2f GiB/s  (peer)\n", one_core, gibs(total, one_core));
  std::printf("  8 threads        %7.3f s  %6.2f GiB/s  %5.2fx one core (aim >= 6)\n", threads8,
              gibs(total, threads8), one_core / threads8);
  std::printf("  blocking pool    %7.3f s  %6.2f GiB/s  %5.2fx one core\n", pool, gibs(total, pool),
              one_core / pool);
  // Linux reports ru_maxrss in KiB, hence the division by 1024 for MiB.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory %.0f MiB (the test data included)\n", ru.ru_maxrss / 1024.0);
  return 0;
}
