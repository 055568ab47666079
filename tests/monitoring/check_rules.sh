#!/usr/bin/env bash
# The shipped Prometheus files as promtool reads them: the scrape
# configuration with its rules, the rules alone, and the rules' unit tests
# (zez_iredid-alerts.test.yml: each alert fires where it must and stays
# quiet where it must). Exit 77 (skipped) without promtool, except under CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
shipped=$here/../../integration/prometheus

if ! command -v promtool >/dev/null 2>&1; then
    echo "promtool is not installed (Debian's prometheus package)" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
promtool check config "$shipped/zez_iredid-scrape.yml"
promtool check rules "$shipped/zez_iredid-alerts.yml"
# Relative paths in the test file are the test file's own.
cd "$here"
promtool test rules zez_iredid-alerts.test.yml
