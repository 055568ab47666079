#!/usr/bin/env bash
# Builds the daemon and starts the example CRM: zez_iredid on the example tree
# in examples/crm, and the CRM's web site (examples/crm/www) with PHP's
# built-in server. Safe to run again: what an earlier run started is stopped
# first. examples/stop.sh stops both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
crm=$here/crm
port=5050 www_port=${ZEZ_WWW_PORT:-8080}

"$top/scripts/install-deps.sh" run
# A build directory of its own without the tests, so that running the
# example needs no test tools (GoogleTest) and leaves build/ to the tests.
build=$top/build-example
cmake -S "$top" -B "$build" -DZEZ_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target zez_iredid >/dev/null

"$here/stop.sh" >/dev/null

# Checked before the daemon starts, so that a taken port leaves nothing running.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if listening "$www_port"; then
    echo "port $www_port is taken by another program; choose another: ZEZ_WWW_PORT=8081 $0" >&2
    exit 1
fi

# The daemon reads ../config from its working directory and its template
# from its own name plus ".tpl": the harness starts it from cti/ as
# ./zez_iredid, and says why when it does not start.
python3 "$top/harness/zez_harness.py" start "$build/zez_iredid" "$crm" \
    --port "$port" --crm-url "http://localhost:$www_port/" >/dev/null

# The web server outlives this script; its pid file is how stop.sh finds it.
nohup php -S "127.0.0.1:$www_port" -t "$crm/www" >"$crm/logs/www.log" 2>&1 </dev/null &
www=$!
echo $www >"$crm/tmp/www.pid"
for _ in $(seq 50); do
    kill -0 $www 2>/dev/null || break
    listening "$www_port" && break
    sleep 0.1
done
if ! kill -0 $www 2>/dev/null || ! listening "$www_port"; then
    echo "the web site did not start; see $crm/logs/www.log" >&2
    "$here/stop.sh" >/dev/null
    exit 1
fi

cat <<TXT
The example CRM runs: zez_iredid on port $port, its web site on port $www_port.
agent page: http://localhost:$www_port/?user=17
examples/call.sh 17 +15550100
Open the agent page in a browser, then run the line above in this directory: the call
pops up on the page at once. Stop everything with examples/stop.sh.
  daemon log: $crm/logs/zez_iredid.log      self-test: curl -s 'http://127.0.0.1:$port/?SELFTEST'
TXT
