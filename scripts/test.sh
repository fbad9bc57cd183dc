#!/usr/bin/env bash
# Every test: the formatting and layering checks, the fuzz targets briefly, the C++ units under ASan+UBSan, the
# C++ units of the package build, then the JavaScript suites against the local fakes.
# CMAKE_BUILD_PARALLEL_LEVEL sets the build and test jobs (default: one per core, as many as the
# available memory holds); FUZZ_SECONDS the time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(node scripts/build.js --jobs)
stage() { echo "== $1 ($(date +%T))"; }

stage "formatting (clang-format 14, the repository's .clang-format) and layering"
git ls-files '*.cc' '*.h' | xargs clang-format-14 --dry-run -Werror
node scripts/check_layers.js

stage "fuzz targets (short runs, side by side)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
pids=()
for target in build/fuzz/test/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  (
    corpus=$(mktemp -d)
    trap 'rm -rf "$corpus"' EXIT
    # Each run starts from the seeds kept beside the targets; what it finds is thrown away.
    seeds="test/fuzz/corpus/$(basename "$target")"
    if [ -d "$seeds" ]; then cp -r "$seeds"/. "$corpus"/; fi
    out=$("$target" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1) ||
      { echo "$out" | tail -n 40; echo "$(basename "$target") failed" >&2; exit 1; }
    echo "$(basename "$target"): $(echo "$out" | tail -n 1)"
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

stage "C++ units under sanitizers"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize -j "$jobs" --output-on-failure

# The package build that set-up made is reused: only the units are compiled here.
stage "C++ units"
cmake --preset check >/dev/null
cmake --build --preset check -j "$jobs"
ctest --preset check -j "$jobs" --output-on-failure

stage "JavaScript suites"
# Each file and each test fails after two minutes instead of hanging the run.
node --test --test-timeout=120000 test/js/
