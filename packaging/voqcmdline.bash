# Bash completion for voqcmdline.                               -*- shell-script -*-
# SPDX-License-Identifier: MIT
#
# Completes the options before the command word, the command words, and what
# each command takes: file names where it takes a file, folder names where it
# takes a folder. The value of --port completes the ppdev devices and the base
# addresses of the parallel ports the kernel lists, in hexadecimal as the
# program accepts them; the values of --trace and --image complete file names.

# What each command takes after its word, one kind per parameter: "file",
# "folder", "mapfile" (the option --mapfile), or "any" (nothing to offer).
# One line per command.
declare -gA _voqcmdline_commands=(
    [list]=''
    [get]='any file'
    [backup]='folder'
    [info]=''
    [dump]='file'
    [map]='mapfile file'
    [recover]='folder'
    [rescue]='folder'
)
# The options that take no value; -p and --port take the port, --trace and
# --image a file.
declare -ga _voqcmdline_flags=(--verify --single-pass --force --salvage --json -h --help --version)

# The ppdev devices and the base addresses of the ports the kernel lists.
# VOQCMDLINE_COMPLETION_ROOT, set by the tests only, puts a fake /dev and /proc
# in place of the machine's.
_voqcmdline_ports() {
    local root=${VOQCMDLINE_COMPLETION_ROOT-} entry base
    for entry in "$root"/dev/parport[0-9]*; do
        [[ -e $entry ]] && printf '%s\n' "${entry#"$root"}"
    done
    # base-addr holds the base and the high base, in decimal.
    for entry in "$root"/proc/sys/dev/parport/parport*/base-addr; do
        [[ -r $entry ]] && read -r base _ <"$entry" && [[ $base =~ ^[0-9]+$ ]] && printf '0x%X\n' "$base"
    done
}

_voqcmdline() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()

    # The options come first; the first other word, or the word after "--",
    # is the command word. bash splits "--port=VALUE" into "--port", "=" and
    # VALUE.
    local at=1 ended= option= value=ports
    while ((at < COMP_CWORD)); do
        option=${COMP_WORDS[at]}
        case $option in
            --) ended=1; at=$((at + 1)); break ;;
            -p) value=ports; at=$((at + 2)) ;;
            --port | --trace | --image)
                if [[ ${COMP_WORDS[at]} == --port ]]; then value=ports; else value=file; fi
                if [[ ${COMP_WORDS[at + 1]} == = ]]; then at=$((at + 3)); else at=$((at + 2)); fi ;;
            -p?* | --port=* | --trace=* | --image=*) at=$((at + 1)) ;;
            *)
                [[ " ${_voqcmdline_flags[*]} " == *" ${COMP_WORDS[at]} "* ]] || break
                at=$((at + 1)) ;;
        esac
    done
    if ((at > COMP_CWORD)); then
        # The value of --port, --trace or --image.
        if [[ $cur == = ]]; then cur=; fi
        if [[ $value == file ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$(_voqcmdline_ports)" -- "$cur")
        fi
        return
    fi
    if ((at == COMP_CWORD)); then
        if [[ $cur == -* && -z $ended ]]; then
            mapfile -t COMPREPLY < <(compgen -W "-p --port --trace --image ${_voqcmdline_flags[*]}" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "${!_voqcmdline_commands[*]}" -- "$cur")
        fi
        return
    fi

    # Command words are read in any case.
    local command=${COMP_WORDS[at],,}
    [[ -n $command && -n ${_voqcmdline_commands[$command]+known} ]] || return
    local -a kinds
    read -r -a kinds <<<"${_voqcmdline_commands[$command]}"
    case ${kinds[COMP_CWORD - at - 1]-} in
        file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        folder)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
        mapfile)
            [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W "--mapfile" -- "$cur") ;;
    esac
}

complete -F _voqcmdline voqcmdline
