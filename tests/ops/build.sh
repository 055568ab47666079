#!/usr/bin/env bash
# The build the operations tests use: configured the plain way, with the
# default prefix, as a newcomer would before making the package.
# Usage: tests/ops/build.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build directory}
# -U: a build directory that an earlier run left may hold another prefix.
cmake -S "$top" -B "$build" -UCMAKE_INSTALL_PREFIX -DZEZ_TESTS=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null
