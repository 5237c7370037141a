# What the setuid tests share; sourced. The unprivileged user and the way to
# become it, the verdicts, and the conditions without which a setuid-root copy
# cannot be made: the verdict is then "skipped" (exit status 77).

user=65534
as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "a setuid-root copy needs root to make"
command -v setpriv >/dev/null || skip "setpriv is missing"
