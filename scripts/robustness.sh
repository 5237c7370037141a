#!/usr/bin/env bash
# Builds the project once with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, the libFuzzer targets with it; runs each fuzz
# target from its seeds for a bounded time, then the whole test suite in
# the same build. Any finding, sanitizer report or failed test fails the
# run. FUZZ_SECONDS sets the time of each fuzz target (20 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/configure.sh

seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc)
build=build-sanitize
export UBSAN_OPTIONS=print_stacktrace=1

# One build serves both: the fuzz targets need every library instrumented
# for coverage and the sanitizers, and the suite runs the same code. It
# optimises lightly and keeps line tables only: enough for the sanitizers'
# reports and the fuzzers' speed, in half the build time.
echo "== The sanitizer build ($build), the fuzz targets first"
configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  -DVOQ_BUILD_FUZZERS=ON -DVOQ_BUILD_BENCHMARKS=OFF -DVOQ_BUILD_E2E_TESTS=OFF
targets=(player_image command_line song_file offline_image)
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/voq_fuzz_}"
echo "== The build took ${SECONDS} s so far"

echo "== Fuzz targets, ${seconds} s each, ${jobs} at a time"
# fuzz TARGET: runs the target from its seeds; its output goes to its log.
fuzz() {
  local target=$1
  # New inputs go to the build's corpus; the committed seeds and findings and
  # the songs made at build time are only read.
  local corpus=$build/corpus/$target findings=$build/findings/$target
  mkdir -p "$corpus" "$findings"
  local inputs=("$corpus")
  for directory in fuzz/seeds/$target fuzz/findings/$target $build/fuzz/seeds/$target; do
    if [ -d "$directory" ]; then inputs+=("$directory"); fi
  done
  "$build/fuzz/voq_fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${inputs[@]}" >"$build/$target.log" 2>&1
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
  grep -E '^(#[0-9]+[[:space:]]+DONE|Done )' "$build/$target.log" || true
done
for target in "${failed[@]}"; do
  tail -n 60 "$build/$target.log"
  echo "robustness: the fuzz target $target made a finding; the input is in $build/findings/$target/" >&2
done
[ ${#failed[@]} -eq 0 ] || exit 1

echo "== The test suite with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --build "$build" -j "$jobs"
echo "== The build and the fuzz targets took ${SECONDS} s so far"
# The suite here tests the program's code in-process. The end-to-end tests,
# which run the same code again as separate programs under the runner (two
# thirds of the suite's time under the sanitizers), and voqsim's own tests,
# the harness's, run in the plain build's suite only (neither is built
# here); so do the damaged table read over a whole chip, which repeats in
# bulk what the table's cases on twelve blocks check, and the installation
# and the Debian package, which are never made of instrumented code.
ctest --test-dir "$build" --output-on-failure -j "$((2 * jobs))" \
  -E 'TFlashDumpTest\.ADamagedTableCostsTimeNeverData|InstallPuts|DebianPackage'
