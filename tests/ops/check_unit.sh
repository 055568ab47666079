#!/usr/bin/env bash
# The systemd unit as the package installs it: systemd-analyze finds nothing
# to say about it, and its command line, run the way systemd runs it (the
# "@" form, its Environment, WorkingDirectory and User) on a CRM tree laid
# out like its defaults, starts the daemon so that systemd would accept it:
# the start command exits 0 with the pid file already in PIDFile,
# everything the daemon writes lies under ReadWritePaths, and SIGTERM ends
# it within TimeoutStopSec.
# Usage: check_unit.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:?build directory}" && pwd)
require_tool systemd-analyze
require_tool curl

make_work unit
install_into "$work/root" /usr "$build"
unit=$work/root/usr/lib/systemd/system/zez_iredid.service

# unit_value KEY: the last setting of KEY, as systemd would take it.
unit_value() {
    sed -n "s/^$1=//p" "$unit" | tail -n 1
}

# systemd-analyze verify looks for the daemon and the man page where the
# unit names them; here they are staged under $work/root.
installed=$(unit_value ExecStart | awk '{print $1}')
installed=${installed#@}
[ -x "$work/root$installed" ] || fail "ExecStart names $installed, which the install did not put there"
sed "s#$installed #$work/root$installed #" "$unit" >"$work/zez_iredid.service"
said=$(MANPATH=$work/root/usr/share/man systemd-analyze verify "$work/zez_iredid.service" 2>&1) ||
    fail "systemd-analyze verify failed: $said"
[ -z "$said" ] || fail "systemd-analyze verify warns: $said"

# The daemon detaches: any type but forking would have systemd take the
# start-up process, which exits, for the service.
expect Type "$(unit_value Type)" forking

# The unit's defaults place the CRM in one directory; move it to a tree.
workdir=$(unit_value WorkingDirectory)
crm_root=$(dirname "$workdir")
tree=$work/crm
make_tree "$tree"
relocate() { echo "$tree${1#"$crm_root"}"; }
pidfile=$(relocate "$(unit_value PIDFile)")
read -r -a writable <<<"$(unit_value ReadWritePaths)"

# ExecStart as systemd expands it: ${NAME} from Environment, with the port
# moved to a free one as an operator's drop-in would ({port}: the harness
# puts a free one there).
declare -A env
read -r -a assignments <<<"$(unit_value Environment)"
for assignment in "${assignments[@]}"; do
    env[${assignment%%=*}]=${assignment#*=}
done
[ -n "${env[ZEZ_IREDID_PORT]:-}" ] || fail "Environment sets no ZEZ_IREDID_PORT"
env[ZEZ_IREDID_PORT]={port}
read -r -a words <<<"$(unit_value ExecStart)"
[ "${words[0]:0:1}" = @ ] || fail "ExecStart does not choose argument 0 with @"
args=()
for word in "${words[@]:2}"; do
    while [[ $word =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
        name=${BASH_REMATCH[1]}
        [ -n "${env[$name]+set}" ] || fail "ExecStart uses \${$name}, which Environment does not set"
        word=${word//\$\{$name\}/${env[$name]}}
    done
    args+=("$word")
done
# The harness runs the daemon as www-data, with that user's group, when root.
expect "User" "$(unit_value User)" www-data
expect "Group" "$(unit_value Group)" www-data
expect "WorkingDirectory, moved to the tree" "$(relocate "$workdir")" "$tree/cti"

start_daemon "$build/zez_iredid" "$tree" --argv0 "${words[1]}" -- "${args[@]}" 2>"$work/start.err" ||
    fail "ExecStart failed: $(cat "$work/start.err")"
# Read at once: systemd reads PIDFile as soon as the start command exits.
[ -s "$pidfile" ] || fail "no pid file at $pidfile when the start command exited"
expect "PIDFile" "$(cat "$pidfile")" "$pid"
is_running "$pid" || fail "pid file names $pid, which is not running"
expect "self-test" "$(body "http://127.0.0.1:$port/?SELFTEST")" OK

# under_writable PATH: the path lies in one of ReadWritePaths.
under_writable() {
    local path entry
    path=$(realpath "$1")
    for entry in "${writable[@]}"; do
        entry=$(relocate "${entry#-}")
        case "$path/" in "$(realpath "$entry")"/*) return 0 ;; esac
    done
    return 1
}
under_writable "$tree/logs/zez_iredid.log" || fail "the log is outside ReadWritePaths"
under_writable "$pidfile" || fail "the pid file is outside ReadWritePaths"
under_writable "$tree/profiles/user17/tmp" || fail "the notifications are outside ReadWritePaths"

stop_timeout=$(unit_value TimeoutStopSec)
stop_timeout=${stop_timeout%s}
[ "$stop_timeout" -ge 20 ] || fail "TimeoutStopSec=$stop_timeout leaves no room over the daemon's 10-second wait"
started=$SECONDS
kill -TERM "$pid"
wait_until "$stop_timeout" is_gone "$pid" || fail "SIGTERM did not end the daemon within ${stop_timeout}s"
pid=
[ ! -e "$pidfile" ] || fail "the pid file outlived the daemon"
echo "ok $test_name (stopped in $((SECONDS - started)) s)"
