#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
set -euo pipefail

# clang with its runtime libraries (libFuzzer, the sanitizers): scripts/robustness.sh.
# dpkg-dev (dpkg-shlibdeps) and lintian: the Debian package and its check.
# ninja and lld build and link faster than make and the default linker.
# libisal-dev: the checksums of the player image's pages.
# libmpg123-dev: the MP3 check of every song copied.
# nlohmann-json3-dev writes the JSON documents of --json (the program needs it);
# python3-jsonschema checks them against their schema and ddrescuelog
# (gddrescue) reads the mapfiles of map, in the tests.
packages=(cmake make ninja-build lld g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libisal-dev libmpg123-dev
          libtag1-dev lame
          clang libclang-rt-14-dev dpkg-dev lintian nlohmann-json3-dev python3-jsonschema gddrescue)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
