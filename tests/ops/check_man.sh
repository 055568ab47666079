#!/usr/bin/env bash
# The man page renders without a warning, and it explains every message the
# daemon's start-up and listener can print: a message added to the code
# without a word in the page fails here.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tool groff
require_tool man

page=$top/man/zez_iredid.8
said=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $said"
[ -z "$said" ] || fail "groff warns: $said"
text=$(MANWIDTH=80 man --warnings -l "$page" 2>"${TMPDIR:-/tmp}/zez-ops-man.$$") ||
    fail "man failed: $(cat "${TMPDIR:-/tmp}/zez-ops-man.$$")"
said=$(cat "${TMPDIR:-/tmp}/zez-ops-man.$$")
rm -f "${TMPDIR:-/tmp}/zez-ops-man.$$"
[ -z "$said" ] || fail "man warns: $said"

# The rendered text on one line, without hyphenation or font changes.
flat=$(printf '%s\n' "$text" | col -b | sed -e ':a' -e '/‐$/{N;s/‐\n *//;ba}' | tr -s ' \n\t' '   ')

# The console and log messages, as string literals in the code; a format's
# text is checked up to its first conversion.
count=0
while IFS= read -r literal; do
    message=${literal#\"}
    message=${message%\"}
    message=${message%\\n}
    message=${message%%%s*}
    [[ $flat == *"$message"* ]] || fail "the man page does not mention \"$message\""
    count=$((count + 1))
done < <(grep -ohE '"(ERROR: [^"]*|[A-Z][^"]*\\n)"' "$top"/src/startup/*.cpp "$top"/src/service/listener.cpp |
    grep -v '\\r\\n"' | sort -u)
[ "$count" -ge 10 ] || fail "found only $count messages in the code; has it moved?"
echo "ok $test_name ($count messages)"
