#!/usr/bin/env bash
# Configures and builds everything into build/: optimised, with line tables
# and function names for backtraces (-g1: a fifth less compiling than full
# debug information; a build for the debugger sets -g).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/configure.sh
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build build -j "$(nproc)"
