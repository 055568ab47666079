# Helpers shared by the operations tests: a throw-away CRM tree and the
# daemon on a free port through the harness, stopped by pid; waiting and
# checking. Sourced, not run.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# logrotate lives in /usr/sbin, which a user's PATH often leaves out.
PATH=$PATH:/usr/sbin:/sbin
test_name=$(basename "$0" .sh)

fail() {
    echo "FAIL $test_name: $*" >&2
    exit 1
}

# A tool that CI must have: missing is a failure there, a skip elsewhere.
require_tool() {
    command -v "$1" >/dev/null 2>&1 && return 0
    [ "${CI:-}" = true ] && fail "$1 is not installed (scripts/install-deps.sh)"
    echo "SKIP $test_name: $1 is not installed"
    exit 77
}

# The harness's command line: trees, daemons, ports.
harness() {
    python3 "$top/harness/zez_harness.py" "$@"
}

# make_work NAME: a scratch directory in $work, which the web server's user
# can reach, and a stop of the daemon in $pid and removal of $work on exit.
make_work() {
    work=$(mktemp -d "/tmp/zez-ops-$1.XXXXXX")
    chmod 755 "$work"
    pid=
    trap 'stop_started; rm -rf "$work"' EXIT
}

stop_started() {
    [ -z "$pid" ] || harness stop "$pid" || echo "daemon $pid did not stop" >&2
}

# install_into DIR PREFIX BUILD: what "cmake --install" with PREFIX puts
# where, staged under DIR; prints nothing unless it fails.
install_into() {
    local out
    out=$(DESTDIR=$1 cmake --install "$3" --prefix "$2" 2>&1) || fail "cmake --install --prefix $2 failed: $out"
}

# make_tree DIR: a CRM tree configured as the example CRM is, with its
# template and agent 17, but without anything a run left in it.
make_tree() {
    harness tree "$1" --config "$top/examples/crm/config/conf.inc.php" \
        --template "$top/examples/crm/cti/zez_iredid.tpl" --users 17
}

# wait_until SECONDS COMMAND...: polls until the command succeeds.
wait_until() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# A zombie is as good as gone: its parent (the start-up process) is gone
# and whoever adopted it may be slow to reap it.
is_running() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

is_gone() {
    ! is_running "$1"
}

# start_daemon BINARY TREE [OPTION...] [-- ARG...]: the harness's start
# (a free port, the long form unless ARGs are given, {port} in them), which
# sets $port and $pid. When root, the daemon runs as the web server's user,
# like the unit, and the tree is handed over to it.
start_daemon() {
    local binary=$1 tree=$2 out as=()
    shift 2
    [ "$(id -u)" != 0 ] || as=(--user www-data)
    out=$(harness start "$binary" "$tree" "${as[@]}" "$@") || return 1
    read -r port pid <<<"$out"
}

# body URL: the answer's body; curl fails on anything but a complete answer.
body() {
    curl -sS --max-time 15 "$1"
}

# expect WHAT GOT WANT
expect() {
    [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"
}

has_no_nul() {
    [ "$(tr -d '\000' <"$1" | wc -c)" = "$(wc -c <"$1")" ]
}
