#!/usr/bin/env bash
# The Debian package: built with CPack from a build configured with any
# prefix, laid out for Debian and clean under lintian, its contents and
# control files as an administrator needs them, installed with dpkg, the
# installed daemon run on a copy of the example CRM tree and queried, then
# removed and purged with nothing left behind. Installing must not start
# the service.
# Needs root. Usage: package_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:?build directory}" && pwd)
package=zez-iredid
if [ "$(id -u)" != 0 ]; then
    [ "${CI:-}" = true ] && fail "installs a package, so CI must run it as root"
    echo "SKIP $test_name: installs a package, run as root"
    exit 77
fi
for tool in cpack dpkg-deb lintian readelf systemd-analyze logrotate curl man; do
    require_tool "$tool"
done
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    fail "$package is installed already; this test will not replace or remove it"
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")

make_work pkg
installed=
cleanup() {
    stop_started
    [ -z "$installed" ] || dpkg --purge "$package" >/dev/null || echo "could not purge $package" >&2
    rm -rf "$work"
}
trap cleanup EXIT

# --- build and inspect ---------------------------------------------------
# A group-writable umask (user private groups) must not leak into the
# package's modes, which lintian checks.
(umask 002 && cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    fail "cpack failed: $(tail -n 20 "$work/cpack.log")"
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages"
deb=${debs[0]}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
expect Package "$(dpkg-deb -f "$deb" Package)" "$package"
expect Version "$(dpkg-deb -f "$deb" Version)" "$version"
expect Architecture "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg --print-architecture)"
for field in Maintainer Description Section Priority; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the control file has no $field"
done

# Debian's places, whatever prefix the build was configured with; the rest
# is whatever a plain install under /usr has: the package is that install.
# What the daemon and the integrator use at run time is outside the
# documentation directory, which slim systems leave out.
data=/usr/share/$package
required="/etc/logrotate.d/zez_iredid
/usr/lib/systemd/system/zez_iredid.service
/usr/sbin/zez_iredid
/usr/share/doc/$package/changelog.gz
/usr/share/doc/$package/copyright
/usr/share/doc/$package/deployment.md
/usr/share/doc/$package/integration.md
/usr/share/man/man8/zez_iredid.8.gz
$data/conf.inc.php
$data/cti-auth.php
$data/cti_notify.php
$data/zez_iredid-cti-auth.conf
$data/zez_iredid-cti-zones.conf
$data/zez_iredid-cti.conf
$data/zez_iredid.haproxy.cfg
$data/zez_iredid.tpl"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's#^\.##' | sort)
for file in $required; do
    grep -qxF "$file" <<<"$files" || fail "the package (configured prefix $prefix) lacks $file; it has: $files"
done
in_doc=$(grep "^/usr/share/doc/$package/" <<<"$files" | grep -vE '/(changelog\.gz|copyright|[a-z]+\.md)$' || true)
[ -z "$in_doc" ] || fail "the documentation directory holds what is used at run time: $in_doc"
install_into "$work/plain" /usr "$build"
expect "file list against a plain install under /usr" "$files" "$(cd "$work/plain" && find . -type f | sed 's#^\.##' | sort)"

# lintian: no error and no warning; each override says why in the file
# itself, on the comment lines above it.
# Overridden tags show as "O:".
# TMPDIR: lintian leaves its ELF index (mldbm-elf-*) behind in it.
TMPDIR=$work lintian --fail-on none --show-overrides "$deb" >"$work/lintian.out" 2>&1 ||
    fail "lintian did not run: $(cat "$work/lintian.out")"
! grep -q '^[EW]:' "$work/lintian.out" || fail "lintian: $(grep '^[EW]:' "$work/lintian.out")"
dpkg-deb -x "$deb" "$work/root"
overrides=$work/root/usr/share/lintian/overrides/$package
if [ -f "$overrides" ]; then
    said=$(awk '/^#/ { reason = 1; next } !NF { reason = 0; next } !reason' "$overrides")
    [ -z "$said" ] || fail "overrides without a reason in a comment above them: $said"
fi
echo "   lintian: no errors or warnings; overridden: $(grep '^O:' "$work/lintian.out" | cut -d' ' -f3- | paste -sd, || true)"

# The changelog's latest entry is this version.
zcat "$work/root/usr/share/doc/$package/changelog.gz" | head -n 1 | grep -q "^$package ($version) " ||
    fail "changelog.gz does not begin with version $version: $(zcat "$work/root/usr/share/doc/$package/changelog.gz" | head -n 1)"

dpkg-deb -e "$deb" "$work/control"
expect conffiles "$(cat "$work/control/conffiles")" /etc/logrotate.d/zez_iredid
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "$script is missing or not executable"
    sh -n "$work/control/$script" || fail "$script does not parse"
done
# Only an upgrade may restart the daemon (try-restart: if it was running)
# and re-enable the service (if it was enabled); the container test
# (systemd_first_day.sh) checks that on a running systemd.
! grep -nE '^[^#]*((systemctl|invoke-rc\.d|service) .*(start|enable)|deb-systemd-invoke +(start|restart))' \
    "$work"/control/p* || fail "a maintainer script starts or enables the service"

# dpkg-shlibdeps: a daemon that needs shared libraries must depend on them.
if readelf -d "$work/root/usr/sbin/zez_iredid" | grep -q NEEDED; then
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "a dynamic daemon without a libc6 dependency"
fi

# --- install -------------------------------------------------------------
installed=yes
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
[ -x /usr/sbin/zez_iredid ] || fail "no /usr/sbin/zez_iredid"
[ ! -e /etc/systemd/system/multi-user.target.wants/zez_iredid.service ] || fail "installing enabled the service"
expect "man -w" "$(man -w zez_iredid)" /usr/share/man/man8/zez_iredid.8.gz
said=$(systemd-analyze verify /usr/lib/systemd/system/zez_iredid.service 2>&1) ||
    fail "systemd-analyze verify on the installed unit: $said"
[ -z "$said" ] || fail "systemd-analyze verify warns on the installed unit: $said"
said=$(logrotate -d -s "$work/logrotate.state" /etc/logrotate.d/zez_iredid 2>&1) ||
    fail "logrotate rejects the installed snippet: $said"
! grep -qi 'error' <<<"$said" || fail "logrotate complains about the installed snippet: $said"

# --- run the installed daemon --------------------------------------------
tree=$work/crm
make_tree "$tree"
start_daemon /usr/sbin/zez_iredid "$tree" --crm-url http://localhost/crm/ 2>"$work/start.err" ||
    fail "the installed daemon did not start: $(cat "$work/start.err")"
is_running "$pid" || fail "the pid file names $pid, which is not running"
base=http://127.0.0.1:$port

headers=$(curl -sS --max-time 15 -D - -o "$work/selftest" "$base/?SELFTEST" | tr -d '\r')
expect "self-test body" "$(cat "$work/selftest")" OK
head -n 1 <<<"$headers" | grep -qx 'HTTP/1.1 200 OK' || fail "self-test status: $headers"
grep -qx 'Content-Encoding: text/plain' <<<"$headers" || fail "self-test headers: $headers"
! grep -qi '^Content-Type:' <<<"$headers" || fail "self-test carries a Content-Type: $headers"

template=$(body "$base/?userid=17&")
for line in '// zez_iredid client for agent 17 of the CRM at http://localhost/crm/ (host localhost),' \
    "// served by the daemon on port $port. A CRM page loads it as a script:" '    var user = "17";'; do
    grep -qxF "$line" <<<"$template" || fail "the template answer lacks [$line]: $template"
done

note=$tree/profiles/user17/tmp/incoming_call
printf '<call from="+15550100" to="17"/>' >"$note"
chown www-data:www-data "$note"
# A user id with a '/' must not reach the file through user17/.
expect "user id with /" "$(body "$base/?userid=17/&xml=1&")" 0
[ -e "$note" ] || fail "a user id with a / consumed user 17's notification"
expect "notification" "$(body "$base/?userid=17&xml=1&")" '<call from="+15550100" to="17"/>'
[ ! -e "$note" ] || fail "the delivered notification was not deleted"
expect "no notification" "$(body "$base/?userid=17&xml=1&")" 0
expect "unknown request" "$(curl -sS --max-time 15 --http0.9 "$base/")" ICNUYR

kill -TERM "$pid"
wait_until 25 is_gone "$pid" || fail "SIGTERM did not end the installed daemon"
pid=
[ ! -e "$tree/tmp/zez_iredid.pid" ] || fail "the pid file outlived the daemon"
grep -qx 'DAEMON EXITED' "$tree/logs/zez_iredid.log" || fail "no DAEMON EXITED in the log"

# --- remove and purge ----------------------------------------------------
dpkg -r "$package" >"$work/dpkg.log" 2>&1 || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
for file in $files; do
    case $file in
    /etc/*) [ -e "$file" ] || fail "removal took the conffile $file, which only purge may" ;;
    *) [ ! -e "$file" ] || fail "$file is left after removal" ;;
    esac
done
dpkg --purge "$package" >"$work/dpkg.log" 2>&1 || fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
installed=
for file in $files /usr/share/doc/$package $data; do
    [ ! -e "$file" ] || fail "$file is left after purge"
done
# deb-systemd-helper's record of the service, and any link it made.
left=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-* -name 'zez_iredid*' 2>/dev/null || true)
[ -z "$left" ] || fail "left after purge: $left"
! dpkg-query -W "$package" >/dev/null 2>&1 || fail "dpkg still knows $package after purge"
echo "ok $test_name (configured prefix $prefix)"
