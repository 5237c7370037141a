#!/usr/bin/env bash
# The privilege drop of a setuid-root copy, end to end: setuid_drop.sh with
# `get` run under voqsim on a player image that holds one song, so that the
# unprivileged run gets as far as creating the file.
#
# Usage: setuid_under_player.sh VOQSIM VOQCMDLINE SONG.mp3 SETUID_DROP_SCRIPT [VOQSIM_OPTION...]
#   VOQSIM_OPTION  options of `voqsim run`, e.g. --ppdev: the copy, though
#                  root at its start, then finds no direct port access and
#                  opens the ppdev device before it gives up root.
#
# The tracer must be root for the kernel to honour the setuid bit of a traced
# program; the traced command (setpriv) then becomes the unprivileged user
# itself and starts the setuid copy. Exit status 77 (skipped) when not root.
set -euo pipefail

voqsim=$(realpath "$1")
program=$2
song=$3
script=$4
shift 4
options=("$@")

[ "$(id -u)" -eq 0 ] || { echo "SKIP: a setuid-root copy needs root to make"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$voqsim" mkimage "$work/player.img" "$song"

status=0
# A setuid program, and setpriv, which starts it, are served through ptrace.
bash "$script" "$program" "$voqsim" run "$work/player.img" "${options[@]}" --runner ptrace -- || status=$?
exit "$status"
