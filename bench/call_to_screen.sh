#!/usr/bin/env bash
# Call to screen: the time from the CRM writer's rename of a notification to
# the call's pop-up in the agent page's DOM, in headless Chromium, polling
# once a second, for both ways of reaching the daemon (through nginx over
# HTTPS, and straight from the daemon's port). Calls come at random moments
# of the poll beat, one at a time.
#
#   bench/call_to_screen.sh [CALLS] [--out DIR]      (default 100 calls per way)
#
# Prints p50/p90/p99 per way and writes them as JSON to DIR (default
# build-bench/call-to-screen). Each way takes about CALLS seconds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
calls=100 out=$top/build-bench/call-to-screen
while [ $# -gt 0 ]; do
    case $1 in
    --out) out=$2; shift ;;
    [0-9]*) calls=$1 ;;
    *) echo "usage: $0 [CALLS] [--out DIR]" >&2; exit 2 ;;
    esac
    shift
done
[ "$calls" -le 1000 ] || { echo "at most 1000 calls" >&2; exit 2; }

cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DZEZ_TESTS=OFF >/dev/null
cmake --build "$top/build-bench" -j2 --target zez_iredid >/dev/null
mkdir -p "$out"
echo "$(date -u +%FT%TZ) $(nproc) cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
for way in proxy direct; do
    python3 "$top/tests/browser/test_agent_page.py" "$top/build-bench/zez_iredid" "$way" \
        --measure "$calls" --out "$out/$way.json"
done
