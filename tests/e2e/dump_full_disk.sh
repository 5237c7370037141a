#!/usr/bin/env bash
# A dump into a filesystem that fills up ends with one line saying so and
# how many pages are held; the image keeps them, and a dump into the same
# image, once there is room, completes it, verifying the pages read once.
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
# Block 0, then the short song read and verified: the line says so.
grep -qE "^voqcmdline: error: The dump stopped: cannot write '$small/dump.img': No space left on device; [0-9]+ of 2624 pages are verified, [0-9]+ read once, in '$small/dump.img': run dump again to continue; songs verified in it: 1 of 2, which voqcmdline --image '$small/dump.img' backup DIR copies now$" <<<"$err" ||
  fail "the line of a full disk: $err"
verified=$(grep -oE '[0-9]+ of 2624 pages are verified' <<<"$err" | cut -d' ' -f1)
once=$(grep -oE '[0-9]+ read once' <<<"$err" | cut -d' ' -f1)
[ "$once" -gt 0 ] || fail "no page held: $err"

# With room, the same image is completed.
cp --sparse=always "$small/dump.img" "$work/dump.img"
umount "$small"
out=$("$voqsim" run "$work/player.img" --ppdev -- "$program" dump "$work/dump.img" 2>&1) ||
  fail "the dump with room failed: $out"
grep -q "^Completing the image " <<<"$out" || fail "the image was not taken up again: $out"
# Block 0 twice, the pages missing twice, those read once once more.
grep -q "^Pages verified: 2624 of 2624, read once: 0, failed: 0; bytes read: $(((128 + 2 * (2624 - verified - once) + once) * 528)) in " <<<"$out" ||
  fail "the second dump did not read only what was missing and verify the rest: $out"
echo "PASS"
