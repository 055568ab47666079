# Helpers of bench/run.sh: building, starting and stopping the servers,
# running one cell and reading memory figures. Sourced, not run.

bin=$top/build-bench
tools=$bin/bench
note='<call from="+15550100" to="17"/>'
crm_url=http://localhost/crm/
# A request for PATH as a browser's poll would send it; \r\n are the
# load generator's escapes and %u its user id.
request() { printf '%s' "GET $1 HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n"; }
poll=$(request '/?userid=%u&xml=1&')
query=$(request '/?userid=17&')
declare -A PORT TREE KIND USERS ANSWERFILE
pids=()

build_daemon() { # the Release build, $bin/zez_iredid
    cmake -S "$top" -B "$bin" -DCMAKE_BUILD_TYPE=Release -DZEZ_TESTS=OFF >/dev/null
    cmake --build "$bin" -j2 --target zez_iredid >/dev/null
}

build_tool() { # build_tool NAME [CC_ARG...]: bench/NAME.c as $tools/NAME
    local name=$1
    shift
    mkdir -p "$tools"
    cc -O2 -Wall -Wextra -Werror "$@" -o "$tools/$name" "$here/$name.c"
}

build_all() {
    build_daemon
    build_tool loadgen
    cc -O2 -Wall -Wextra -Werror -o "$tools/floor-dynamic" "$here/floor.c"
    cc -O2 -Wall -Wextra -Werror -static -o "$tools/floor-static" "$here/floor.c"
}

zero_answer() { # zero_answer FILE: the daemon's "0" answer, from the harness's model of it
    printf 0 | harness answer >"$1"
}

# sized_template SOURCE BYTES OUT: the example template repeated and cut to
# exactly BYTES.
sized_template() {
    cp "$1" "$3.part"
    while [ "$(wc -c <"$3.part")" -lt "$2" ]; do
        cat "$3.part" "$3.part" >"$3.twice"
        mv "$3.twice" "$3.part"
    done
    head -c "$2" "$3.part" >"$3"
    rm "$3.part"
}

# new_group NAME: a cgroup v2 group of its own in $group, for a daemon, so
# that its connection processes are counted with it; fails where there is
# no cgroup v2 hierarchy this process may write (not root).
new_group() {
    local mount
    mount=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
    [ -n "$mount" ] && [ -w "$mount" ] || return 1
    group=$mount/zez-$1-$$
    mkdir "$group"
}

remove_group() { # once its processes have ended, for at most 10 s
    local i
    [ -n "${group:-}" ] || return 0
    for i in $(seq 50); do
        rmdir "$group" 2>/dev/null && return 0
        [ -d "$group" ] || return 0
        sleep 0.2
    done
    echo "cgroup $group left behind: $(tr '\n' ' ' <"$group/cgroup.procs")" >&2
}

# Sets machine and limits to what the summaries say about the host.
describe_machine() {
    machine="$(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p' | head -1)), $(free -g | awk '/^Mem:/{print $2}') GB, Linux $(uname -r), Debian $(cat /etc/debian_version)"
    limits="open files $(ulimit -Sn)/$(ulimit -Hn) (soft/hard; the tools raise their own), processes $(ulimit -u), pid_max $(cat /proc/sys/kernel/pid_max), threads-max $(cat /proc/sys/kernel/threads-max)"
    local pidsgroup
    pidsgroup=$(awk -F: '$2 == "pids" { print $3 }' /proc/self/cgroup)
    [ -z "$pidsgroup" ] || [ ! -r "/sys/fs/cgroup/pids$pidsgroup/pids.max" ] ||
        limits="$limits, pids.max $(cat "/sys/fs/cgroup/pids$pidsgroup/pids.max")"
}

install_peers() {
    local missing=()
    command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
    ls /usr/sbin/php-fpm* >/dev/null 2>&1 || missing+=(php-fpm)
    command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# The harness's command line: trees, daemons, ports, the daemon's answers.
harness() {
    python3 "$top/harness/zez_harness.py" "$@"
}

free_port() {
    harness port
}

wait_port() { # wait_port PORT: until it accepts, at most 5 s
    local i
    for i in $(seq 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# start_daemon NAME DIR USERS TEMPLATE_BYTES BINARY: a throw-away CRM tree
# with USERS users and the example template at TEMPLATE_BYTES, and the daemon
# on it on a free port, through the harness.
start_daemon() {
    local name=$1 dir=$2 users=$3 size=$4 binary=$5 started port pid
    mkdir -p "$dir"
    sized_template "$top/examples/crm/cti/zez_iredid.tpl" "$size" "$dir/template.tpl"
    harness tree "$dir" --template "$dir/template.tpl" --users "1-$users"
    started=$(harness start "$binary" "$dir" --crm-url "$crm_url")
    read -r port pid <<<"$started"
    pids+=("$pid")
    PORT[$name]=$port TREE[$name]=$dir KIND[$name]=daemon USERS[$name]=$users
    printf 0 >"$dir/zero.body"
    printf '%s' "$note" >"$dir/note.body"
    harness render "$dir/template.tpl" "$port" 17 --crm-url "$crm_url" >"$dir/template.body"
    local w
    for w in zero note template; do
        harness answer "$dir/$w.body" >"$dir/$w.ans"
    done
}

start_floor() { # start_floor NAME BINARY DIR
    local name=$1 port
    port=$(free_port)
    mkdir -p "$3"
    harness users "$3/profiles" 1-64
    zero_answer "$3/zero.ans"
    "$2" "$port" "$3/zero.ans" &
    pids+=($!)
    PORT[$name]=$port TREE[$name]=$3 KIND[$name]=floor USERS[$name]=64
    wait_port "$port"
}

start_peers() { # start_peers DIR: php-fpm, then nginx in front of it
    local dir=$1 port sock fpm
    port=$(free_port)
    sock=$dir/php-fpm.sock
    fpm=$(ls /usr/sbin/php-fpm* | head -1)
    mkdir -p "$dir/www"
    harness users "$dir/profiles" 1-64
    harness users "$dir/static-profiles" 1-64
    sized_template "$top/examples/crm/cti/zez_iredid.tpl" 1024 "$dir/template.tpl"
    harness render "$dir/template.tpl" "$port" 17 --crm-url "$crm_url" >"$dir/template.body"
    printf 0 >"$dir/www/zero.txt"
    printf '%s' "$note" >"$dir/www/note.txt"
    cp "$dir/www/note.txt" "$dir/note.body"
    # The daemon's own rendered answers, byte for byte, for the static cells.
    cp "${TREE[daemon]}/template.body" "$dir/www/template.txt"
    cp "${TREE[daemon-64k]}/template.body" "$dir/www/template-64k.txt"
    cp "${TREE[daemon-1m]}/template.body" "$dir/www/template-1m.txt"
    cp "$here/poll.php" "$here/template.php" "$dir/www/"
    for f in nginx.conf php-fpm.conf; do
        sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@SOCK@|$sock|g" "$here/$f.in" >"$dir/$f"
    done
    "$fpm" -R -y "$dir/php-fpm.conf"
    pids+=("$(cat "$dir/php-fpm.pid")")
    nginx -e "$dir/nginx-error.log" -c "$dir/nginx.conf"
    pids+=("$(cat "$dir/nginx.pid")")
    local s
    for s in nginx-static nginx-64k nginx-1m; do
        PORT[$s]=$port TREE[$s]=$dir KIND[$s]=static USERS[$s]=64
    done
    ANSWERFILE[nginx-static]=template.txt ANSWERFILE[nginx-64k]=template-64k.txt ANSWERFILE[nginx-1m]=template-1m.txt
    PORT[nginx-php]=$port TREE[nginx-php]=$dir KIND[nginx-php]=php USERS[nginx-php]=64
    wait_port "$port"
    local i
    for i in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
}

# Stops what this run started, by pid. A daemon takes 10 s to exit after
# SIGTERM; they are all waited for together, for at most 15 s.
stop_all() {
    local p i alive
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for i in $(seq 150); do
        alive=0
        for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    [ -n "${work:-}" ] && rm -rf "$work"
}

# The end of a run with a harness daemon ($daemon, a CRM tree) in a cgroup of
# its own: the daemon, the peers, the work directory, the cgroup.
stop_run() {
    if [ -n "${daemon:-}" ]; then
        harness stop "$daemon" >/dev/null || true
        daemon=
    fi
    stop_all
    remove_group
}

# Sets CELL to the load generator's arguments for one server and workload.
cell_args() { # cell_args SERVER WORKLOAD
    local s=$1 w=$2 dir=${TREE[$1]} profiles=profiles
    # nginx never deletes the notes it is sent, so they must not land where
    # the PHP poll would find them.
    [ "${KIND[$s]}" = static ] && profiles=static-profiles
    local notes=(-w "$dir/$profiles/user%u/tmp/incoming_call" -W "$note")
    case ${KIND[$s]}:$w in
    daemon:zero) CELL=(-r "$poll" -u "${USERS[$s]}" -A "$dir/zero.ans") ;;
    daemon:note) CELL=(-r "$poll" "${notes[@]}" -A "$dir/note.ans") ;;
    daemon:template) CELL=(-r "$query" -A "$dir/template.ans") ;;
    # The floor answers "0" to everything; in the note cells the client
    # still writes the notes, so that its own work matches the daemon's cell.
    floor:zero) CELL=(-r "$poll" -u 64 -A "$dir/zero.ans") ;;
    floor:note) CELL=(-r "$poll" "${notes[@]}" -A "$dir/zero.ans") ;;
    floor:template) CELL=(-r "$query" -A "$dir/zero.ans") ;;
    static:zero) CELL=(-r "$(request /zero.txt)" -b 0) ;;
    static:note) CELL=(-r "$(request /note.txt)" "${notes[@]}" -B "$dir/note.body") ;;
    static:template) CELL=(-r "$(request "/${ANSWERFILE[$s]}")" -B "$dir/www/${ANSWERFILE[$s]}") ;;
    php:zero) CELL=(-r "$(request '/poll.php?userid=%u&xml=1&')" -u 64 -b 0) ;;
    php:note) CELL=(-r "$(request '/poll.php?userid=%u&xml=1&')" "${notes[@]}" -B "$dir/note.body") ;;
    php:template) CELL=(-r "$(request '/template.php?userid=17&')" -B "$dir/template.body") ;;
    esac
}

# run_cell ROUND SERVER WORKLOAD C SECONDS: one tab-separated result line
# on stdout, a progress line on stderr; fails when any request failed.
run_cell() {
    local r=$1 s=$2 w=$3 c=$4 line status=0
    cell_args "$s" "$w"
    line=$("$tools/loadgen" -p "${PORT[$s]}" -c "$c" -d "$5" "${CELL[@]}") || status=1
    echo "round $r  $s  $w  c=$c  $line" >&2
    # key=value pairs, in the order of the header of results.tsv
    printf '%s\t%s\t%s\t%s' "$r" "$s" "$w" "$c"
    local key
    for key in ok errors rps p50_us p99_us refused reset short timeout wrong other; do
        printf '\t%s' "$(sed -n "s/.*\\b$key=\\([0-9.]*\\).*/\\1/p" <<<"$line")"
    done
    printf '\n'
    return $status
}

mem_of() { # mem_of PID...: "rss_kb pss_kb mappings processes", summed
    local p rss=0 pss=0 maps=0 n=0
    for p in "$@"; do
        [ -r "/proc/$p/smaps_rollup" ] || continue
        rss=$((rss + $(awk '/^VmRSS:/{print $2}' "/proc/$p/status")))
        pss=$((pss + $(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup")))
        maps=$((maps + $(wc -l <"/proc/$p/maps")))
        n=$((n + 1))
    done
    echo "$rss $pss $maps $n"
}

# measure_daemon_memory NAME COUNT OUTFILE BUILD...: the daemon process's
# memory at rest, then after COUNT "no notification" polls, and the other
# daemons' at rest (each build's with its three templates).
measure_daemon_memory() {
    local name=$1 pid builds=("${@:4}")
    pid=$(cat "${TREE[$name]}/tmp/zez_iredid.pid")
    printf 'what\trss_kb\tpss_kb\tmappings\tprocesses\n' >"$3"
    printf '%s at rest\t%s\n' "$name" "$(mem_of "$pid" | tr ' ' '\t')" >>"$3"
    cell_args "$name" zero
    "$tools/loadgen" -p "${PORT[$name]}" -c 8 -n "$2" -d 120 "${CELL[@]}" >&2
    printf '%s after %s requests\t%s\n' "$name" "$2" "$(mem_of "$pid" | tr ' ' '\t')" >>"$3"
    local other b others=(users10k)
    for b in "${builds[@]}"; do
        [ "$b" = "$name" ] || others+=("$b")
        others+=("$b-64k" "$b-1m")
    done
    for other in "${others[@]}"; do
        pid=$(cat "${TREE[$other]}/tmp/zez_iredid.pid")
        printf '%s at rest\t%s\n' "$other" "$(mem_of "$pid" | tr ' ' '\t')" >>"$3"
    done
}

measure_peer_memory() { # measure_peer_memory OUTFILE: nginx and php-fpm, every process
    local dir=${TREE[nginx-static]} master all=()
    for master in "$(cat "$dir/nginx.pid")" "$(cat "$dir/php-fpm.pid")"; do
        all+=("$master" $(ps -o pid= --ppid "$master"))
    done
    printf 'nginx + php-fpm after the cells\t%s\n' "$(mem_of "${all[@]}" | tr ' ' '\t')" >>"$1"
}
