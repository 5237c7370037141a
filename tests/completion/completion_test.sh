#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The bash completion, sourced into bash and called as bash calls it, with
# COMP_WORDS and COMP_CWORD. What it offers must follow the program's own
# usage text: every option, every command, a file or a folder where a command
# takes one; then a table of command lines shows the rest. The ports come from
# a fake /dev and /proc.
#
# Usage: completion_test.sh COMPLETION_SCRIPT PROGRAM
set -uo pipefail
export LC_ALL=C
script=$(realpath "$1")
program=$(realpath "$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two ports the kernel lists, one on an expansion card, their devices, and a
# device that is no port.
export VOQCMDLINE_COMPLETION_ROOT=$work/root
mkdir -p "$work/root/dev" "$work/root/proc/sys/dev/parport/parport0" "$work/root/proc/sys/dev/parport/parport1"
touch "$work/root/dev/parport0" "$work/root/dev/parport1" "$work/root/dev/null"
printf '888\t1912\n' >"$work/root/proc/sys/dev/parport/parport0/base-addr"
printf '57360\t57368\n' >"$work/root/proc/sys/dev/parport/parport1/base-addr"

# The folder names are completed in.
mkdir -p "$work/here/songs"
touch "$work/here/notes.txt" "$work/here/song one.mp3"
cd "$work/here" || exit 1

# bash-completion loads the script from inside a function, on first use.
load() {
    # shellcheck source=/dev/null
    source "$script"
}
load
if [[ $(complete -p voqcmdline) != "complete -F _voqcmdline voqcmdline" ]]; then
    echo "the script does not register _voqcmdline for voqcmdline: $(complete -p voqcmdline 2>&1)"
    exit 1
fi

failures=0

# What completing the last word offers, sorted, separated by '|'.
offers() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _voqcmdline
    if ((${#COMPREPLY[@]} > 0)); then printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|'; fi
}

# expect OFFERED WORD...: completing the last of the words offers OFFERED.
expect() {
    local expected=$1 got
    shift
    got=$(offers "$@")
    if [[ $got != "$expected" ]]; then
        printf 'FAIL: %s<TAB> offers "%s", not "%s"\n' "$*" "$got" "$expected"
        failures=$((failures + 1))
    fi
}

files='notes.txt|song one.mp3|songs'
ports='/dev/parport0|/dev/parport1|0x378|0xE010'

# What the usage text lists: the options, each spelling with its value (shown
# as <...>) left out, and the commands that are not marked as not
# implemented, with what each of their parameters takes.
usage=$("$program" --help) || { echo "FAIL: $program --help"; exit 1; }
section=
spellings=()
flags=()  # the spellings of the options without a value
commands=()
while IFS= read -r line; do
    case $line in
        Commands:) section=commands; continue ;;
        Options:) section=options; continue ;;
        '  '[!\ ]*) ;;
        *) continue ;;
    esac
    entry=${line%% = *}
    read -r -a words <<<"$entry"
    if [[ $section == options ]]; then
        IFS=', ' read -r -a spelled <<<"${entry%% <*}"
        spellings+=("${spelled[@]}")
        # What follows the option: the port, a file, or else the command word.
        for spelling in "${spelled[@]}"; do
            if [[ $entry == *' <file>'* ]]; then
                expect "$files" voqcmdline "$spelling" ''
            elif [[ $entry == *' <'* ]]; then
                expect "$ports" voqcmdline "$spelling" ''
            else
                flags+=("$spelling")
            fi
        done
    elif [[ $section == commands && $line != *"NOT IMPLEMENTED"* ]]; then
        commands+=("${words[0]}")
        for ((k = 1; k < ${#words[@]}; k++)); do
            case ${words[k]} in
                '<file>' | '<image>') want=$files ;;
                '<folder>' | '<dir>') want=songs ;;
                *) want= ;;
            esac
            before=()
            for ((j = 1; j < k; j++)); do before+=(1); done
            expect "$want" voqcmdline "${words[0]}" "${before[@]}" ''
        done
        expect '' voqcmdline "${words[@]}" ''
    fi
done <<<"$usage"
if ((${#spellings[@]} == 0 || ${#commands[@]} == 0)); then
    echo "FAIL: no options or no commands found in the usage text:"
    echo "$usage"
    exit 1
fi
all_options=$(printf '%s\n' "${spellings[@]}" | sort | paste -sd'|')
all_commands=$(printf '%s\n' "${commands[@]}" | sort | paste -sd'|')
expect "$all_options" voqcmdline -
expect "$all_commands" voqcmdline ''
for flag in "${flags[@]}"; do expect "$all_commands" voqcmdline "$flag" ''; done

# The options and the command word.
expect 'list' voqcmdline l
expect '--port' voqcmdline --p
expect '0x378|0xE010' voqcmdline -p 0x
expect '/dev/parport1' voqcmdline --port /dev/parport1
expect "$ports" voqcmdline --port =
expect '0xE010' voqcmdline --port = 0xE
expect "$all_commands" voqcmdline --port 0x378 ''
expect 'get' voqcmdline --port = 0xE010 -h g
expect 'backup' voqcmdline --verify -p 0x378 b
expect 'list' voqcmdline -p0x378 l
expect 'info' voqcmdline i
expect '--trace' voqcmdline --t
expect 'notes.txt' voqcmdline --trace n
expect 'notes.txt' voqcmdline --trace = n
expect "$all_commands" voqcmdline --trace t.txt ''
expect "$all_commands" voqcmdline --trace=t.txt -p 0x378 ''
expect 'song one.mp3|songs' voqcmdline --trace t.txt get 1 so
expect "$all_commands" voqcmdline -- ''
expect '' voqcmdline -- -
expect '' voqcmdline -- --port ''
expect '' voqcmdline nothing ''
# Without a port the kernel lists, --port offers nothing.
VOQCMDLINE_COMPLETION_ROOT=$work/here expect '' voqcmdline --port ''

# The file of --image, and what follows it.
expect 'notes.txt' voqcmdline --image n
expect 'song one.mp3|songs' voqcmdline --image = so
expect "$all_commands" voqcmdline --image dump.img ''
expect 'list' voqcmdline --image=dump.img l

# The parameters of the commands, the command word in any case.
expect 'song one.mp3|songs' voqcmdline GET 3 so
expect 'notes.txt' voqcmdline -p 0x378 Get 3 n
expect '' voqcmdline put ''

# map takes --mapfile and its file.
expect '--mapfile' voqcmdline --image dump.img map -
expect "$files" voqcmdline --image dump.img map --mapfile ''
expect '' voqcmdline map --mapfile d.map ''

if ((failures > 0)); then
    echo "$failures command lines completed wrongly"
    exit 1
fi
