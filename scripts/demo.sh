#!/usr/bin/env bash
# Builds everything, puts the demonstration songs (short tones with ID3 tags,
# made at build time) on a virtual player, and runs the real voqcmdline on
# it under voqsim: `list`, then `get` of one song, then a comparison of the
# copy with the original.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

demo=build/demo
image=$demo/player.img
copy=$demo/copy.mp3
songs=("$demo/pitch_a.mp3" "$demo/fifth_e.mp3" "$demo/octave_a.mp3")

run() {
  echo "\$ $*"
  "$@"
  echo
}

rm -f "$copy"
run ./build/voqsim mkimage "$image" "${songs[@]}"
run ./build/voqsim run "$image" -- ./build/voqcmdline list
run ./build/voqsim run "$image" -- ./build/voqcmdline get 1 "$copy"
run cmp "${songs[1]}" "$copy"
echo "The copy of song 1, $copy, is identical to ${songs[1]} ($(stat -c %s "$copy") bytes)."
