#!/usr/bin/env bash
# Builds the daemon and starts it on the example CRM tree in examples/crm.
# Safe to run again: a daemon that an earlier run started is stopped first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
crm=$top/examples/crm
pidfile=$crm/tmp/zez_iredid.pid
port=5050

# A build directory of its own without the tests, so that running the
# example needs no test tools (GoogleTest) and leaves build/ to the tests.
build=$top/build-example
cmake -S "$top" -B "$build" -DZEZ_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target zez_iredid >/dev/null

if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    old=$(cat "$pidfile")
    echo "Stopping the daemon started earlier (pid $old); it takes about 10 s."
    kill -TERM "$old"
    while kill -0 "$old" 2>/dev/null; do sleep 0.5; done
fi

# The daemon reads ../config from its working directory and its template
# from its own name plus ".tpl", so it runs from cti/ as ./zez_iredid.
(cd "$crm/cti" && exec -a ./zez_iredid "$build/zez_iredid" -p "$port" -s "http://localhost/crm/")

printf '<call from="+15550100" to="17"/>' >"$crm/profiles/user17/tmp/incoming_call"

cat <<TXT
zez_iredid is running on port $port, pid $(cat "$pidfile").
  log:      $crm/logs/zez_iredid.log
  pid file: $pidfile

Try it:
  curl -s 'http://127.0.0.1:$port/?SELFTEST'            # self-test: OK
  curl -s 'http://127.0.0.1:$port/?userid=17&'          # the template rendered for user 17
  curl -s 'http://127.0.0.1:$port/?userid=17&xml=1&'    # user 17's notification, once; then 0

Stop it:
  kill \$(cat $pidfile)
TXT
