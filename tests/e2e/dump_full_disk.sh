#!/usr/bin/env bash
# A dump into a filesystem that fills up ends with one line saying so and
# how many pages are good; the image keeps them, and a dump into the same
# image, once there is room, completes it.
#
# Usage: dump_full_disk.sh VOQSIM VOQCMDLINE SONG.mp3
# Exit status 77 (skipped) where a small filesystem cannot be mounted.
set -uo pipefail

voqsim=$(realpath "$1")
program=$(realpath "$2")
song=$(realpath "$3")

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
small=$work/small
cleanup() {
  mountpoint -q "$small" && umount "$small"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$small"
[ "$(id -u)" -eq 0 ] || skip "mounting a small filesystem needs root"
mount -t tmpfs -o size=1m tmpfs "$small" 2>/dev/null || skip "cannot mount a small tmpfs"

# A player of 40 blocks, each full of a song: 2624 pages, 1.3 MB, more than
# the 1 MB the filesystem has once the image's map is in.
"$voqsim" mkimage --blocks 40 --fill 1 "$work/player.img" "$song" >/dev/null || fail "mkimage"

err=$("$voqsim" run "$work/player.img" --ppdev -- "$program" dump "$small/dump.img" 2>&1 >/dev/null)
status=$?
[ "$status" = 1 ] || fail "a dump onto a full disk ended with status $status: $err"
[ "$(wc -l <<<"$err")" = 1 ] || fail "not one line: $err"
grep -qE "^voqcmdline: error: The dump stopped: cannot write '$small/dump.img': No space left on device; [0-9]+ of 2624 pages are good in '$small/dump.img': run dump again to continue$" <<<"$err" ||
  fail "the line of a full disk: $err"
good=$(grep -oE '[0-9]+ of 2624' <<<"$err" | cut -d' ' -f1)
[ "$good" -gt 64 ] || fail "too few pages good: $err"

# With room, the same image is completed.
cp --sparse=always "$small/dump.img" "$work/dump.img"
umount "$small"
out=$("$voqsim" run "$work/player.img" --ppdev -- "$program" dump "$work/dump.img" 2>&1) ||
  fail "the dump with room failed: $out"
grep -q "^Completing the image " <<<"$out" || fail "the image was not taken up again: $out"
grep -q "^Pages good: 2624 of 2624, failed: 0; bytes read: $(((2624 - good + 64) * 528)) in " <<<"$out" ||
  fail "the second dump did not read only what was missing: $out"
echo "PASS"
