#!/usr/bin/env bash
# A setuid-root copy of voqcmdline, run by an unprivileged user, must give up
# root before it writes a line or creates a file: at its first write it holds
# that user's ids and no capability, and a file asked for in a directory only
# root may write to, a song's or a trace's, is never created.
#
# Usage: setuid_drop.sh PROGRAM [RUNNER...]
#   RUNNER  words put in front of the unprivileged run of `get`, e.g. a runner
#           that puts a virtual player behind the port; with one, `get` gets
#           as far as creating the file and must answer "Could not create file"
#           with status 1.
# Exit status 77 (skipped) where setuid copies cannot be made or do not work.
set -euo pipefail

program=$(realpath "$1")
shift
runner=("$@")

source "$(dirname "$0")/setuid_common.sh"

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"
install -o root -g root -m 4755 "$program" "$work/voqcmdline"

# The file system must honour the setuid bit, or every check below passes
# for nothing: a setuid copy of id(1) must report root as its effective user.
install -o root -g root -m 4755 "$(command -v id)" "$work/id"
[ "$("${as_user[@]}" "$work/id" -u)" = 0 ] || skip "setuid bits are ignored under $work"

# 1. The ids at the first write. The output goes into a pipe that is full
#    already, so the program stops inside its first write(2), and its
#    credentials can be read from /proc while it waits there.
mkfifo "$work/out"
exec 3<>"$work/out"
dd if=/dev/zero of="$work/out" bs=4096 count=64 oflag=nonblock status=none 2>/dev/null || true
"${as_user[@]}" "$work/voqcmdline" >"$work/out" 2>&1 &
pid=$!
blocked=
for _ in $(seq 1 400); do
  if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = voqcmdline ] &&
     [ "$(cut -d' ' -f1 "/proc/$pid/syscall" 2>/dev/null)" = 1 ]; then
    blocked=yes
    break
  fi
  kill -0 "$pid" 2>/dev/null || fail "the program ended before it wrote anything"
  sleep 0.05
done
[ -n "$blocked" ] || fail "the program never reached its first write"
status=$(cat "/proc/$pid/status")
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
exec 3>&-

expect_line() {
  grep -qP "^$1\$" <<<"$status" || fail "expected '$1' at the first write, got: $(grep -P "^${1%%:*}:" <<<"$status")"
}
expect_line "Uid:\t$user\t$user\t$user\t$user"
expect_line "Gid:\t$user\t$user\t$user\t$user"
expect_line "CapPrm:\t0+"
expect_line "CapEff:\t0+"
expect_line "CapAmb:\t0+"

# 2. get into a directory that only root may write to.
mkdir -m 0700 "$work/rootonly"
target="$work/rootonly/song.mp3"
set +e
"${runner[@]}" "${as_user[@]}" "$work/voqcmdline" get 0 "$target" >"$work/get.out" 2>"$work/get.err"
result=$?
set -e
[ ! -e "$target" ] || fail "the unprivileged user's run created $target"
if [ ${#runner[@]} -gt 0 ]; then
  [ "$result" -eq 1 ] || fail "get ended with status $result, not 1: $(cat "$work/get.err")"
  grep -qxF "Could not create file '$target'" "$work/get.out" ||
    fail "no 'Could not create file' line: $(cat "$work/get.out")"
else
  # No player here: the run stops at the port. Whatever way it found open or
  # closed, it never got as far as the file.
  if [ "$result" -ne 0 ]; then
    [ "$(wc -l <"$work/get.err")" -eq 1 ] || fail "expected one error line: $(cat "$work/get.err")"
    grep -q '^voqcmdline: error: ' "$work/get.err" || fail "unexpected error output: $(cat "$work/get.err")"
  fi
  ! grep -q "Could not create file" "$work/get.out" || fail "get reached the file without a player"
fi

# 3. A trace file in that directory: refused with the user's own rights,
#    before the command runs, whatever stands behind the port.
trace="$work/rootonly/trace.txt"
set +e
"${runner[@]}" "${as_user[@]}" "$work/voqcmdline" --trace "$trace" list >"$work/trace.out" 2>"$work/trace.err"
result=$?
set -e
[ ! -e "$trace" ] || fail "the unprivileged user's run created $trace"
[ "$result" -eq 1 ] || fail "--trace into a folder only root may write to ended with status $result, not 1"
grep -qxF "voqcmdline: error: cannot create the trace file '$trace': Permission denied" "$work/trace.err" ||
  fail "no line about the trace file: $(cat "$work/trace.err")"
echo "PASS"
