#!/usr/bin/env bash
# A thousand agents against one daemon, waiting (wait=25) or polling once a
# second, with a CRM making a call a second to a random agent: what the
# daemon's host spends (CPU, memory) and how fast a call reaches its agent.
#
#   bench/agents.sh [--seconds S] [--rounds R] [--agents N] [--modes "waiting polling"]
#                   [--calls-per-second C] [--wait W] [--out DIR]
#
# Builds the daemon as bench/run.sh does (Release, build-bench/), lays out a
# throw-away CRM tree with N users (default 1,000) through the harness,
# and for each round and mode starts a daemon of its own on a free loopback
# port, in a cgroup v2 group of its own (so that its counter, cpu.stat
# usage_usec, covers the connection processes too; needs root), and runs
# bench/agents.c against it for S seconds (default 120) after a 5-second
# ramp in which the agents connect:
#   waiting  every agent polls with wait=W (default 25), reads the answer to
#            its end and polls again at once;
#   polling  every agent polls without waiting once a second, the agents
#            spread evenly over the second.
# The CRM (a process of the load tool) writes each call's notification under
# a temporary name in the user's tmp/ directory and renames it into place;
# the agent's side checks every answer byte for byte and every call delivered
# exactly once, whole, to its own agent, and times call to answer (rename to
# the whole answer read). Memory is sampled in the middle of the window: PSS
# and RSS summed over every process in the cgroup (the daemon and its
# connection processes, from /proc/PID/smaps_rollup), and the kernel's
# Slab + KernelStack + PageTables from /proc/meminfo, against a sample taken
# with the daemon idle just before the agents start (machine-wide: anything
# else running moves it too, and it counts both ends of every loopback
# connection, the load tool's sockets included).
# Writes run-ROUND-MODE.json, calls-ROUND-MODE.tsv, metrics-ROUND-MODE.txt
# and metrics-ROUND-MODE-mid.txt (the daemon's own figures, scraped at the
# end of the run and in its middle) and summary.md to DIR (default
# build-bench/agents) and prints the summary. Exits 1 when a call
# was lost, duplicated or wrong, or a request failed.
#
# Holding agents for another measurement (the call-to-screen one in the
# browser, say): N agents waiting on a daemon already running, with user ids
# from U on (default 1001; keep the browser's own user out of the range, or
# these agents take its calls), for S seconds, no calls made:
#
#   bench/agents.sh --hold 1000 --port PORT --tree CRM_TREE --seconds 300 [--first-user 1001]
#
# It makes CRM_TREE/profiles/user<U..U+N-1>/tmp where missing (--profiles DIR
# for profiles elsewhere), says on standard error when all the agents are
# waiting ("agents: all N agents waiting"), prints one JSON line at the end,
# and exits 1 if a request failed; Ctrl-C or SIGTERM ends it early.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
here=$top/bench

seconds=120 rounds=1 agents=1000 modes="waiting polling" rate=1 wait=25 out=$top/build-bench/agents
hold=0 port= tree= profiles= first=1001 ramp=5
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --agents) agents=$2; shift ;;
    --modes) modes=$2; shift ;;
    --calls-per-second) rate=$2; shift ;;
    --wait) wait=$2; shift ;;
    --out) out=$2; shift ;;
    --hold) hold=$2; shift ;;
    --port) port=$2; shift ;;
    --tree) tree=$2; shift ;;
    --profiles) profiles=$2; shift ;;
    --first-user) first=$2; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
    esac
    shift
done
# Bounded: at most an hour a window, 5 rounds, 5,000 agents.
[ "${seconds%.*}" -le 3600 ] && [ "$rounds" -le 5 ] && [ "$agents" -le 5000 ] && [ "$hold" -le 5000 ] ||
    { echo "at most 3600 s, 5 rounds and 5,000 agents" >&2; exit 2; }

. "$here/lib.sh"

tool=
stop_tool() {
    [ -n "$tool" ] || return 0
    kill -TERM "$tool" 2>/dev/null || true
    wait "$tool" 2>/dev/null || true
    tool=
}

if [ "$hold" -gt 0 ]; then
    [ -n "$port" ] && [ -n "$tree" ] || { echo "--hold needs --port and --tree" >&2; exit 2; }
    profiles=${profiles:-$tree/profiles}
    [ -d "$profiles" ] || { echo "no profiles directory $profiles" >&2; exit 2; }
    build_tool agents
    work=$(mktemp -d /tmp/zez-hold.XXXXXX)
    trap 'stop_tool; rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
    harness users "$profiles" "$first-$((first + hold - 1))"
    zero_answer "$work/zero.ans"
    wait_port "$port"
    echo "holding $hold agents (users $first-$((first + hold - 1)), wait=$wait) on port $port for ${seconds}s after a ${ramp}s ramp"
    "$tools/agents" -m wait -p "$port" -n "$hold" -u "$first" -W "$wait" -R "$ramp" -d "$seconds" -D 0 \
        -A "$work/zero.ans" &
    tool=$!
    status=0
    wait "$tool" || status=$?
    tool=
    exit $status
fi

[ "$(id -u)" = 0 ] || { echo "needs root, for a cgroup of the daemon's own" >&2; exit 1; }

echo "== building"
build_all
build_tool agents
mkdir -p "$out"
rm -f "$out"/run-*.json "$out"/calls-*.tsv "$out"/metrics-*.txt
work=$(mktemp -d /tmp/zez-agents.XXXXXX)
group=
new_group agents || { echo "no writable cgroup v2 hierarchy" >&2; exit 1; }
daemon=
finish() {
    stop_tool
    stop_run
}
trap finish EXIT
trap 'exit 130' INT TERM

describe_machine
echo "== $machine; $limits"
if [ "$(cat /proc/sys/kernel/pid_max)" -lt $((agents * 2)) ] || [ "$(ulimit -Hn)" -lt $((agents + 64)) ]; then
    echo "limits too low for $agents agents: $limits" >&2
    exit 1
fi

tree=$work/crm
harness tree "$tree" --users "1-$agents"
zero_answer "$work/zero.ans"

failed=0
# run_mode ROUND MODE: one daemon, one run of the load tool, the samples.
run_mode() {
    local r=$1 mode=$2 m started port status=0 name=$1-$2
    [ "$mode" = waiting ] && m=wait || m=poll
    started=$(harness start "$bin/zez_iredid" "$tree" --crm-url http://localhost/crm/)
    read -r port daemon <<<"$started"
    echo "$daemon" >"$group/cgroup.procs"
    python3 "$here/agents_report.py" sample "$group" >"$work/before.json"
    "$tools/agents" -m "$m" -p "$port" -n "$agents" -W "$wait" -R "$ramp" -d "$seconds" -c "$rate" \
        -P "$tree/profiles" -A "$work/zero.ans" -g "$group" -o "$out/calls-$name.tsv" >"$work/tool.json" &
    tool=$!
    sleep "$(awk -v r="$ramp" -v s="$seconds" 'BEGIN { print r + s / 2 }')"
    python3 "$here/agents_report.py" sample "$group" >"$work/mid.json"
    curl -sS --max-time 10 "http://127.0.0.1:$port/metrics" >"$out/metrics-$name-mid.txt" || true
    wait "$tool" || status=$?
    tool=
    python3 "$here/agents_report.py" sample "" >"$work/after.json"
    curl -sS --max-time 10 "http://127.0.0.1:$port/metrics" >"$out/metrics-$name.txt" || true
    harness stop "$daemon"
    daemon=
    # A notification claimed but never deleted would be left under its claim name.
    local left
    left=$(find "$tree/profiles" -name '*incoming_call*' | wc -l)
    python3 "$here/agents_report.py" merge "$out/run-$name.json" "$work/tool.json" "$work/before.json" \
        "$work/mid.json" "$work/after.json" \
        "{\"round\": $r, \"mode\": \"$mode\", \"machine\": \"$machine\", \"limits\": \"$limits\", \"files_left\": $left, \"tool_status\": $status}"
    echo "round $r $mode: $(cat "$work/tool.json")"
    if [ "$status" != 0 ] || [ "$left" != 0 ]; then
        echo "FAILED: round $r $mode (tool status $status, $left notification files left)" >&2
        find "$tree/profiles" -name '*incoming_call*' -delete
        failed=1
    fi
}

echo "== $rounds round(s) of ${seconds}s, modes: $modes; $agents agents, $rate call(s)/s, wait=$wait"
for r in $(seq 1 "$rounds"); do
    for mode in $modes; do
        echo "-- round $r, $mode ($(date -u +%T) UTC, load: $(cut -d' ' -f1-3 /proc/loadavg))"
        run_mode "$r" "$mode"
    done
done

python3 "$here/agents_report.py" summary "$out" >"$out/summary.md"
cat "$out/summary.md"
if [ $failed = 1 ]; then
    echo "FAILED: a call was lost, duplicated or wrong, or a request failed; see $out" >&2
    exit 1
fi
