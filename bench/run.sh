#!/usr/bin/env bash
# Measures the daemon against the floor of its process model (a minimal
# fork-per-connection server, linked dynamically and statically) and against
# what an operator would otherwise run (nginx with a static file, nginx with
# php-fpm running the same poll in PHP), all on loopback, interleaved in
# rounds so that the machine's other load falls on every server alike.
#
#   bench/run.sh [--quick] [--rounds N] [--seconds S] [--out DIR]
#                [--variant NAME=BINARY]...
#
# --quick (what CI runs): one round of 1-second cells, no peers, no plot;
# it fails only when an answer is wrong or a request fails.
# --variant adds another build of the daemon (a release build of an earlier
# version, say) to every cell the daemon runs, under NAME.
# Writes results.tsv, memory.tsv, summary.md and (full runs) plot.png to DIR
# (default build-bench/bench-out). Exits 1 when any request failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
here=$top/bench

rounds=4 seconds=2 quick=0 out=$top/build-bench/bench-out
variants=()
while [ $# -gt 0 ]; do
    case $1 in
    --quick) quick=1 rounds=1 seconds=1 ;;
    --rounds) rounds=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --out) out=$2; shift ;;
    --variant) variants+=("$2"); shift ;;
    *) echo "usage: $0 [--quick] [--rounds N] [--seconds S] [--out DIR] [--variant NAME=BINARY]..." >&2; exit 2 ;;
    esac
    shift
done
# Bounded: no more than 10 s per cell and 10 rounds.
[ "$rounds" -le 10 ] && [ "${seconds%.*}" -le 10 ] || { echo "at most 10 rounds of 10 s cells" >&2; exit 2; }

. "$here/lib.sh"

echo "== building"
build_all
[ $quick = 1 ] || install_peers
mkdir -p "$out"
work=$(mktemp -d /tmp/zez-bench.XXXXXX)
trap stop_all EXIT

echo "== starting servers in $work"
# Each build serves a 1 KB template as NAME, 64 KB as NAME-64k, 1 MB as NAME-1m.
builds=("daemon=$bin/zez_iredid" "${variants[@]}")
names=()
for b in "${builds[@]}"; do
    names+=("${b%%=*}")
    start_daemon "${b%%=*}" "$work/${b%%=*}" 64 1024 "${b#*=}"
    start_daemon "${b%%=*}-64k" "$work/${b%%=*}-64k" 64 65536 "${b#*=}"
    start_daemon "${b%%=*}-1m" "$work/${b%%=*}-1m" 64 1048576 "${b#*=}"
done
start_daemon users10 "$work/users10" 10 1024 "$bin/zez_iredid"
start_daemon users10k "$work/users10k" 10000 1024 "$bin/zez_iredid"
start_floor floor-static "$tools/floor-static" "$work/floor-static"
start_floor floor-dynamic "$tools/floor-dynamic" "$work/floor-dynamic"
[ $quick = 1 ] || start_peers "$work/peers"

echo "== daemon memory at rest and after 100,000 requests"
measure_daemon_memory daemon 100000 "$out/memory.tsv" "${names[@]}"

echo "== cells: $rounds round(s) of ${seconds}s each"
main=(floor-static floor-dynamic "${names[@]}")
[ $quick = 1 ] || main+=(nginx-static nginx-php)
cells=()
for c in 1 8 64; do
    for s in "${main[@]}"; do
        for w in zero note template; do cells+=("$s $w $c"); done
    done
done
for s in users10 users10k; do cells+=("$s zero 8"); done
for n in "${names[@]}"; do
    for s in "$n-64k" "$n-1m"; do
        for w in zero template; do cells+=("$s $w 8"); done
    done
done
# nginx serving each build's rendered answer as a file: the cost of the bytes alone.
[ $quick = 1 ] || cells+=("nginx-64k template 8" "nginx-1m template 8")
[ $quick = 1 ] && cells+=("daemon-1m template 64")

printf 'round\tserver\tworkload\tc\tok\terrors\trps\tp50_us\tp99_us\trefused\treset\tshort\ttimeout\twrong\tother\n' >"$out/results.tsv"
failed=0
for r in $(seq 1 "$rounds"); do
    # A new order each round, so no server always follows the same one.
    while read -r s w c; do
        run_cell "$r" "$s" "$w" "$c" "$seconds" >>"$out/results.tsv" || failed=1
    done < <(printf '%s\n' "${cells[@]}" | shuf)
    echo "round $r done"
done

[ $quick = 1 ] || measure_peer_memory "$out/memory.tsv"
python3 "$here/summarize.py" "$out" >"$out/summary.md"
[ $quick = 1 ] || gnuplot -e "dir='$out'" "$here/plot.gp"
cat "$out/summary.md"
if [ $failed = 1 ]; then
    echo "FAILED: some requests failed or got wrong answers; see $out/results.tsv" >&2
    exit 1
fi
