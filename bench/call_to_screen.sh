#!/usr/bin/env bash
# Call to screen: the time from the CRM writer's rename of a notification to
# the call's pop-up in the agent page's DOM, in headless Chromium, for both
# ways of reaching the daemon (through nginx over HTTPS, and straight from
# the daemon's port), and for both kinds of poll: waiting ones (the client
# script's default, wait=25&: the daemon holds the poll until the call comes)
# and plain ones once a second (the page's wait=0). Calls come at random
# moments of the poll beat, one at a time.
#
#   bench/call_to_screen.sh [CALLS] [--agents N] [--sip] [--out DIR]      (default 100 calls per run)
#
# With --agents, N other agents wait on the same daemon meanwhile
# (bench/agents.sh --hold), as on a busy host.
# With --sip each call starts as a SIP INVITE sent to Kamailio on loopback,
# whose shipped snippet asks the CRM's call hook, which writes the call: the
# time is from the INVITE's sending to the pop-up, with waiting polls only.
# Prints p50/p90/p99 per way and poll kind, and writes each run's figures as
# JSON to DIR/WAY-POLL.json (default DIR: build-bench/call-to-screen, or
# build-bench/invite-to-screen with --sip). Each run takes about CALLS
# seconds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
calls=100 agents=0 out= polls=(wait plain) sip=()
while [ $# -gt 0 ]; do
    case $1 in
    --out) out=$2; shift ;;
    --agents) agents=$2; shift ;;
    --sip) sip=(--sip) polls=(wait) ;;
    [0-9]*) calls=$1 ;;
    *) echo "usage: $0 [CALLS] [--agents N] [--sip] [--out DIR]" >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$out" ]; then
    out=$top/build-bench/call-to-screen
    [ ${#sip[@]} = 0 ] || out=$top/build-bench/invite-to-screen
fi
[ "$calls" -le 1000 ] || { echo "at most 1000 calls" >&2; exit 2; }

cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DZEZ_TESTS=OFF >/dev/null
cmake --build "$top/build-bench" -j2 --target zez_iredid >/dev/null
mkdir -p "$out"
echo "$(date -u +%FT%TZ) $(nproc) cores, $agents other agents waiting, load: $(cut -d' ' -f1-3 /proc/loadavg)"
for way in proxy direct; do
    for poll in "${polls[@]}"; do
        python3 "$top/bench/call_to_screen.py" "$top/build-bench/zez_iredid" "$way" \
            --calls "$calls" --poll "$poll" --agents "$agents" "${sip[@]}" --out "$out/$way-$poll.json"
    done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$out" "${polls[@]}" <<'PY'
import json, os, sys
print("%-7s %-6s %6s %9s %9s %9s %9s" % ("way", "polls", "calls", "p50", "p90", "p99", "max"))
for way in ("proxy", "direct"):
    for poll in sys.argv[2:]:
        with open(os.path.join(sys.argv[1], "%s-%s.json" % (way, poll))) as figures:
            f = json.load(figures)
        print("%-7s %-6s %6d %6.1f ms %6.1f ms %6.1f ms %6.1f ms"
              % (way, poll, f["calls"], f["p50_ms"], f["p90_ms"], f["p99_ms"], f["max_ms"]))
PY
