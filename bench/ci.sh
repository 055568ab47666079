#!/usr/bin/env bash
# The benchmark in brief, for CI: builds everything, runs each cell for one
# second against the daemon and the floor servers (no nginx, no php-fpm),
# and fails only when an answer is wrong or a request fails. Timings are
# printed, never judged: a busy CI machine must not fail this.
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/run.sh --quick --out build-bench/bench-ci
