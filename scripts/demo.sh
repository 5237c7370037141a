#!/usr/bin/env bash
# Builds everything, puts the demonstration songs (short tones with ID3 tags,
# made at build time) on a virtual player, and runs the real voqcmdline on
# it under voqsim: `info`, `list`, then `get` of one song, then `backup` of
# them all, a comparison of the copies with the originals, and a second
# `backup` that finds every song already there. The player is reached as a
# user in the group lp reaches it: through the port's ppdev device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

demo=build/demo
image=$demo/player.img
copy=$demo/copy.mp3
folder=$demo/songs
songs=("$demo/pitch_a.mp3" "$demo/fifth_e.mp3" "$demo/octave_a.mp3")

run() {
  echo "\$ $*"
  "$@"
  echo
}

rm -rf "$copy" "$folder"
run ./build/voqsim mkimage "$image" "${songs[@]}"
run ./build/voqsim run "$image" --ppdev -- ./build/voqcmdline info
run ./build/voqsim run "$image" --ppdev -- ./build/voqcmdline list
run ./build/voqsim run "$image" --ppdev -- ./build/voqcmdline get 1 "$copy"
run cmp "${songs[1]}" "$copy"
echo "The copy of song 1, $copy, is identical to ${songs[1]} ($(stat -c %s "$copy") bytes)."
echo
run ./build/voqsim run "$image" --ppdev -- ./build/voqcmdline backup "$folder"
for song in "${songs[@]}"; do
  cmp "$song" "$folder/$(basename "$song")"
done
run ls -l "$folder"
echo "Every song is in $folder under its stored name and time, identical to its original."
echo
run ./build/voqsim run "$image" --ppdev -- ./build/voqcmdline backup "$folder"
echo "The second backup read no song: each was already in $folder."
