#!/usr/bin/env bash
# Installs the client into a staging folder (or takes an installed tree),
# checks what is in place, then starts the desktop entry's command offscreen
# against the service: the launcher must prepare the user's working
# folder and the program must start in it and reach the service.
#
# usage: install_test.sh --server EXE --url URL (--build DIR | --installed PREFIX) [--source DIR]
#   --build DIR         install the client component of this build into a staging folder
#   --installed PREFIX  check the tree under PREFIX (e.g. /usr after dpkg -i) instead
#   --url URL           the service address built into the program; must be a loopback one
#   --source DIR        the source tree, to compare the shipped language files with
#
# Traffic stays on loopback; where the system allows it, the whole test runs in
# a private network namespace, so the server gets the built-in port even when
# something else on the machine holds it. Exit 77 means skipped.
set -euo pipefail

args=("$@")
build='' installed='' server='' url='' source=''
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --installed) installed=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$server" ] || [ -z "$url" ] || [ -z "$build$installed" ]; then
  echo "usage: $0 --server EXE --url URL (--build DIR | --installed PREFIX) [--source DIR]" >&2
  exit 2
fi

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# --- the service address: the program has it built in -------------------
[[ $url =~ ^http://(\[[^]]+\]|[^/:]+)(:([0-9]+))?(/.*)?$ ]] || fail "cannot read the service URL: $url"
host=${BASH_REMATCH[1]}
port=${BASH_REMATCH[3]:-80}
case $host in
  localhost | 127.*) bind_host=127.0.0.1 ;;
  '[::1]') bind_host=::1 ;;
  *) skip "the built-in service address $url is not a loopback address" ;;
esac

if [ -z "${SORVANE_TEST_NETNS:-}" ]; then
  ip_cmd=$(PATH=$PATH:/usr/sbin:/sbin command -v ip || true)
  if [ -n "$ip_cmd" ] && unshare -rn true 2>/dev/null; then
    export SORVANE_TEST_NETNS=$ip_cmd
    exec unshare -rn bash "$0" "${args[@]}"
  fi
  echo "note: no private network namespace; using the machine's loopback"
else
  "$SORVANE_TEST_NETNS" link set lo up
fi

# --- staging folder ---------------------------------------------------------
tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf -- "$tmp"
}
trap cleanup EXIT

if [ -n "$installed" ]; then
  root=$installed
else
  DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr --component client >"$tmp/install.log" ||
    { cat "$tmp/install.log"; fail "cmake --install"; }
  root=$tmp/stage/usr
fi

# --- the installed tree -------------------------------------------------------
desktop=$root/share/applications/sorvane.desktop
metainfo=$root/share/metainfo/io.sorvane.Client.metainfo.xml
icon=$root/share/icons/hicolor/scalable/apps/sorvane.svg
launcher=$root/bin/sorvane
program=$root/libexec/sorvane/sorvane
shipped=$root/share/sorvane/lang

[ -x "$launcher" ] || fail "launcher $launcher is missing"
head -n 1 "$launcher" | grep -qx '#!/bin/sh' || fail "launcher $launcher is not a shell script"
[ -x "$program" ] || fail "program $program is missing"
file -b "$program" | grep -q '^ELF .* executable' || fail "program $program is not an executable"
for lang in ch en; do
  [ -f "$shipped/$lang.ini" ] || fail "language file $shipped/$lang.ini is missing"
  if [ -n "$source" ]; then
    cmp -s "$source/lang/$lang.ini" "$shipped/$lang.ini" || fail "$shipped/$lang.ini differs from the source"
  fi
done

desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
entry() { sed -n "s/^$1=//p" "$desktop" | head -n 1; }
exec_cmd=$(entry Exec)
[ "$exec_cmd" = sorvane ] || fail "Exec=$exec_cmd, expected the launcher sorvane"
[ "$(entry Icon)" = sorvane ] || fail "Icon=$(entry Icon)"
file -b "$icon" | grep -q '^SVG' || fail "icon $icon is not an SVG image"

appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
grep -q '<launchable type="desktop-id">sorvane.desktop</launchable>' "$metainfo" ||
  fail "metainfo does not name sorvane.desktop"

if [ -z "$installed" ]; then
  # The client's package carries nothing of the server.
  others=$(find "$tmp/stage" -name '*sorvane-server*')
  [ -z "$others" ] || fail "server files in the client component: $others"
fi

# --- the server ---------------------------------------------------------------
# Any run would ask a resolver on loopback where nothing answers.
printf '[resolver]\naddress = "127.0.0.1"\nport = 9\n' >"$tmp/server.toml"
"$server" --config "$tmp/server.toml" --db "$tmp/server.db" serve --host "$bind_host" --port "$port" \
  >"$tmp/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
# shellcheck source=../../scripts/lib/server.sh
. "$(dirname "$0")/../../scripts/lib/server.sh"
listening=0
sorvane_wait_listening "$tmp/server.log" "$server_pid" >/dev/null || listening=$?
if [ "$listening" -ne 0 ]; then
  cat "$tmp/server.log" >&2
  [ -n "${SORVANE_TEST_NETNS:-}" ] && fail "the server did not start"
  skip "the server could not listen on port $port (busy?)"
fi

# --- starts of the desktop entry's command --------------------------------------
mkdir -p "$tmp/home" "$tmp/data" "$tmp/run" "$tmp/tmp" "$tmp/cwd"
chmod 700 "$tmp/run"
work=$tmp/data/sorvane

# Starts the command, waits until the program has logged its start and had an
# answer from the server, then ends it.
start_and_stop() {
  local log='' started='' pid
  (
    cd "$tmp/cwd"
    unset DISPLAY WAYLAND_DISPLAY
    export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run TMPDIR=$tmp/tmp QT_QPA_PLATFORM=offscreen
    export PATH=$root/bin:$PATH
    exec $exec_cmd
  ) >"$tmp/launch.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    log=$(ls "$work"/logs/Pelto*.Log 2>/dev/null | tail -n 1 || true)
    if [ -n "$log" ] && grep -qF 'Program start, Init Data ......' "$log" &&
      grep -qF "visit: $url" "$log" && grep -qF 'Http response: ' "$log"; then
      started=1
      break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$tmp/launch.log" >&2
      fail "the launcher ended before the program had started"
    fi
    sleep 0.1
  done
  if [ -z "$started" ]; then
    cat "$tmp/launch.log" "$tmp/server.log" ${log:+"$log"} >&2
    fail "no start and no service answer in the log within 60 s"
  fi
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  tail -n 6 "$log"
}

# First start, with XDG_DATA_HOME set: the folder is made and filled.
export XDG_DATA_HOME=$tmp/data
start_and_stop
[ "$(stat -c %a "$work")" = 700 ] || fail "$work has mode $(stat -c %a "$work"), expected 700"
for lang in ch en; do
  cmp -s "$shipped/$lang.ini" "$work/lang/$lang.ini" || fail "lang/$lang.ini was not copied in"
done
[ -z "$(ls -A "$tmp/cwd")" ] || fail "the program wrote into the folder it was started from"

# The user edits ch.ini and removes logs/; the package brings new language
# files. Second start, through the default location ($HOME/.local/share).
printf '; my own text\r\n' >>"$work/lang/ch.ini"
cp "$work/lang/ch.ini" "$tmp/user-ch.ini"
rm -rf "$work/logs"
if [ -z "$installed" ]; then
  chmod u+w "$shipped"/*.ini
  printf '; updated\r\n' | tee -a "$shipped/ch.ini" >>"$shipped/en.ini"
fi
unset XDG_DATA_HOME
mkdir -p "$tmp/home/.local"
ln -s "$tmp/data" "$tmp/home/.local/share"
start_and_stop
cmp -s "$tmp/user-ch.ini" "$work/lang/ch.ini" || fail "the user's lang/ch.ini was overwritten"
cmp -s "$shipped/en.ini" "$work/lang/en.ini" || fail "lang/en.ini was not brought up to date"

echo "PASSED"
