#!/usr/bin/env bash
# Builds everything and runs every test; then builds the program alone, as it
# is built without the virtual player, and runs its own tests there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# Twice as many tests as processors: many of them wait (for a program, a
# player that does not answer) more than they compute.
ctest --test-dir build --output-on-failure -j "$((2 * $(nproc)))"
bash scripts/check-lean-build.sh
