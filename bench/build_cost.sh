#!/usr/bin/env bash
# What the build costs: configures a preset into a scratch folder, compiles it
# with each compiler run measured (peak memory, wall and CPU time), then
# prints the heaviest translation units and the whole build's CPU time.
#   bench/build_cost.sh [preset] [source-dir]   (default: package, this checkout)
# TOP sets how many units are listed (default 15); CMAKE_BUILD_PARALLEL_LEVEL
# the jobs (default: what scripts/build.js chooses); TARGETS the targets built
# (default all; "covalmeric" is what npm install builds); UNITS_LOG a file
# that keeps every compiler run's line (peak KiB, wall, user, sys, source).
set -euo pipefail
preset=${1:-package}
src=$(cd "${2:-$(dirname "$0")/..}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
command -v /usr/bin/time >/dev/null || { echo "needs GNU time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'if [ -n "${UNITS_LOG:-}" ] && [ -f "$work/units.log" ]; then cp "$work/units.log" "$UNITS_LOG"; fi; rm -rf "$work"' EXIT
log="$work/units.log"
launcher="$work/measure"
cat >"$launcher" <<'EOF'
#!/usr/bin/env bash
# Runs one compiler command and appends: peak KiB, wall s, user+sys s, source.
src=-
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = -c ]; then j=$((i + 1)); src=${!j}; fi
done
exec /usr/bin/time -a -o "$COV_COST_LOG" -f "%M %e %U %S $src" "$@"
EOF
chmod +x "$launcher"

# The presets' binary folders sit under the source tree: build a copy's
# preset into the scratch folder instead.
jobs=$(node "$here/../scripts/build.js" --jobs 2>/dev/null || nproc)
export COV_COST_LOG="$log"
start=$(date +%s.%N)
cmake -S "$src" -B "$work/build" --preset "$preset" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher" >/dev/null
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
/usr/bin/time -o "$work/total" -f "%U %S" cmake --build "$work/build" -j "$jobs" "${targets[@]}" >/dev/null
end=$(date +%s.%N)

awk -v top="${TOP:-15}" -v start="$start" -v end="$end" -v jobs="$jobs" -v preset="$preset" -v src="$src/" -v total="$(awk '{ print $1 + $2 }' "$work/total")" '
  $5 != "-" { n++; cpu += $3 + $4; mem[n] = $1; f = $5; sub(src, "", f); line[n] = sprintf("%7.0f MB %7.1f s  %s", $1 / 1024, $2, f); if ($1 > peak) peak = $1 }
  $5 == "-" { cpu += $3 + $4 }
  END {
    printf "preset %s: %d units, %d jobs, wall %.0f s, build CPU %.0f s (compiler %.0f s), peak unit %.0f MB\n", preset, n, jobs, end - start, total, cpu, peak / 1024
    # heaviest first
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (mem[j] > mem[i]) { t = mem[i]; mem[i] = mem[j]; mem[j] = t; t = line[i]; line[i] = line[j]; line[j] = t }
    for (i = 1; i <= n && i <= top; i++) print line[i]
  }' "$log"
