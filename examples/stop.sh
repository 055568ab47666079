#!/usr/bin/env bash
# Stops what examples/start.sh started, by the pids it left in examples/crm/tmp:
# the web site at once, the daemon with SIGTERM (it takes about 10 s to exit).
set -uo pipefail
tmp=$(cd "$(dirname "$0")" && pwd)/crm/tmp

stop() { # stop PIDFILE NAME PROGRAM: only if that pid still runs PROGRAM
    local pid
    [ -s "$1" ] || return 0
    pid=$(cat "$1")
    if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "$3"; then
        echo "stopping the $2 (pid $pid)"
        kill -TERM "$pid"
        while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
    fi
    rm -f "$1"
}
stop "$tmp/www.pid" "web site" "php -S"
stop "$tmp/zez_iredid.pid" "daemon; it takes about 10 s" zez_iredid
