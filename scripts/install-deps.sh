#!/usr/bin/env bash
# Installs the Debian packages this project needs that are missing, without
# their recommended packages. Safe to run again.
#   scripts/install-deps.sh build   build the daemon and make its package
#   scripts/install-deps.sh run     build, and run the example CRM
#   scripts/install-deps.sh [test]  everything the tests and CI use (the default)
# As root it runs apt-get; anyone else needs sudo.
set -euo pipefail

# One package a line, sorted, so that additions merge without conflict.
build=(
    cmake
    g++
    make
)
run=(
    php-cli
    python3
)
test=(
    binutils
    bsdextrautils
    chromium
    clang
    coreutils
    curl
    debootstrap
    groff-base
    haproxy
    kamailio
    kamailio-utils-modules
    libclang-rt-dev
    libgtest-dev
    lintian
    logrotate
    man-db
    nginx
    openssl
    php-fpm
    procps
    prometheus
    python3-yaml
    systemd
    systemd-container
    util-linux
)

# Node.js and npm may come from elsewhere than Debian (npm ships inside
# some builds of nodejs): only a missing command asks for Debian's package.
command -v node >/dev/null 2>&1 || test+=(nodejs)
command -v npm >/dev/null 2>&1 || test+=(npm)

case ${1:-test} in
build) wanted=("${build[@]}") ;;
run) wanted=("${build[@]}" "${run[@]}") ;;
test) wanted=("${build[@]}" "${run[@]}" "${test[@]}") ;;
*)
    echo "usage: $0 [build|run|test]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${wanted[@]}"; do
    # "ii": installed and configured; anything else (unknown, removed, half
    # installed) is installed again.
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" = "ii " ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        as_root=()
    elif command -v sudo >/dev/null 2>&1; then
        as_root=(sudo)
    else
        echo "$0: missing ${missing[*]}; run this as root, or install sudo" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# playwright-core for the browser tests and the call-to-screen benchmark, as
# pinned in the lock file; it drives the system Chromium and downloads no
# browser.
agent_page=$(dirname "$0")/../harness/browser
if [ "${1:-test}" = test ] && [ ! -d "$agent_page/node_modules/playwright-core" ]; then
    npm ci --prefix "$agent_page" --no-audit --no-fund >/dev/null
fi
