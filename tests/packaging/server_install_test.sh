#!/usr/bin/env bash
# Installs the sorvane-server package (root), checks its user, files and
# modes, starts the service (systemd where it runs, else the unit's own
# command line as the service's user, on a free loopback port), asks it over
# loopback; an operator's disable survives a reinstall; a purge keeps the
# database and key unless asked.
#
# usage: server_install_test.sh PACKAGE.deb
set -euo pipefail
# shellcheck source=../../scripts/lib/server.sh
. "$(dirname "$0")/../../scripts/lib/server.sh"
deb=$(realpath "$1")  # the test changes folder before reinstalling
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
pid=""
out=$(mktemp)
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  SORVANE_PURGE_STATE=yes dpkg --purge sorvane-server >/dev/null 2>&1 || true
  rm -f "$out"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dpkg -i "$deb" >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -f -y --no-install-recommends >/dev/null
getent passwd sorvane >/dev/null || fail "no system user sorvane"
[ "$(stat -c '%U:%G %a' /var/lib/sorvane)" = "sorvane:sorvane 750" ] || fail "/var/lib/sorvane: $(stat -c '%U:%G %a' /var/lib/sorvane)"
[ "$(stat -c '%U:%G %a' /etc/sorvane/server.toml)" = "root:sorvane 640" ] || fail "server.toml: $(stat -c '%U:%G %a' /etc/sorvane/server.toml)"
/usr/bin/sorvane-server --help | grep -q '^  limits.runs_per_hour = ' || fail "--help lists no settings"
for page in /usr/share/man/man8/sorvane-server.8.gz /usr/share/man/man1/sorvane-check.1.gz; do
  [ -s "$page" ] || fail "no manual page $page"
done
dpkg-query -W -f '${Depends}\n' sorvane-server | grep -qw tzdata || fail "no dependency on tzdata"
wants=/etc/systemd/system/multi-user.target.wants/sorvane-server.service
[ -L "$wants" ] || fail "the first install does not enable the unit"
# The unit's check before a start reads the settings and creates nothing.
pre=$(sed -n 's/^ExecStartPre=//p' /lib/systemd/system/sorvane-server.service)
[ -n "$pre" ] || fail "no ExecStartPre"
state_before=$(ls -A /var/lib/sorvane)
# shellcheck disable=SC2086
(cd /var/lib/sorvane && setpriv --reuid=sorvane --regid=sorvane --init-groups $pre >/dev/null) ||
  fail "check-config refuses the shipped settings"
[ "$(ls -A /var/lib/sorvane)" = "$state_before" ] || fail "check-config created $(ls -A /var/lib/sorvane)"

if [ -d /run/systemd/system ]; then
  systemctl is-active --quiet sorvane-server || fail "the unit is not active"
  url=http://127.0.0.1:8780/Test/kt_pelto.php
else
  # No systemd here: the unit's command line as its user, on any free port.
  cmd=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/sorvane-server.service)
  cd /var/lib/sorvane
  # shellcheck disable=SC2086
  setpriv --reuid=sorvane --regid=sorvane --init-groups $cmd --port 0 >"$out" 2>&1 &
  pid=$!
  status=0
  url=$(sorvane_wait_listening "$out" "$pid") || status=$?
  [ "$status" -ne 2 ] || { cat "$out" >&2; fail "the unit's command ended"; }
  [ -n "$url" ] || fail "the unit's command does not listen"
fi
reply=$(curl -sS --max-time 5 --data-binary 'Operation=monitorinfor' "$url")
[ "$reply" = $'LastTime=0000-00-00 00:00:00\r' ] || fail "unexpected reply: $reply"
[ "$(stat -c '%U %a' /var/lib/sorvane/server.key)" = "sorvane 600" ] || fail "key file: $(stat -c '%U %a' /var/lib/sorvane/server.key)"
if [ -n "$pid" ]; then
  kill -TERM "$pid"
  wait "$pid" || fail "the service did not stop cleanly"
  pid=""
fi

# An operator's disable stays through a reinstall (upgrade) of the package.
if [ -d /run/systemd/system ]; then
  systemctl disable --now sorvane-server >/dev/null 2>&1
else
  systemctl disable sorvane-server.service >/dev/null 2>&1  # on the files alone
fi
[ ! -e "$wants" ] || fail "the unit is still enabled"
dpkg -i "$deb" >/dev/null
[ ! -e "$wants" ] || fail "a reinstall enabled the unit the operator disabled"
if [ -d /run/systemd/system ]; then
  ! systemctl is-active --quiet sorvane-server || fail "a reinstall started the unit the operator disabled"
  # Enabled again, but policy-rc.d forbids starting services: none starts.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    systemctl enable sorvane-server >/dev/null 2>&1
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    dpkg -i "$deb" >/dev/null
    rm -f /usr/sbin/policy-rc.d
    ! systemctl is-active --quiet sorvane-server || fail "a reinstall started the unit although policy-rc.d forbids it"
    systemctl disable sorvane-server >/dev/null 2>&1
  fi
fi

# A purge keeps the database and its key, and says so; asked, it removes them.
note=$(dpkg --purge sorvane-server 2>&1 >/dev/null)
[ -s /var/lib/sorvane/server.key ] || fail "purge removed the key"
grep -q "is kept" <<<"$note" || fail "purge said nothing of the kept state: $note"
dpkg -i "$deb" >/dev/null
SORVANE_PURGE_STATE=yes dpkg --purge sorvane-server >/dev/null
[ ! -e /var/lib/sorvane ] || fail "purge with SORVANE_PURGE_STATE=yes left /var/lib/sorvane"
! getent passwd sorvane >/dev/null || fail "purge with SORVANE_PURGE_STATE=yes left the user"
echo "PASS"
