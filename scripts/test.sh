#!/usr/bin/env bash
# Every test: the formatting check, the fuzz targets briefly, the C++ units under ASan+UBSan, the
# C++ units of the release build, then the JavaScript suites against the
# local fakes. CMAKE_BUILD_PARALLEL_LEVEL bounds the build and test jobs
# (default: every core); FUZZ_SECONDS the time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

echo "== formatting (clang-format 14, the repository's .clang-format)"
git ls-files '*.cc' '*.h' | xargs clang-format-14 --dry-run -Werror

echo "== fuzz targets (short runs)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in build/fuzz/test/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  corpus=$(mktemp -d)
  "$target" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done

echo "== C++ units under sanitizers"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize -j "$jobs" --output-on-failure

echo "== C++ units"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs" --output-on-failure

echo "== JavaScript suites"
# Each file and each test fails after two minutes instead of hanging the run.
node --test --test-timeout=120000 test/js/
