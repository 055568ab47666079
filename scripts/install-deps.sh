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
# two daemons behind a balancer (tests/load/failover.py); root's PATH has
# /usr/sbin, another user's may not
[ -x /usr/sbin/haproxy ] || need haproxy haproxy
[ -f /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || packages+=(libclang-rt-dev)

if [ ${#packages[@]} -gt 0 ]; then
    echo "installing: ${packages[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${packages[@]}" >/dev/null
fi
