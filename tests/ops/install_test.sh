#!/usr/bin/env bash
# "cmake --install" with a prefix other than the configured one installs a
# consistent set: everything under that prefix (the configuration under
# /etc for /usr, as the package has it), and the unit starts the daemon
# where this install put it. Staged with DESTDIR, so no root is needed.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:?build directory}" && pwd)
require_tool cmake

make_work install

# prefix, and where its logrotate snippet belongs
cases="/usr /etc
/usr/local /usr/local/etc
/opt/zez-iredid /opt/zez-iredid/etc"

count=0
while read -r prefix etc; do
    root=$work/root$count
    install_into "$root" "$prefix" "$build"
    [ -x "$root$prefix/sbin/zez_iredid" ] || fail "$prefix: no $prefix/sbin/zez_iredid"
    unit=$root$prefix/lib/systemd/system/zez_iredid.service
    [ -f "$unit" ] || fail "$prefix: no unit in $prefix/lib/systemd/system"
    daemon=$(sed -n 's/^ExecStart=@\([^ ]*\) .*/\1/p' "$unit")
    expect "$prefix: the unit's daemon" "$daemon" "$prefix/sbin/zez_iredid"
    [ -f "$root$etc/logrotate.d/zez_iredid" ] || fail "$prefix: no logrotate snippet in $etc/logrotate.d"
    gzip -t "$root$prefix/share/man/man8/zez_iredid.8.gz" || fail "$prefix: no compressed man page"
    [ -f "$root$prefix/share/doc/zez-iredid/copyright" ] || fail "$prefix: no copyright in the doc directory"
    [ -f "$root$prefix/share/zez-iredid/zez_iredid.tpl" ] || fail "$prefix: no template in $prefix/share/zez-iredid"

    stray=$(cd "$root" && find . -type f | sed 's#^\.##' | grep -v -e "^$prefix/" -e "^$etc/" || true)
    [ -z "$stray" ] || fail "$prefix: installed outside $prefix and $etc: $stray"
    count=$((count + 1))
done <<<"$cases"
echo "ok $test_name ($count prefixes)"
