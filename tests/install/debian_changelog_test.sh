#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The Debian changelog made from a changelog in the project's form: the
# exact entries of a good one, and the refusals (the newest section is not
# the version being built, a section without items, a stray line, a date
# that does not exist), each of which leaves no changelog behind.
#
# Usage: debian_changelog_test.sh DEBIAN_CHANGELOG_SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# make CHANGELOG_TEXT: runs the script for version 1.1.0; the status is its own.
make() {
    printf '%s' "$1" >"$work/CHANGELOG.md"
    rm -f "$work/changelog"
    bash "$script" "$work/CHANGELOG.md" voqcmdline 1.1.0 'A Packager <packager@example.org>' "$work/changelog" \
        2>"$work/errors"
}

good='# Changelog

Text before the first section is not part of it.

## 1.1.0 (2026-02-28)

- A change whose text runs on
  over two lines.

- Another change.

## 1.0.0 (2025-12-31)

- The first version.
'
expected='voqcmdline (1.1.0) unstable; urgency=medium

  * A change whose text runs on
    over two lines.
  * Another change.

 -- A Packager <packager@example.org>  Sat, 28 Feb 2026 00:00:00 +0000

voqcmdline (1.0.0) unstable; urgency=medium

  * The first version.

 -- A Packager <packager@example.org>  Wed, 31 Dec 2025 00:00:00 +0000'
if ! make "$good"; then
    echo "FAIL: a good changelog is refused: $(cat "$work/errors")"
    failures=$((failures + 1))
elif [[ $(cat "$work/changelog") != "$expected" ]]; then
    printf 'FAIL: the Debian changelog reads\n%s\nnot\n%s\n' "$(cat "$work/changelog")" "$expected"
    failures=$((failures + 1))
fi

refused=(
    "the newest section is 1.0.0, not the project's version 1.1.0"$'\n'"## 1.0.0 (2025-12-31)"$'\n'"- x"$'\n'
    "the section of 2026-02-28 holds no item"$'\n'"## 1.1.0 (2026-02-28)"$'\n\n'"## 1.0.0 (2025-12-31)"$'\n'"- x"$'\n'
    "neither a '- ' item nor a continuation"$'\n'"## 1.1.0 (2026-02-28)"$'\n'"- x"$'\n'"* y"$'\n'
    "not a section heading"$'\n'"## 1.1.0 (28 Feb 2026)"$'\n'"- x"$'\n'"## 1.0.0 (2025-12-31)"$'\n'"- y"$'\n'
    "no section"$'\n'"# Changelog"$'\n'
    "2026-02-30 is no date"$'\n'"## 1.1.0 (2026-02-30)"$'\n'"- x"$'\n'
)
for case in "${refused[@]}"; do
    reason=${case%%$'\n'*}
    if make "${case#*$'\n'}"; then
        echo "FAIL: not refused ($reason)"
        failures=$((failures + 1))
    elif [[ $(cat "$work/errors") != *"$reason"* || -e $work/changelog || -e $work/changelog.tmp ]]; then
        echo "FAIL: refused with '$(cat "$work/errors")' or leaving a changelog, not for: $reason"
        failures=$((failures + 1))
    fi
done
((failures == 0))
