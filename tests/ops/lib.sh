# Helpers shared by the operations tests: a throw-away CRM tree, a free
# loopback port, starting and stopping the daemon by pid. Sourced, not run.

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

# A port nobody listens on now; never 5050, which the example tree uses.
free_port() {
    python3 - <<'PY'
import socket
while True:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    if port != 5050:
        print(port)
        break
PY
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
    [ -z "$pid" ] || stop_daemon "$pid" || echo "daemon $pid did not stop" >&2
}

# copy_daemon BUILD: a copy of the daemon in $work that the web server's
# user can run; the build may lie in a directory only root can enter.
copy_daemon() {
    cp "$1/zez_iredid" "$work/zez_iredid"
}

# install_into DIR PREFIX BUILD: what "cmake --install" with PREFIX puts
# where, staged under DIR; prints nothing unless it fails.
install_into() {
    local out
    out=$(DESTDIR=$1 cmake --install "$3" --prefix "$2" 2>&1) || fail "cmake --install --prefix $2 failed: $out"
}

# make_tree DIR: the example CRM tree without anything a run left in it.
make_tree() {
    local dir=$1 crm=$top/examples/crm
    mkdir -p "$dir/config" "$dir/cti" "$dir/logs" "$dir/tmp" "$dir/profiles/user17/tmp"
    cp "$crm/config/conf.inc.php" "$dir/config/"
    cp "$crm/cti/zez_iredid.tpl" "$dir/cti/"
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

# stop_daemon PID: SIGTERM, then wait for the daemon's 10-second shutdown.
stop_daemon() {
    local pid=$1
    is_running "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    wait_until 25 is_gone "$pid"
}

# start_daemon BINARY TREE ARGS...: runs BINARY as ./zez_iredid from
# TREE/cti, as the example tree and the systemd unit do. When root, it runs
# as the web server's user, like the unit, so the tree is handed over to it.
start_daemon() {
    local binary=$1 tree=$2
    shift 2
    if [ "$(id -u)" = 0 ]; then
        chown -R www-data:www-data "$tree"
        (cd "$tree/cti" && setpriv --reuid=www-data --regid=www-data --clear-groups -- \
            bash -c 'exec -a ./zez_iredid "$0" "$@"' "$binary" "$@")
    else
        (cd "$tree/cti" && exec -a ./zez_iredid "$binary" "$@")
    fi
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
