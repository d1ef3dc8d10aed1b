#!/usr/bin/env bash
# Installs the sorvane-server package (root), checks its user, files and
# modes, starts the service (systemd where it runs, else the unit's own
# command line as the service's user, on a free loopback port), asks it over
# loopback, then purges the package again.
#
# usage: server_install_test.sh PACKAGE.deb
set -euo pipefail
# shellcheck source=../../scripts/lib/server.sh
. "$(dirname "$0")/../../scripts/lib/server.sh"
deb=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
pid=""
out=$(mktemp)
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  dpkg --purge sorvane-server >/dev/null 2>&1 || true
  rm -f "$out"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dpkg -i "$deb" >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -f -y --no-install-recommends >/dev/null
getent passwd sorvane >/dev/null || fail "no system user sorvane"
[ "$(stat -c '%U:%G %a' /var/lib/sorvane)" = "sorvane:sorvane 750" ] || fail "/var/lib/sorvane: $(stat -c '%U:%G %a' /var/lib/sorvane)"
[ "$(stat -c '%U:%G %a' /etc/sorvane/server.toml)" = "root:sorvane 640" ] || fail "server.toml: $(stat -c '%U:%G %a' /etc/sorvane/server.toml)"
/usr/bin/sorvane-server --help | grep -q '^  limits.runs_per_hour = ' || fail "--help lists no settings"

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
dpkg --purge sorvane-server >/dev/null
[ ! -e /var/lib/sorvane ] || fail "purge left /var/lib/sorvane"
echo "PASS"
