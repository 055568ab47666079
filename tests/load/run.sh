#!/usr/bin/env bash
# Load and fault tests against one daemon binary, bounded in time. With a
# sanitizer build, reports of every daemon process are collected by the
# harness and any report fails the run.
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 DAEMON_BINARY" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)

# abort_on_error=0: a finding ends the process with a report, not a core.
# Leak checks run where a process exits normally (the daemon after its stop,
# the start-up process); connection processes end with _exit and skip them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec timeout --kill-after=30 480 python3 "$here/load.py" "$1"
