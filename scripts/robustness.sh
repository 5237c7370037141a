#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each from its seeds for a
# bounded time, then builds the whole suite with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it. Any finding, sanitizer report or
# failed test fails the run. FUZZ_SECONDS sets the time of each fuzz target
# (45 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/configure.sh

seconds=${FUZZ_SECONDS:-45}
jobs=$(nproc)
export UBSAN_OPTIONS=print_stacktrace=1
# Both builds optimise lightly and keep line tables only: enough for the
# sanitizers' reports and the fuzzers' speed, in half the build time.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
       "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG")

targets=(player_image command_line song_file offline_image)
echo "== Fuzz targets, ${seconds} s each, ${jobs} at a time"
configure build-fuzz "${flags[@]}" -DVOQ_BUILD_FUZZERS=ON -DVOQ_BUILD_TESTS=OFF -DVOQ_BUILD_BENCHMARKS=OFF
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/voq_fuzz_}"

# fuzz TARGET: runs the target from its seeds; its output goes to its log.
fuzz() {
  local target=$1
  # New inputs go to the build's corpus; the committed seeds and findings and
  # the songs made at build time are only read.
  local corpus=build-fuzz/corpus/$target findings=build-fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  local inputs=("$corpus")
  for directory in fuzz/seeds/$target fuzz/findings/$target build-fuzz/fuzz/seeds/$target; do
    if [ -d "$directory" ]; then inputs+=("$directory"); fi
  done
  "build-fuzz/fuzz/voq_fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${inputs[@]}" >"build-fuzz/$target.log" 2>&1
}

# Each target on a processor of its own, as many at a time as there are.
declare -A running=()
failed=()
# Waits for one of the running targets to end.
reap() {
  local ended status=0
  wait -n -p ended || status=$?
  if [ "$status" -ne 0 ]; then failed+=("${running[$ended]}"); fi
  unset "running[$ended]"
}
for target in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  fuzz "$target" &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do reap; done
for target in "${targets[@]}"; do
  echo "-- $target"
  grep -E '^(#[0-9]+[[:space:]]+DONE|Done )' "build-fuzz/$target.log" || true
done
for target in "${failed[@]}"; do
  tail -n 60 "build-fuzz/$target.log"
  echo "robustness: the fuzz target $target made a finding; the input is in build-fuzz/findings/$target/" >&2
done
[ ${#failed[@]} -eq 0 ] || exit 1

echo "== The test suite with AddressSanitizer and UndefinedBehaviorSanitizer"
configure build-sanitize "${flags[@]}" -DVOQ_SANITIZE=ON -DVOQ_BUILD_BENCHMARKS=OFF
cmake --build build-sanitize -j "$jobs"
# The full-size player (label long) and the dump of a whole chip run in the
# plain build's suite: under the sanitizers they only repeat in bulk the
# paths that smaller cases take, for a minute each.
ctest --test-dir build-sanitize --output-on-failure -j "$((2 * jobs))" -LE long \
      -E 'TFlashDumpTest\.ADamagedTableCostsTimeNeverData'
