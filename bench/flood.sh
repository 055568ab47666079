#!/usr/bin/env bash
# One client floods a daemon with waiting queries while 100 agents poll it
# once a second and a CRM makes calls now and then: how the agents' polls
# fare, how many processes the daemon holds, and how soon it lets them go
# once the flood's client has closed everything.
#
#   bench/flood.sh [--binary PATH --label NAME] [--rounds R] [--queries N] [--agents A]
#                  [--hold S] [--waits-in-total N] [--flood-dirs] [--out DIR]
#
# Builds the daemon as bench/run.sh does (Release, build-bench/), unless
# --binary names another one (an earlier build, say, labelled with --label),
# and the load tools. Each round lays out a throw-away CRM tree with users
# 1-A (default 100) through the harness, its conf.inc.php setting the
# caps on waits (8 per user id, N in total, default 4,096: the daemon's own
# defaults on a host with no lower process limit), and starts the daemon on
# a free loopback port; as root, in a cgroup v2 group of its own, so that its
# processes can be counted (else they are found in /proc by their parent).
#
#   0 s       bench/agents.c: A agents poll without waiting once a second
#             each, and a CRM process makes a call every 2 s to one of them
#             (renamed into place; each call checked delivered once, whole,
#             to its own agent); every poll is logged, connect to whole answer
#   0-10 s    bench/flood.c counts the daemon's processes: the idle count
#   10 s      it opens N queries (default 5,000) with wait=50 for user ids
#             100001 on, as fast as the kernel takes them, and holds them;
#             what the daemon answers at once is read and closed. Those ids
#             have no directory in profiles/, as an attacker's would not;
#             with --flood-dirs they have one, as agents' own tabs would
#   10+S s    it closes every query still open (S: --hold, default 30), and
#             counts the processes until they are back to the idle count,
#             for at most 75 s
#   then      the agents go on for 10 s more, and stop
#
# The daemon's memory (PSS, summed over its processes) is sampled in the
# middle of the hold, as root. Per round DIR (default build-bench/flood)
# gets LABEL-ROUND-*: what each tool wrote, and run-LABEL-ROUND.json; the
# summary of every run in DIR (earlier labels' too) goes to summary.md and is
# printed, with the goals: the agents' p99 during the flood at most 100 ms
# (a failed poll counts as slower than any); the daemon's processes never
# more than its cap in total and itself beside the plain polls in flight,
# that is, the processes it holds (those seen alive 2 s or more) never more
# than 1 + the cap; and back to the idle count (the most seen before the
# flood) within 60 s of the flood's close. Timings are printed,
# never judged: the exit status is 1 only when a call was lost, duplicated or
# wrong, an answer was wrong or a notification file was left behind.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
here=$top/bench

binary= label= rounds=1 queries=5000 agents=100 hold=30 total=4096 flood_dirs=0 out=$top/build-bench/flood
before=10 after=10 release=75 per_user=8 first_flood_user=100001
while [ $# -gt 0 ]; do
    case $1 in
    --binary) binary=$(realpath "$2"); shift ;;
    --label) label=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --queries) queries=$2; shift ;;
    --agents) agents=$2; shift ;;
    --hold) hold=$2; shift ;;
    --waits-in-total) total=$2; shift ;;
    --flood-dirs) flood_dirs=1 ;;
    --out) out=$2; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
    esac
    shift
done
# Bounded: 5 rounds, 20,000 queries, 1,000 agents, two minutes of hold.
[ "$rounds" -le 5 ] && [ "$queries" -le 20000 ] && [ "$agents" -le 1000 ] && [ "$hold" -le 120 ] ||
    { echo "at most 5 rounds, 20,000 queries, 1,000 agents and a 120-s hold" >&2; exit 2; }
[ "$agents" -lt "$first_flood_user" ] || { echo "the agents' user ids would meet the flood's" >&2; exit 2; }

. "$here/lib.sh"

echo "== building"
if [ -z "$binary" ]; then
    build_daemon
    binary=$bin/zez_iredid
    label=${label:-current}
fi
label=${label:-other}
build_tool agents
build_tool flood
mkdir -p "$out"
rm -f "$out/$label"-* "$out/run-$label"-*.json

describe_machine
echo "== $machine; $limits"
# Every process of the flood takes a pid of the host's; leave the rest of
# the host room.
in_use=$(awk '{ split($4, n, "/"); print n[2] }' /proc/loadavg)
if [ $(($(cat /proc/sys/kernel/pid_max) - in_use)) -lt $((queries + agents + 2000)) ]; then
    echo "too few pids left for $queries queries: $in_use of $(cat /proc/sys/kernel/pid_max) in use" >&2
    exit 1
fi

work=$(mktemp -d /tmp/zez-flood.XXXXXX)
group=
if [ "$(id -u)" = 0 ]; then new_group flood || group=; fi
daemon= agents_tool= flood_tool=
stop_tools() {
    local p
    for p in $flood_tool $agents_tool; do
        kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    flood_tool= agents_tool=
}
finish() {
    stop_tools
    stop_run
}
trap finish EXIT
trap 'exit 130' INT TERM
zero_answer "$work/zero.ans"

failed=0
# run_round ROUND: one daemon, the agents and the flood against it, the report.
run_round() {
    local r=$1 name=$label-$1 tree=$work/crm-$1 started port counting status=0 users=1-$agents
    [ "$flood_dirs" = 0 ] || users="$users,$first_flood_user-$((first_flood_user + queries - 1))"
    harness tree "$tree" --users "$users"
    printf "\$config['cti_waits_per_user'] = '%d';\n\$config['cti_waits_in_total'] = '%d';\n" "$per_user" "$total" \
        >>"$tree/config/conf.inc.php"
    started=$(harness start "$binary" "$tree" --crm-url http://localhost/crm/)
    read -r port daemon <<<"$started"
    if [ -n "$group" ]; then
        echo "$daemon" >"$group/cgroup.procs"
        counting=(-g "$group")
    else
        counting=(-P "$daemon")
    fi
    python3 "$here/agents_report.py" sample "" >"$out/$name-before.json"
    "$tools/agents" -m poll -p "$port" -n "$agents" -R 1 -d $((before + hold + release + after + 10)) -c 0.5 \
        -P "$tree/profiles" -A "$work/zero.ans" -l "$out/$name-polls.tsv" -o "$out/$name-calls.tsv" \
        >"$out/$name-agents.json" &
    agents_tool=$!
    "$tools/flood" -p "$port" -n "$queries" -u "$first_flood_user" -W 50 -B "$before" -H "$hold" -L "$release" \
        "${counting[@]}" -A "$work/zero.ans" -o "$out/$name" >"$out/$name-flood.json" &
    flood_tool=$!
    if [ -n "$group" ]; then
        sleep $((before + hold / 2))
        nice python3 "$here/agents_report.py" sample "$group" >"$out/$name-memory.json"
    fi
    local flood_status=0 agents_status=0
    wait "$flood_tool" || flood_status=$?
    flood_tool=
    python3 "$here/agents_report.py" sample "" >"$out/$name-after.json"
    sleep "$after"
    kill -TERM "$agents_tool"
    wait "$agents_tool" || agents_status=$?
    agents_tool=
    harness stop "$daemon"
    daemon=
    # A notification claimed but never deleted would be left under its claim name.
    local left
    left=$(find "$tree/profiles" -name '*incoming_call*' | wc -l)
    [ "$agents_status" -gt "$flood_status" ] && status=$agents_status || status=$flood_status
    local extra
    extra=$(printf '{"label": "%s", "round": %d, "binary": "%s", "started": %d, "machine": "%s", "limits": "%s", ' \
        "$label" "$r" "$binary" "$(date +%s)" "$machine" "$limits")
    extra+=$(printf '"caps": {"per_user": %d, "in_total": %d}, "flood_dirs": %d, "files_left": %d, "tool_status": %d}' \
        "$per_user" "$total" "$flood_dirs" "$left" "$status")
    python3 "$here/flood_report.py" run "$out" "$name" "$extra" || failed=1
}

echo "== $rounds round(s): $queries waiting queries held ${hold}s, $agents agents polling, daemon $binary"
for r in $(seq 1 "$rounds"); do
    echo "-- $label, round $r ($(date -u +%T) UTC, load: $(cut -d' ' -f1-3 /proc/loadavg))"
    run_round "$r"
done

python3 "$here/flood_report.py" summary "$out" >"$out/summary.md"
cat "$out/summary.md"
if [ $failed = 1 ]; then
    echo "FAILED: a call was lost, duplicated or wrong, an answer was wrong, or a tool could not run; see $out" >&2
    exit 1
fi
