#!/usr/bin/env bash
# Builds everything and runs every test; then builds the program alone, as it
# is built without the virtual player, and runs its own tests there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/check-lean-build.sh
