#!/usr/bin/env bash
# An operator's first day on a real systemd: Debian 12 made with debootstrap
# and booted with systemd-nspawn, the package built from this tree installed
# in it, and the CRM deployed as docs/deployment.md says. Then: enable --now
# gives an active service and its pid file; a taken port and a tmp setting
# without its trailing slash each fail the start at once, with their message
# in the journal, and a broken configuration is given up after a few tries;
# a stop leaves no process for systemd to kill; a restart with -debug;
# logrotate -f; through nginx over HTTPS with the login check, a call
# written by a PHP-FPM script reaches a plain poll and a waiting poll, once
# each; an upgrade restarts only a running daemon; after a reboot the
# service is back; removal stops it; purge leaves nothing enabled, so the
# next install does not come up enabled.
#
# The container shares the host's network: the daemon and nginx get free
# ports, nginx listens on 127.0.0.1 only. Outside CI the debootstrap result
# is kept in BUILD_DIR as a tarball, taken before anything in it was changed
# and named by the packages and the mirror that made it, so a second run
# skips the download; delete it to fetch a fresh system. CI starts from a
# clean clone and would never read it, so there it is not made. The
# container is powered off and its nspawn process stopped by pid whatever
# happens, and the rest is removed.
# Needs root. Usage: systemd_first_day.sh [BUILD_DIR], default build-ops
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:-$top/build-ops}
if [ "$(id -u)" != 0 ]; then
    [ "${CI:-}" = true ] && fail "boots a container, so CI must run it as root"
    echo "SKIP $test_name: boots a container, run as root"
    exit 77
fi
for tool in debootstrap systemd-nspawn nsenter cmake cpack; do
    require_tool "$tool"
done
started_at=$SECONDS

# --- the package, as the README makes it --------------------------------
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DZEZ_TESTS=OFF >/dev/null ||
    fail "cmake could not configure $build"
cmake --build "$build" -j2 >/dev/null || fail "the build failed"

work=$(mktemp -d /var/tmp/zez-first-day.XXXXXX)
rootfs=$work/rootfs
nspawn= init=
# Powers the container off (nspawn passes SIGTERM on to the container's
# systemd as a power-off request), and kills what is left if that takes
# longer than a minute.
power_off() {
    [ -n "$nspawn" ] || return 0
    if is_running "$nspawn"; then
        kill -TERM "$nspawn" 2>/dev/null || true
        if ! wait_until 60 is_gone "$nspawn"; then
            echo "the container did not power off; killing it" >&2
            kill -KILL "$nspawn" 2>/dev/null || true
            [ -z "$init" ] || kill -KILL "$init" 2>/dev/null || true
        fi
    fi
    wait "$nspawn" 2>/dev/null || true
    nspawn= init=
}
# debootstrap cut short leaves /proc and /sys mounted in the new system.
cleanup() {
    power_off
    awk -v root="$rootfs/" 'index($2 "/", root) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r mount; do umount -l "$mount" || true; done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    fail "cpack failed: $(tail -n 20 "$work/cpack.log")"
deb=$(ls "$work"/out/zez-iredid_*.deb)

# --- the system ----------------------------------------------------------
# The mirror this machine's apt uses, from a deb (not deb-src) source of a
# main suite (no -updates or -security); ZEZ_DEBIAN_MIRROR overrides it.
debian_mirror() {
    local one_line deb822
    one_line=$(sed -n -E 's/^deb( \[[^]]*\])? +([^ ]+) +[a-z]+ .*/\2/p' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1)
    deb822=$(awk 'BEGIN { RS = "" }
        /(^|\n)Types:[^\n]*deb( |\n|$)/ && /(^|\n)Suites:( *[a-z]+)* *[a-z]+( |\n|$)/ {
            if (match($0, /(^|\n)URIs: *[^ \n]+/)) {
                uri = substr($0, RSTART, RLENGTH); sub(/^\n?URIs: */, "", uri); print uri; exit
            }
        }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
    echo "${ZEZ_DEBIAN_MIRROR:-${one_line:-$deb822}}"
}
mirror=$(debian_mirror)
[ -n "$mirror" ] || fail "no Debian mirror found in /etc/apt/sources.list or sources.list.d; set ZEZ_DEBIAN_MIRROR"
# sudo: the guide's checks run as the web user with it, word for word.
packages=systemd,systemd-sysv,dbus,nginx-light,php-fpm,php-cli,ssl-cert,curl,logrotate,procps,sudo
cache=$build/first-day-bookworm-$(echo "$packages $mirror" | md5sum | cut -c1-12).tar
mkdir -p "$rootfs"
if [ -f "$cache" ]; then
    tar -C "$rootfs" --numeric-owner --xattrs -xpf "$cache" || fail "could not unpack $cache"
    echo "   system from $cache"
else
    phase=$SECONDS
    debootstrap --variant=minbase --include="$packages" bookworm "$rootfs" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        fail "debootstrap from $mirror failed: $(tail -n 20 "$work/debootstrap.log")"
    echo "   debootstrap from $mirror: $((SECONDS - phase)) s, $(du -sm "$rootfs" | cut -f1) MB"
    if [ "${CI:-}" != true ]; then
        tar -C "$rootfs" --numeric-owner --xattrs -cf "$cache.$$" . && mv "$cache.$$" "$cache" ||
            { rm -f "$cache.$$"; echo "could not keep the system in $cache" >&2; }
    fi
fi

# The network is the host's: nginx's default site (port 80) goes, and
# nothing may reach out by itself while the test runs (apt's daily timers
# would also take dpkg's lock).
rm -f "$rootfs/etc/nginx/sites-enabled/default"
# A name of its own, which sudo finds in /etc/hosts.
echo zez-first-day >"$rootfs/etc/hostname"
echo '127.0.1.1 zez-first-day' >>"$rootfs/etc/hosts"
for timer in apt-daily apt-daily-upgrade; do
    ln -sf /dev/null "$rootfs/etc/systemd/system/$timer.timer"
done
cp "$deb" "$rootfs/root/"
port=$(harness port)
https_port=$(harness port)
[ "$port" != "$https_port" ] || https_port=$(harness port)
crm_url=https://127.0.0.1:$https_port/

# in_container COMMAND...: as root in the container, in a clean environment.
in_container() {
    nsenter -t "$init" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 HOME=/root SYSTEMD_PAGER= "$@"
}
# The container's systemd is nspawn's child once it runs; before, that child
# may still be nspawn's own.
container_init() {
    init=$(ps --ppid "$nspawn" -o pid=,comm= | awk '$2 == "systemd" { print $1; exit }')
    [ -n "$init" ]
}
system_state() {
    in_container timeout 120 systemctl is-system-running --wait 2>/dev/null || true
}
system_up() {
    case $(system_state) in running | degraded) return 0 ;; *) return 1 ;; esac
}
# --keep-unit and --register=no: the host has no system bus to register
# the container with.
boot() {
    systemd-nspawn --boot --register=no --keep-unit --console=passive \
        --machine="zez-first-day-${work##*.}" -D "$rootfs" </dev/null >>"$work/nspawn.log" 2>&1 &
    nspawn=$!
    wait_until 60 container_init || fail "the container did not start: $(tail -n 5 "$work/nspawn.log")"
    wait_until 120 system_up || fail "the container's systemd did not come up: $(tail -n 5 "$work/nspawn.log")"
    local state
    state=$(system_state)
    [ "$state" = running ] ||
        fail "the container's system is $state: $(in_container systemctl --failed --no-legend --plain)"
}
phase=$SECONDS
boot
echo "   booted in $((SECONDS - phase)) s"

# --- checks --------------------------------------------------------------
unit=zez_iredid
pidfile=/srv/crm/tmp/zez_iredid.pid
log=/srv/crm/logs/zez_iredid.log
show() {
    in_container systemctl show -P "$1" "$unit"
}
# journal_mark, then unit_journal: the unit's lines since the mark,
# systemd's own about it included.
journal_mark() {
    mark=$(in_container journalctl -q -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
}
unit_journal() {
    in_container journalctl --sync
    in_container journalctl -q -u "$unit" --after-cursor="$mark" -o cat
}
# daemons: the pids of every zez_iredid process in the container.
daemons() {
    in_container pgrep -x zez_iredid | paste -sd ' ' || true
}
none_running() {
    [ -z "$(daemons)" ]
}
expect_active() {
    local main
    expect "$1: ActiveState" "$(show ActiveState)" active
    main=$(show MainPID)
    expect "$1: the pid file" "$(in_container cat "$pidfile" 2>/dev/null)" "$main"
    expect "$1: self-test" "$(in_container curl -sS --max-time 15 "http://127.0.0.1:$port/?SELFTEST")" OK
}
# nothing_killed WHAT: since the journal mark, systemd killed nothing of
# the unit's: the daemon ended every connection process itself.
nothing_killed() {
    local killed
    killed=$(unit_journal | grep -E 'Killing process|remains running|SIGKILL' || true)
    [ -z "$killed" ] || fail "$1: systemd had processes left to kill: $killed"
}
# stop_cleanly WHAT: systemctl stop, and nothing of the daemon is left.
stop_cleanly() {
    journal_mark
    in_container systemctl stop "$unit" || fail "$1: systemctl stop failed"
    nothing_killed "$1"
    expect "$1: ActiveState after the stop" "$(show ActiveState)" inactive
    expect "$1: processes after the stop" "$(daemons)" ""
}
# a_start_fails WHAT MESSAGE: systemctl start fails, with MESSAGE among the
# unit's journal lines of that start.
a_start_fails() {
    local phase=$SECONDS said
    journal_mark
    ! in_container systemctl start "$unit" 2>/dev/null || fail "$1: the start succeeded"
    echo "   $1: the start failed after $((SECONDS - phase)) s"
    said=$(unit_journal)
    grep -qF -- "$2" <<<"$said" || fail "$1: no \"$2\" in the journal: $said"
}

# The package: installed, neither enabled nor started.
in_container apt-get install -y -q "/root/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
    fail "apt-get install failed: $(tail -n 20 "$work/apt.log")"
expect "after the first install: is-enabled" "$(in_container systemctl is-enabled "$unit" || true)" disabled
expect "after the first install: is-active" "$(in_container systemctl is-active "$unit" || true)" inactive

# The CRM: its configuration (here the example, on the chosen port), then
# the guide's step 1 word for word.
in_container sh -euc "
install -d /srv/crm/config
install -m 0644 /usr/share/zez-iredid/conf.inc.php /srv/crm/config/
sed -i \"s/^\\\$config\\['cti_port'\\] = .*/\\\$config['cti_port'] = '$port';/\" /srv/crm/config/conf.inc.php
install -d -o www-data -g www-data -m 0750 /srv/crm/logs /srv/crm/tmp /srv/crm/profiles
chown root:www-data /srv/crm/config/conf.inc.php && chmod 0640 /srv/crm/config/conf.inc.php
install -d -m 0755 /srv/crm/cti
install -m 0644 /usr/share/zez-iredid/zez_iredid.tpl /srv/crm/cti/
" || fail "laying out the CRM failed"
grep -qx "\$config\['cti_port'\] = '$port';" "$rootfs/srv/crm/config/conf.inc.php" ||
    fail "the example configuration's cti_port line was not found to change"
expect "the guide's check of step 1" "$(in_container sudo -u www-data test -r /srv/crm/config/conf.inc.php \
    -a -w /srv/crm/logs -a -w /srv/crm/tmp -a -w /srv/crm/profiles && echo ok)" ok

# Step 2: the drop-in (what "systemctl edit" writes), enable --now.
dropin=$rootfs/etc/systemd/system/$unit.service.d/override.conf
mkdir -p "$(dirname "$dropin")"
cat >"$dropin" <<EOF
[Service]
WorkingDirectory=/srv/crm/cti
PIDFile=$pidfile
ReadWritePaths=
ReadWritePaths=/srv/crm/logs /srv/crm/tmp /srv/crm/profiles
Environment=ZEZ_IREDID_PORT=$port ZEZ_IREDID_CRM_URL=$crm_url
EOF
in_container systemctl daemon-reload
in_container systemctl enable --now "$unit" 2>/dev/null || fail "enable --now failed: $(in_container journalctl -q -u "$unit" -o cat)"
expect_active "enable --now"
sed -i "s#^/var/www/crm/logs/zez_iredid.log #$log #" "$rootfs/etc/logrotate.d/zez_iredid"
said=$(in_container logrotate -d /etc/logrotate.d/zez_iredid 2>&1) || fail "logrotate -d: $said"
grep -q "considering log $log" <<<"$said" || fail "the logrotate snippet's path was not changed: $said"

# Stop, after a template query and a poll, so that connection processes
# were there.
in_container curl -sS --max-time 15 -o /dev/null "http://127.0.0.1:$port/?userid=17&" || fail "template query"
expect "a poll with no call" "$(in_container curl -sS --max-time 15 "http://127.0.0.1:$port/?userid=17&xml=1&")" 0
stop_cleanly "stop"

# A taken port: the daemon started by hand as zez_iredid(8) shows, then
# the service.
in_container sh -euc "
ln -sf /usr/sbin/zez_iredid /srv/crm/cti/zez_iredid
sudo -u www-data sh -c 'cd /srv/crm/cti &&
    exec ./zez_iredid -p $port -s $crm_url'
" >"$work/by-hand.out" 2>&1 || fail "the start by hand failed: $(cat "$work/by-hand.out")"
expect "self-test of the daemon started by hand" "$(in_container curl -sS --max-time 15 "http://127.0.0.1:$port/?SELFTEST")" OK
a_start_fails "a taken port" "ERROR: ZEZ-Iredid can't bind socket"
# The stop ends the pending restarts, which would fail the same way; the
# broken configuration below waits them out. systemd has removed the unit's
# PIDFile as the failed start ended, so the daemon started by hand is
# stopped as the guide says for that case.
in_container systemctl stop "$unit"
in_container sudo -u www-data pkill -o -u www-data -x zez_iredid || fail "could not stop the daemon started by hand"
wait_until 30 none_running || fail "the daemon started by hand did not stop: $(daemons)"
in_container systemctl reset-failed "$unit"

# A tmp setting without its trailing slash: the pid file would be
# /srv/crm/tmpzez_iredid.pid, which the web user cannot write. The start
# fails with the path in the journal and the log, leaves nothing running,
# and systemd gives up after a few tries instead of retrying for ever.
config=$rootfs/srv/crm/config/conf.inc.php
sed -i "s#^\$config\['data_paths'\]\['tmp'\] = '../tmp/';#\$config['data_paths']['tmp'] = '../tmp';#" "$config"
grep -qF "['tmp'] = '../tmp';" "$config" || fail "the example configuration's tmp line was not found to change"
a_start_fails "tmp without its slash" "tmpzez_iredid.pid"
grep -qF "tmpzez_iredid.pid" "$rootfs$log" || fail "tmp without its slash: the log does not name the pid file: $(cat "$rootfs$log")"
phase=$SECONDS
given_up() {
    unit_journal | grep -q 'Start request repeated too quickly'
}
wait_until 120 given_up ||
    fail "a broken configuration: not given up after 120 s, $(show NRestarts) restarts: $(unit_journal | tail -n 5)"
echo "   a broken configuration: given up $((SECONDS - phase)) s after the first failure, $(show NRestarts) restarts"
expect "a broken configuration: ActiveState" "$(show ActiveState)" failed
expect "a broken configuration: processes" "$(daemons)" ""
sed -i "s#\['tmp'\] = '../tmp';#['tmp'] = '../tmp/';#" "$config"
in_container systemctl reset-failed "$unit"
in_container systemctl start "$unit" || fail "the start after reset-failed failed"
expect_active "the repaired configuration"

# A restart, with -debug turned on as the guide says.
cat >>"$dropin" <<'EOF'
ExecStart=
ExecStart=@/usr/sbin/zez_iredid ./zez_iredid -p ${ZEZ_IREDID_PORT} -s ${ZEZ_IREDID_CRM_URL} -debug
EOF
in_container systemctl daemon-reload
before=$(show MainPID)
journal_mark
phase=$SECONDS
in_container systemctl restart "$unit" || fail "restart failed: $(unit_journal)"
echo "   restart: $((SECONDS - phase)) s"
nothing_killed restart
expect_active "restart"
[ "$(show MainPID)" != "$before" ] || fail "restart: the daemon is the one from before ($before)"
query() {
    in_container curl -sS --max-time 15 -o /dev/null "http://127.0.0.1:$port/?userid=$1&" || fail "template query for $1"
    wait_until 15 grep -qx "userid: $1" "$rootfs$log" || fail "-debug: \"userid: $1\" not logged: $(cat "$rootfs$log")"
}
query debug1

# logrotate -f with the installed snippet, its path set as the guide says.
in_container logrotate -f /etc/logrotate.d/zez_iredid || fail "logrotate -f failed"
rotated=$rootfs$log.1
[ -f "$rotated" ] || fail "logrotate -f left no $log.1: $(ls "$rootfs/srv/crm/logs")"
head -n 1 "$rotated" | grep -qx 'ZEZ-Iredid is started' || fail "the rotated log does not begin with the start line"
grep -qx 'userid: debug1' "$rotated" || fail "the rotated log lacks the line logged before"
query debug2
[ "$(head -c 14 "$rootfs$log")" = "userid: debug2" ] || fail "the live log does not start afresh: [$(head -c 40 "$rootfs$log")]"

# Step 3: nginx over HTTPS with the login check, as the guide has it. The
# CRM's stand-ins, run by PHP-FPM: a login that puts the agent in the
# session where cti-auth.php looks, and the telephony side that writes a
# call with the packaged writer.
in_container sh -euc "
cp /usr/share/zez-iredid/zez_iredid-cti.conf /usr/share/zez-iredid/zez_iredid-cti-auth.conf /etc/nginx/snippets/
cp /usr/share/zez-iredid/zez_iredid-cti-zones.conf /etc/nginx/conf.d/
install -m 0644 /usr/share/zez-iredid/cti-auth.php /srv/crm/cti-auth.php
sed -i 's/127.0.0.1:5050/127.0.0.1:$port/' /etc/nginx/snippets/zez_iredid-cti.conf
install -d -m 0755 /srv/crm/www
" || fail "copying the nginx files failed"
grep -q "proxy_pass http://127.0.0.1:$port/;" "$rootfs/etc/nginx/snippets/zez_iredid-cti.conf" ||
    fail "the snippet's proxy_pass was not found to set the port"
cat >"$rootfs/srv/crm/www/login.php" <<'EOF'
<?php
session_start();
$_SESSION['user_id'] = $_GET['user'];
echo "logged in\n";
EOF
cat >"$rootfs/srv/crm/www/call.php" <<'EOF'
<?php
require '/usr/share/zez-iredid/cti_notify.php';
$written = cti_notify('/srv/crm/profiles/', $_GET['user'], cti_call_payload(['caller' => $_GET['caller']]));
echo $written ? "written\n" : "not written\n";
EOF
cat >"$rootfs/etc/nginx/sites-available/crm" <<EOF
server {
    listen 127.0.0.1:$https_port ssl http2;
    ssl_certificate /etc/ssl/certs/ssl-cert-snakeoil.pem;
    ssl_certificate_key /etc/ssl/private/ssl-cert-snakeoil.key;
    root /srv/crm/www;
    location ~ \.php\$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/php-fpm.sock;
    }
    include snippets/zez_iredid-cti.conf;
    include snippets/zez_iredid-cti-auth.conf;
}
EOF
ln -s ../sites-available/crm "$rootfs/etc/nginx/sites-enabled/crm"
said=$(in_container nginx -t 2>&1) || fail "nginx -t: $said"
in_container systemctl reload nginx || fail "nginx did not reload"
site=https://127.0.0.1:$https_port
# https GET_PATH [CURL_OPTION...]: the body; -k: the snakeoil certificate.
https() {
    local path=$1
    shift
    in_container curl -sS -k --max-time 15 "$@" "$site$path"
}
wait_until 15 https /login.php -o /dev/null || fail "nginx does not answer on 127.0.0.1:$https_port"
expect "a poll without a login" "$(https '/cti/?userid=17&xml=1&' -o /dev/null -w '%{http_code}')" 403
expect "log in" "$(https '/login.php?user=17' -c /root/cookies)" "logged in"
# agent PATH [CURL_OPTION...]: as agent 17, logged in.
agent() {
    local path=$1
    shift
    https "$path" -b /root/cookies "$@"
}
expect "another agent's poll" "$(agent '/cti/?userid=18&xml=1&' -o /dev/null -w '%{http_code}')" 403
expect "the self-test through nginx" "$(agent '/cti/?SELFTEST')" OK
agent '/cti/?userid=17&' | grep -qF "$crm_url" || fail "the client script through nginx does not name $crm_url"

call() {
    expect "writing a call from $1" "$(https "/call.php?user=17&caller=$1")" written
}
call 15550100
expect "a plain poll" "$(agent '/cti/?userid=17&xml=1&n=1')" 'ctiIncomingCall({"caller":"15550100"});'
expect "the poll after it" "$(agent '/cti/?userid=17&xml=1&n=2')" 0

# A waiting poll, held by the daemon (nginx's connection to it is the
# sign), then the call.
agent '/cti/?userid=17&xml=1&wait=5&n=3' >"$work/waiting" 2>&1 &
waiting=$!
held() {
    [ -n "$(in_container ss -Htn state established "( dport = :$port )")" ]
}
wait_until 15 held || fail "the waiting poll did not reach the daemon: $(cat "$work/waiting")"
call 15550101
wait "$waiting" || fail "the waiting poll failed: $(cat "$work/waiting")"
expect "a waiting poll" "$(cat "$work/waiting")" 'ctiIncomingCall({"caller":"15550101"});'
expect "the poll after it" "$(agent '/cti/?userid=17&xml=1&n=4')" 0

# An upgrade (here a reinstall) restarts a running daemon and leaves a
# stopped one stopped.
reinstall() {
    in_container apt-get install -y -q --reinstall "/root/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
        fail "apt-get install --reinstall failed: $(tail -n 20 "$work/apt.log")"
}
before=$(show MainPID)
reinstall
expect_active "upgrade of a running service"
[ "$(show MainPID)" != "$before" ] || fail "the upgrade did not restart the running daemon ($before)"
stop_cleanly "stop before an upgrade"
reinstall
expect "upgrade of a stopped service: is-active" "$(in_container systemctl is-active "$unit" || true)" inactive
expect "upgrade of a stopped service: is-enabled" "$(in_container systemctl is-enabled "$unit" || true)" enabled
in_container systemctl start "$unit" || fail "the start after the upgrade failed"

# A reboot: the enabled service comes back. nspawn ends when the container
# reboots, so it is booted again.
in_container systemctl reboot || true
wait_until 90 is_gone "$nspawn" || fail "the container did not go down for its reboot"
wait "$nspawn" || true
nspawn= init=
phase=$SECONDS
boot
echo "   rebooted in $((SECONDS - phase)) s"
expect "after the reboot: is-enabled" "$(in_container systemctl is-enabled "$unit" || true)" enabled
expect_active "after the reboot"

# Removal stops the daemon; purge forgets that the service was enabled, so
# the next install comes up neither enabled nor started, the operator's
# drop-in notwithstanding.
journal_mark
in_container apt-get remove -y -q zez-iredid >"$work/apt.log" 2>&1 || fail "apt-get remove failed: $(tail -n 20 "$work/apt.log")"
nothing_killed removal
expect "after removal: processes" "$(daemons)" ""
expect "after removal: is-active" "$(in_container systemctl is-active "$unit" || true)" inactive
in_container apt-get purge -y -q zez-iredid >"$work/apt.log" 2>&1 || fail "apt-get purge failed: $(tail -n 20 "$work/apt.log")"
left=$(cd "$rootfs" && find etc/systemd var/lib/systemd -name 'zez_iredid.service*' ! -path '*/zez_iredid.service.d*')
[ -z "$left" ] || fail "purge left: $left"
in_container apt-get install -y -q "/root/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
    fail "apt-get install after purge failed: $(tail -n 20 "$work/apt.log")"
expect "installed after a purge: is-enabled" "$(in_container systemctl is-enabled "$unit" || true)" disabled
expect "installed after a purge: is-active" "$(in_container systemctl is-active "$unit" || true)" inactive

power_off
echo "ok $test_name ($((SECONDS - started_at)) s)"
