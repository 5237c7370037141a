#!/usr/bin/env bash
# A setuid-root copy of voqcmdline, run by an unprivileged user, refuses a
# port that the kernel does not list as a parallel port, before it touches
# any port. The port asked for is 0x70 (the index register of the CMOS clock),
# and voqsim serves a player on the ports from 0x70, so that a copy that took
# the port would list the player's songs: run by root, whom the copy gives no
# extra rights, the same command line does just that.
#
# Usage: setuid_refuses_port.sh VOQSIM VOQCMDLINE SONG.mp3
# The tracer must be root for the kernel to honour the setuid bit of a traced
# program. Exit status 77 (skipped) where setuid copies cannot be made or do
# not work.
set -euo pipefail

voqsim=$(realpath "$1")
program=$(realpath "$2")
song=$3

source "$(dirname "$0")/../port/setuid_common.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
install -o root -g root -m 4755 "$program" "$work/voqcmdline"
install -o root -g root -m 4755 "$(command -v id)" "$work/id"
"$voqsim" mkimage "$work/player.img" "$song"
# Setuid programs are served through ptrace.
under_player=("$voqsim" run "$work/player.img" --base 0x70 --runner ptrace --)

# The file system and the tracer must honour the setuid bit, or the check
# below passes for nothing.
[ "$("${under_player[@]}" "${as_user[@]}" "$work/id" -u)" = 0 ] || skip "setuid bits are ignored under $work"

# Run by root, the copy has no rights beyond root's own and takes the port.
"${under_player[@]}" "$work/voqcmdline" --port 0x70 list >"$work/root.out" 2>&1 ||
  fail "root's run failed: $(cat "$work/root.out")"
grep -q '^Slot 0: ' "$work/root.out" || fail "root's run did not list the song: $(cat "$work/root.out")"

# Run by the user, it must refuse.
set +e
"${under_player[@]}" "${as_user[@]}" "$work/voqcmdline" --port 0x70 list >"$work/user.out" 2>"$work/user.err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "the user's run ended with status $status: $(cat "$work/user.out" "$work/user.err")"
[ ! -s "$work/user.out" ] || fail "the user's run wrote: $(cat "$work/user.out")"
[ "$(wc -l <"$work/user.err")" -eq 1 ] || fail "expected one error line: $(cat "$work/user.err")"
grep -q '^voqcmdline: error: refusing the port at 0x70: ' "$work/user.err" ||
  fail "unexpected error line: $(cat "$work/user.err")"
echo "PASS"
