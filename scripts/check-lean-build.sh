#!/usr/bin/env bash
# Builds the program alone, without the virtual player tools, the
# demonstration and the benchmarks (-DVOQ_BUILD_SIMULATOR=OFF), into
# build-lean/, and runs its own tests there. The configuration must not even
# look for TagLib, lame, pkg-config or Google Benchmark: a compiler, CMake
# and GoogleTest are all the program needs.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-lean

source scripts/configure.sh
# Whether it builds and passes is all this build tells: unoptimised, without
# debug information, it takes half the time.
configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOQ_BUILD_SIMULATOR=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -DNDEBUG"
for needless in LAME_PROGRAM TAGLIB PKG_CONFIG_EXECUTABLE benchmark_DIR; do
  if grep -q "^$needless" "$dir/CMakeCache.txt"; then
    echo "the lean build looked for $needless" >&2
    exit 1
  fi
done
cmake --build "$dir" -j "$(nproc)"
for absent in voqsim demo bench; do
  if [ -e "$dir/$absent" ]; then
    echo "the lean build made $dir/$absent" >&2
    exit 1
  fi
done
ctest --test-dir "$dir" --output-on-failure -j "$((2 * $(nproc)))"
