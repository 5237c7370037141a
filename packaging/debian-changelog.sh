#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Writes the Debian changelog of the package from CHANGELOG.md: each section
# "## VERSION (YYYY-MM-DD)" becomes an entry, its "- " items the entry's
# items, signed by the package's maintainer on that date.
#
# Usage: debian-changelog.sh CHANGELOG.md PACKAGE VERSION MAINTAINER OUTPUT
# Fails, writing nothing, when the newest section is not VERSION, a section
# holds no item, or a line of a section is neither an item nor a
# continuation.
set -euo pipefail
input=$1
package=$2
version=$3
maintainer=$4
output=$5

fail() {
    echo "$input:$number: $1" >&2
    exit 1
}

trap 'rm -f "$output.tmp"' EXIT
date=
items=0
number=0
sign() {
    ((items > 0)) || fail "the section of $date holds no item"
    local stamp
    stamp=$(date -u -R -d "$date" 2>/dev/null) || fail "$date is no date"
    printf '\n -- %s  %s\n' "$maintainer" "$stamp"
}

{
    while IFS= read -r line || [[ -n $line ]]; do
        number=$((number + 1))
        if [[ $line =~ ^##\ ([^ ]+)\ \(([0-9]{4}-[0-9]{2}-[0-9]{2})\)$ ]]; then
            if [[ -n $date ]]; then
                sign
                echo
            elif [[ ${BASH_REMATCH[1]} != "$version" ]]; then
                fail "the newest section is ${BASH_REMATCH[1]}, not the project's version $version"
            fi
            date=${BASH_REMATCH[2]}
            items=0
            printf '%s (%s) unstable; urgency=medium\n\n' "$package" "${BASH_REMATCH[1]}"
        elif [[ $line == '## '* ]]; then
            fail "not a section heading: '## VERSION (YYYY-MM-DD)'"
        elif [[ -n $date ]]; then
            case $line in
                '- '*) items=$((items + 1)); printf '  * %s\n' "${line#- }" ;;
                '  '[!\ ]*) ((items > 0)) || fail "a continuation before the first item"; printf '  %s\n' "$line" ;;
                '') ;;
                *) fail "neither a '- ' item nor a continuation indented by two blanks" ;;
            esac
        fi
    done <"$input"
    [[ -n $date ]] || fail "no section '## VERSION (YYYY-MM-DD)'"
    sign
} >"$output.tmp"
mv "$output.tmp" "$output"
