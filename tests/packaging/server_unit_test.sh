#!/usr/bin/env bash
# The service's installed tree: installs the server component into a staging
# folder, checks the unit, the settings file and --help, then starts the
# unit's ExecStart command line (its paths moved into the staging folder) and
# asks it for the version offer over loopback.
#
# usage: server_unit_test.sh BUILD_DIR
set -euo pipefail
# shellcheck source=../../scripts/lib/server.sh
. "$(dirname "$0")/../../scripts/lib/server.sh"
build=$1
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$tmp/stage" cmake --install "$build" --component server --prefix /usr >/dev/null
stage=$tmp/stage
exe=$stage/usr/bin/sorvane-server
unit=$stage/lib/systemd/system/sorvane-server.service
conf=$stage/etc/sorvane/server.toml
for f in "$exe" "$unit" "$conf"; do [ -e "$f" ] || fail "$f is not installed"; done
[ "$(stat -c %a "$conf")" = 640 ] || fail "server.toml is mode $(stat -c %a "$conf"), not 640"
grep -qx 'User=sorvane' "$unit" || fail "the unit does not run as its own user"
grep -qx 'StateDirectory=sorvane' "$unit" || fail "the unit keeps no state under /var/lib/sorvane"
grep -q 'StandardOutput=file' "$unit" && fail "the unit's output must go to the journal"
[ -z "$(find "$stage" -path '*/sorvane/lang*' -o -name '*.desktop')" ] || fail "client files in the server component"
grep -qx 'Type=notify' "$unit" || fail "the unit does not wait for the service to be ready"
grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$unit" || fail "the unit cannot reload"
grep -qx 'ReadWritePaths=/var/lib/sorvane' "$unit" || fail "the unit may write outside its state folder"

# The unit's exposure as systemd rates it (offline: no running systemd needed).
if command -v systemd-analyze >/dev/null; then
  rating=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$rating" ] || fail "systemd-analyze gave no rating"
  awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "exposure $rating is above 2.0"
else
  echo "note: no systemd-analyze here; the unit's exposure is not rated"
fi

# --help names every setting, and the shipped file's settings are all known.
help=$("$exe" --help)
while IFS= read -r key; do
  grep -q "^  $key = " <<<"$help" || fail "--help does not list $key"
done < <(awk '/^\[/{gsub(/[][]/,"");s=$0;next} /^#? *[a-z_]+ *=/{k=$0;sub(/^# */,"",k);sub(/ *=.*/,"",k);print s"."k}' "$conf")

# The unit's command line, with /etc and /var/lib moved into the staging folder.
execstart=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$execstart" ] || fail "no ExecStart"
sed -e "s#/var/lib/sorvane#$tmp/state#g" -e 's/^port = 8780/port = 0/' "$conf" >"$tmp/server.toml"
mkdir -m 0750 "$tmp/state"
cmd=${execstart//\/usr\/bin\/sorvane-server/$exe}
cmd=${cmd//\/etc\/sorvane\/server.toml/$tmp/server.toml}
# shellcheck disable=SC2086
$cmd >"$tmp/out" 2>"$tmp/err" &
pid=$!
status=0
url=$(sorvane_wait_listening "$tmp/out" "$pid") || status=$?
[ "$status" -ne 2 ] || { cat "$tmp/err" >&2; fail "the unit's command ended"; }
[ -n "$url" ] || fail "the unit's command does not listen"
case $url in http://127.0.0.1:*) ;; *) fail "listens on $url, not loopback" ;; esac
reply=$(curl -sS --max-time 5 --data-binary 'Operation=monitorinfor' "$url")
[ "$reply" = $'LastTime=0000-00-00 00:00:00\r' ] || fail "unexpected reply: $reply"
[ "$(stat -c %a "$tmp/state/server.key")" = 600 ] || fail "the key file is not mode 600"
kill -TERM "$pid"; wait "$pid" || fail "the service did not stop cleanly"
pid=""
echo "PASS"
