#!/usr/bin/env bash
# Stops what examples/start.sh started, by the pids it left in examples/crm/tmp:
# the web site at once, the daemon with SIGTERM (it takes about 10 s to exit).
set -euo pipefail
tmp=$(cd "$(dirname "$0")" && pwd)/crm/tmp

stop() { # stop PIDFILE NAME PROGRAM: only if that pid still runs PROGRAM
    local pid
    [ -s "$1" ] || return 0
    pid=$(cat "$1")
    if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "$3"; then
        echo "stopping the $2 (pid $pid)"
        kill -TERM "$pid"
        # The daemon's stop takes 10 s; one that has not exited in 40 is
        # stuck, and is killed.
        for _ in $(seq 200); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.2
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "the $2 did not stop in 40 s: killed" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$1"
}
stop "$tmp/www.pid" "web site" "php -S"
stop "$tmp/zez_iredid.pid" "daemon; it takes about 10 s" zez_iredid
