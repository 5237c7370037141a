#!/usr/bin/env bash
# A setuid-root copy of voqcmdline given --image reads the image with the
# rights of the user who runs it, after it has given up root, and touches no
# port: an image only root may read is refused as the user would be refused,
# and one the user may read is listed with no port on the machine.
#
# Usage: setuid_image.sh VOQSIM VOQCMDLINE SONG.mp3 SETUID_COMMON
# Exit status 77 (skipped) where setuid copies cannot be made or do not work.
set -euo pipefail

voqsim=$(realpath "$1")
program=$(realpath "$2")
song=$(realpath "$3")
source "$4"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
install -o root -g root -m 4755 "$program" "$work/voqcmdline"
install -o root -g root -m 4755 "$(command -v id)" "$work/id"
[ "$("${as_user[@]}" "$work/id" -u)" = 0 ] || skip "setuid bits are ignored under $work"

"$voqsim" mkimage "$work/player.img" "$song" >/dev/null
chmod 0644 "$work/player.img"
cp --sparse=always "$work/player.img" "$work/secret.img"
chmod 0600 "$work/secret.img"

# Root's image: refused, as the user's own open would be.
set +e
out=$("${as_user[@]}" "$work/voqcmdline" --image "$work/secret.img" list 2>&1)
status=$?
set -e
[ "$status" = 1 ] || fail "an image only root may read gave status $status: $out"
grep -q "^voqcmdline: error: cannot open the image '$work/secret.img': Permission denied$" <<<"$out" ||
  fail "an image only root may read was not refused as the user: $out"

# The user's image: listed, with no port taken (the machine need have none).
out=$("${as_user[@]}" "$work/voqcmdline" --image "$work/player.img" list 2>&1) ||
  fail "the user's image was not listed: $out"
grep -q "^Slot 0: $(basename "$song") " <<<"$out" || fail "the listing lacks the song: $out"
echo "PASS"
