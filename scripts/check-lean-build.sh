#!/usr/bin/env bash
# Builds the program alone, without the virtual player tools, the
# demonstration, the benchmarks and the tests (-DVOQ_BUILD_SIMULATOR=OFF
# -DVOQ_BUILD_TESTS=OFF), into build-lean/, and runs it. The configuration
# must not even look for TagLib, lame, pkg-config, Google Benchmark or
# GoogleTest: a compiler, CMake and the libraries the program links (ISA-L
# for the checksums of its images, libmpg123 for the MP3 check of every
# copy) are all it needs (its tests, which need GoogleTest too, run in the
# full build). It is built unoptimised and
# without debug information: what it checks is that the program builds and
# starts without the rest, not how fast it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-lean

source scripts/configure.sh
configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DVOQ_BUILD_SIMULATOR=OFF -DVOQ_BUILD_TESTS=OFF
for needless in LAME_PROGRAM TAGLIB PKG_CONFIG_EXECUTABLE benchmark_DIR GTest_DIR; do
  if grep -q "^$needless" "$dir/CMakeCache.txt"; then
    echo "the lean build looked for $needless" >&2
    exit 1
  fi
done
cmake --build "$dir" -j "$(nproc)"
for absent in voqsim demo bench tests; do
  if [ -e "$dir/$absent" ]; then
    echo "the lean build made $dir/$absent" >&2
    exit 1
  fi
done
"$dir/voqcmdline" --version | grep -q '^voqcmdline ' || { echo "the lean build's program does not run" >&2; exit 1; }
