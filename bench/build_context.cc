// The rootfs route's build-context archive (tar, gzip level 1) of a 1 GiB
// tree of many small files and a few large ones, against GNU tar piped to
// gzip -1 on the same tree, in one run. Prints both times and the ratio.
//   build/release/src/sdk/images/cov_build_context_bench [tree-dir]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/resource.h>

#include "sdk/images/context.h"

namespace fs = std::filesystem;

namespace {

// Text-like bytes: compressible about as much as source trees are.
std::string content(std::mt19937_64& rng, std::size_t n) {
  static const char* words[] = {"alpha ",  "build ", "context ", "layer ",  "image ",
                                "return ", "const ", "value ",   "struct ", "\n",
                                "{ ",      "} ",     "0x1f ",    "int "};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += words[rng() % 14];
    if (rng() % 7 == 0) s += std::to_string(rng() % 100000);
  }
  s.resize(n);
  return s;
}

void make_tree(const fs::path& root) {
  std::mt19937_64 rng(42);
  std::uint64_t total = 0;
  for (int d = 0; total < (768ull << 20); ++d) {
    fs::path dir = root / ("dir" + std::to_string(d / 100)) / ("sub" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 40; ++f) {
      std::size_t n = 2048 + rng() % 30000;
      std::ofstream(dir / ("f" + std::to_string(f) + ".txt"), std::ios::binary) << content(rng, n);
      total += n;
    }
  }
  for (int i = 0; i < 4; ++i) {
    std::ofstream out(root / ("large" + std::to_string(i) + ".bin"), std::ios::binary);
    for (int k = 0; k < 64; ++k) out << content(rng, 1 << 20);
  }
}

double seconds_of(auto f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tree = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "cov-bench-context";
  if (!fs::exists(tree)) {
    std::printf("making the 1 GiB tree in %s...\n", tree.c_str());
    make_tree(tree);
  }
  fs::path peer_out = fs::temp_directory_path() / "cov-bench-peer.tar.gz";
  std::string cmd =
      "tar -cf - -C '" + tree.string() + "' . | gzip -1 > '" + peer_out.string() + "'";
  // Warm the page cache so both read from memory.
  (void)std::system(("tar -cf - -C '" + tree.string() + "' . > /dev/null").c_str());
  std::uint64_t ours_size = 0;
  double ours = seconds_of([&] {
    auto a = cov::sdk::images::create_context_archive(tree.string(),
                                                      [](cov::sdk::images::BuildEvent) {});
    if (!a) {
      std::fprintf(stderr, "%s\n", a.error().text().c_str());
      std::exit(1);
    }
    ours_size = a->compressed;
  });
  double peer = seconds_of([&] { (void)std::system(cmd.c_str()); });
  std::uint64_t peer_size = fs::file_size(peer_out);
  fs::remove(peer_out);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("archive:      %.2f s, %.1f MiB\n", ours, ours_size / 1048576.0);
  std::printf("tar | gzip -1: %.2f s, %.1f MiB\n", peer, peer_size / 1048576.0);
  std::printf("ratio (peer time / our time): %.2fx; peak RSS %.1f MiB\n", peer / ours,
              ru.ru_maxrss / 1024.0);
  return 0;
}
