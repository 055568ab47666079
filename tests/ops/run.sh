#!/usr/bin/env bash
# Runs every operations test against one build configured the plain way,
# with the default prefix, as a newcomer would before making the package.
# A test that cannot run here says SKIP; under CI (CI=true) nothing may be
# skipped.
# Usage: tests/ops/run.sh [BUILD_DIR], default build-ops
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-ops}

echo "building $build"
# -U: a build directory that an earlier run left may hold another prefix.
if ! { cmake -S . -B "$build" -UCMAKE_INSTALL_PREFIX -DZEZ_TESTS=OFF >/dev/null &&
    cmake --build "$build" -j2 >/dev/null; }; then
    echo "ops: the build failed" >&2
    exit 1
fi

passed=0 failed=0 skipped=0
for test in check_man check_unit install_test logrotate_test package_test; do
    started=$SECONDS
    bash "tests/ops/$test.sh" "$build"
    status=$?
    case $status in
    0) passed=$((passed + 1)) ;;
    77) if [ "${CI:-}" = true ]; then failed=$((failed + 1)); else skipped=$((skipped + 1)); fi ;;
    *) failed=$((failed + 1)) ;;
    esac
    echo "   $test: exit $status, $((SECONDS - started)) s"
done
echo "ops: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
