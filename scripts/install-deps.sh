#!/usr/bin/env bash
# Installs, when missing, what the build and the test suites need beyond a
# fresh machine of this kind. Safe to run again.
set -euo pipefail

packages=()
need() { # need COMMAND PACKAGE
    command -v "$1" >/dev/null 2>&1 || packages+=("$2")
}
need cmake cmake
need g++ g++
need cc gcc
need curl curl
need php php-cli
need chromium chromium
need python3 python3
need clang++ clang
# the agent page in a browser (tests/browser): the CRM site behind nginx over HTTPS
need nginx nginx
need openssl openssl
need node nodejs
need npm npm
# operations tests (tests/ops): unit check, log rotation, man page, package
need systemd-analyze systemd
need logrotate logrotate
need groff groff-base
need man man-db
need col bsdextrautils
need dpkg-shlibdeps dpkg-dev
need readelf binutils
need setpriv util-linux
need useradd passwd
need timeout coreutils
[ -f /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || packages+=(libclang-rt-dev)

if [ ${#packages[@]} -gt 0 ]; then
    echo "installing: ${packages[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${packages[@]}" >/dev/null
fi

# playwright-core, as pinned in the lock file; it drives the system Chromium
# and downloads no browser.
if [ ! -d "$(dirname "$0")/../tests/browser/node_modules/playwright-core" ]; then
    npm ci --prefix "$(dirname "$0")/../tests/browser" --no-audit --no-fund >/dev/null
fi
