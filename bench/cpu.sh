#!/usr/bin/env bash
# CPU time per poll, and from it polls per second per core. The daemon goes
# into a cgroup of its own, so its counter also covers the connection
# processes, whose times no /proc file keeps once they are reaped; a fixed
# number of polls is sent and the counter read before and after. With
# --haproxy the same polls also go through HAProxy, started from the shipped
# configuration in front of the one daemon, whose own CPU time is read from
# /proc. --variant adds another build of the daemon (an earlier version,
# say) under NAME, with a daemon and a cgroup of its own, its polls taking
# turns with the daemon's in every round. Needs root (a cgroup v2
# hierarchy that it may write).
#
#   bench/cpu.sh [--polls N] [--concurrency C] [--rounds R] [--haproxy]
#                [--variant NAME=BINARY]...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
here=$top/bench

polls=20000 c=8 rounds=3 haproxy=0
variants=()
while [ $# -gt 0 ]; do
    case $1 in
    --polls) polls=$2; shift ;;
    --concurrency) c=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --haproxy) haproxy=1 ;;
    --variant) variants+=("$2"); shift ;;
    *) echo "usage: $0 [--polls N] [--concurrency C] [--rounds R] [--haproxy] [--variant NAME=BINARY]..." >&2; exit 2 ;;
    esac
    shift
done
[ "$polls" -le 200000 ] && [ "$rounds" -le 10 ] || { echo "at most 200,000 polls and 10 rounds" >&2; exit 2; }
mount=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[ -n "$mount" ] && [ -w "$mount" ] || { echo "no writable cgroup v2 hierarchy (run as root)" >&2; exit 1; }

. "$here/lib.sh"
build_all
work=$(mktemp -d /tmp/zez-cpu.XXXXXX)
declare -A GROUP
proxy=
finish() {
    [ -z "$proxy" ] || { kill -TERM "$proxy" 2>/dev/null; wait "$proxy" 2>/dev/null; } || true
    stop_all
    local group
    for group in "${GROUP[@]}"; do
        rmdir "$group" 2>/dev/null || echo "cgroup $group left behind (a process is still in it)" >&2
    done
}
trap finish EXIT

targets=()
for b in "daemon=$bin/zez_iredid" "${variants[@]}"; do
    name=${b%%=*}
    start_daemon "$name" "$work/$name" 64 1024 "${b#*=}"
    GROUP[$name]=$mount/zez-cpu-$$-$name
    mkdir "${GROUP[$name]}"
    cat "$work/$name/tmp/zez_iredid.pid" >"${GROUP[$name]}/cgroup.procs"
    targets+=("$name $name ${PORT[$name]}")
done
usage_us() { awk '$1 == "usage_usec" { print $2 }' "${GROUP[$1]}/cpu.stat"; } # usage_us NAME
ticks_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; } # utime + stime
hz=$(getconf CLK_TCK)

if [ $haproxy = 1 ]; then
    port=$(free_port)
    PYTHONPATH=$top/harness python3 -B -c '
import sys, balancer
shipped = open(balancer.CONFIG).read()
print(balancer.local_config(shipped, int(sys.argv[1]), [("crm1", int(sys.argv[2]))], sys.argv[3]))
' "$port" "${PORT[daemon]}" "$work/haproxy.sock" >"$work/haproxy.cfg"
    haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    proxy=$!
    wait_port "$port"
    targets+=("haproxy daemon $port")
fi

echo "== $rounds round(s) of $polls polls at c=$c; $(nproc) cores; $(uptime)"
printf 'via\tworkload\tpolls\tdaemon_cpu_s\tdaemon_us_per_poll\tpolls_per_core_s\tproxy_us_per_poll\trps\n'
for r in $(seq 1 "$rounds"); do
    # Every other round the other way round, so that no build always goes
    # first.
    mapfile -t order < <(printf '%s\n' "${targets[@]}" | if [ $((r % 2)) = 0 ]; then tac; else cat; fi)
    for target in "${order[@]}"; do
        read -r via name port <<<"$target"
        for w in zero note; do
            cell_args "$name" "$w"
            before=$(usage_us "$name")
            [ -z "$proxy" ] || proxy_before=$(ticks_of "$proxy")
            line=$("$tools/loadgen" -p "$port" -c "$c" -n "$polls" -d 120 "${CELL[@]}")
            after=$(usage_us "$name")
            ok=$(sed -n 's/.*\bok=\([0-9]*\).*/\1/p' <<<"$line")
            errors=$(sed -n 's/.*\berrors=\([0-9]*\).*/\1/p' <<<"$line")
            rps=$(sed -n 's/.*\brps=\([0-9]*\).*/\1/p' <<<"$line")
            [ "$errors" = 0 ] || { echo "FAILED: $line" >&2; exit 1; }
            proxy_us=-
            if [ "$via" = haproxy ]; then
                proxy_us=$(awk -v t="$(($(ticks_of "$proxy") - proxy_before))" -v hz="$hz" -v n="$ok" \
                    'BEGIN { printf "%.1f", t * 1e6 / hz / n }')
            fi
            awk -v us="$((after - before))" -v n="$ok" -v via="$via" -v w="$w" -v p="$proxy_us" -v rps="$rps" \
                'BEGIN { printf "%s\t%s\t%d\t%.2f\t%.1f\t%.0f\t%s\t%s\n", via, w, n, us / 1e6, us / n, n * 1e6 / us, p, rps }'
        done
    done
done
