#!/usr/bin/env bash
# The shipped logrotate snippet on a running daemon: the daemon never
# reopens its log, so after a forced rotation the copy must hold what was
# written before and the live file must hold what came after, from its
# first byte, without a hole of NUL bytes where the old content was.
# Usage: logrotate_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:?build directory}" && pwd)
require_tool logrotate
require_tool curl

make_work rotate

tree=$work/crm
make_tree "$tree"
log=$tree/logs/zez_iredid.log
# -debug: every query logs its user id, which tells the lines apart.
start_daemon "$build/zez_iredid" "$tree" -- -p {port} -s http://localhost/crm/ -debug ||
    fail "the daemon did not start"

# query_users PREFIX: five template queries, then wait for their log lines
# (a connection process writes them when it closes its log stream).
query_users() {
    local i
    for i in 1 2 3 4 5; do
        body "http://127.0.0.1:$port/?userid=$1$i&" >/dev/null || fail "query for $1$i"
    done
    wait_until 15 bash -c '[ "$(grep -sc "^userid: $1[1-5]\$" "$2")" = 5 ]' _ "$1" "$log" ||
        fail "the log lines for $1 did not all arrive"
}
query_users before

# The snippet as installed, pointed at this tree. As root the daemon runs
# as the web server's user, who owns the log directory, just as the shipped
# "su" line expects; anyone else rotates as themselves.
conf=$work/logrotate.conf
su_line=$(grep -E '^[[:space:]]*su ' "$top/packaging/zez_iredid.logrotate") || fail "the snippet has no su line"
[ "$(id -u)" = 0 ] || su_line="su $(id -un) $(id -gn)"
sed -e "s#^/[^ ]*zez_iredid.log #$log #" -e "s#^[[:space:]]*su .*#$su_line#" \
    "$top/packaging/zez_iredid.logrotate" >"$conf"
grep -q "^$log {" "$conf" || fail "the snippet's log path was not found to replace"
chmod 644 "$conf"
logrotate -f -s "$work/state" "$conf" || fail "logrotate failed"

rotated=$(ls "$tree/logs"/zez_iredid.log.1* 2>/dev/null | head -1)
[ -n "$rotated" ] || fail "no rotated copy in $(ls "$tree/logs")"
old=$work/old.log
zcat -f "$rotated" >"$old"

query_users after

head -n 1 "$old" | grep -qx 'ZEZ-Iredid is started' || fail "the copy does not begin with the start line"
[ "$(grep -c '^userid: before[1-5]$' "$old")" = 5 ] || fail "the copy lacks lines written before the rotation"
! grep -q '^userid: after' "$old" || fail "the copy holds lines written after the rotation"
has_no_nul "$old" || fail "the copy holds NUL bytes"

has_no_nul "$log" || fail "the live log holds NUL bytes where the old content was"
[ "$(head -c 13 "$log")" = "userid: after" ] || fail "the live log does not start with a new line: [$(head -c 40 "$log")]"
! grep -q '^userid: before' "$log" || fail "the live log still holds old lines"
echo "ok $test_name"
