#!/usr/bin/env bash
# A man page renders without a warning; with a program and its bash completion, every long
# option that the program's --help prints is in the man page, and the completion offers
# exactly those options, so that the three cannot drift apart.
#
#   docs_test.sh MAN_PAGE [PROGRAM COMPLETION]
set -euo pipefail
page=$1 program=${2:-} completion=${3:-}
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

[ -f "$page" ] || { echo "FAIL: no man page $page (is scdoc installed?)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# In the C locale, the strictest: a character that has no ASCII form is a warning there.
LC_ALL=C MANWIDTH=100 man --warnings -l "$page" 2>"$work/warnings" |
    col -bx >"$work/page.txt"
if [ -s "$work/warnings" ]; then
    fail "$(basename "$page") renders with warnings:"
    cat "$work/warnings" >&2
fi
grep -q '^NAME' "$work/page.txt" || fail "$(basename "$page") renders no NAME section"
[ -z "$program" ] && exit $failed

name=$(basename "$program")
help=$("$program" --help) || { echo "FAIL: $name --help exits with status $?" >&2; exit 1; }
# An option's name ends where no hyphen follows: "--reset-after-..." in a sentence is none.
{ grep -oE -- '--[a-z][a-z0-9-]*[a-z0-9]-?' <<<"$help" || true; } | grep -v -- '-$' |
    sort -u >"$work/help" || true
for required in --help --version; do
    grep -qx -- "$required" "$work/help" || fail "$name --help does not list $required"
done

# A line may break after a hyphen inside an option: join such breaks before searching.
perl -0pe 's/-\n\s+/-/g' "$work/page.txt" >"$work/joined.txt"
while read -r option; do
    grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|\$)" "$work/joined.txt" ||
        fail "$option of $name --help is not in $(basename "$page")"
done <"$work/help"

# What the completion offers after "--", asked the way bash asks it.
bash -c '
    source "$1" || exit 1
    completion=$(complete -p "$2") || exit 1
    function=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<<"$completion")
    COMP_WORDS=("$2" --) COMP_CWORD=1 COMP_LINE="$2 --" COMP_POINT=${#COMP_LINE}
    "$function" "$2" -- "$2"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$name" | sort -u >"$work/offered" ||
    fail "$(basename "$completion") does not complete $name"
while read -r option; do fail "$option of $name --help is not offered by the completion"; done \
    < <(comm -23 "$work/help" "$work/offered")
while read -r option; do fail "the completion offers $option, which $name --help does not list"; done \
    < <(comm -13 "$work/help" "$work/offered")

[ $failed = 0 ] && echo "$name: $(wc -l <"$work/help") options, each in the man page and the completion"
exit $failed
