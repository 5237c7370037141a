#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each from its seeds for a
# bounded time, then builds the whole suite with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it. Any finding, sanitizer report or
# failed test fails the run. FUZZ_SECONDS sets the time of each fuzz target
# (60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)
export UBSAN_OPTIONS=print_stacktrace=1

echo "== Fuzz targets, ${seconds} s each"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DVOQ_BUILD_FUZZERS=ON -DVOQ_BUILD_TESTS=OFF -DVOQ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target voq_fuzz_player_image voq_fuzz_command_line voq_fuzz_song_file \
      voq_fuzz_offline_image
for target in player_image command_line song_file offline_image; do
  # New inputs go to the build's corpus; the committed seeds and findings and
  # the songs made at build time are only read.
  corpus=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  inputs=("$corpus")
  for directory in fuzz/seeds/$target fuzz/findings/$target build-fuzz/fuzz/seeds/$target; do
    [ -d "$directory" ] && inputs+=("$directory")
  done
  echo "-- $target"
  if ! "build-fuzz/fuzz/voq_fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
         -print_final_stats=1 -artifact_prefix="$findings/" "${inputs[@]}" >"build-fuzz/$target.log" 2>&1; then
    tail -n 60 "build-fuzz/$target.log"
    echo "robustness: the fuzz target $target made a finding; the input is in $findings/" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|Done )' "build-fuzz/$target.log" || true
done

echo "== The test suite with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DVOQ_SANITIZE=ON -DVOQ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
