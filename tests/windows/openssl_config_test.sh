#!/usr/bin/env bash
# hollenby.exe under Wine ignores an OpenSSL configuration planted where its
# OpenSSL would look for one, and loads no DLL named there.
#
#   strings:  the executable names no build-machine path (its OpenSSL
#             directories are a fixed Windows location, not the build cache).
#   planted:  an openssl.cnf naming the marker DLL as provider modules and an
#             engine sits at the default configuration path this OpenSSL
#             reports, copies of the DLL in its modules and engines folders
#             and elsewhere, and OPENSSL_CONF names a second copy of the file.
#             The probe shows the planted file is the one OpenSSL reads when
#             asked, and that the DLL marks a load. hollenby.exe then runs as
#             a console program with a TLS listener, takes a TLS publish and
#             uploads it (server and client side of OpenSSL both set up):
#             no marker appears.
#
# Usage: openssl_config_test.sh HOLLENBY_EXE PROBE_EXE MARKER_DLL FAKE_CLOUD
# Needs WINEPREFIX set, with a persistent wineserver running for it.
set -euo pipefail

exe=$1 probe=$2 marker=$3 fake_cloud=$4
: "${WINEPREFIX:?WINEPREFIX must name a prepared Wine prefix}"
export WINEDEBUG=${WINEDEBUG:--all}
export LC_ALL=C.UTF-8
unset DISPLAY OPENSSL_CONF OPENSSL_ENGINES OPENSSL_MODULES

work=$(mktemp -d /tmp/hollenby-openssl-test.XXXXXX)
test_name=openssl_config_test
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
drive_c="$WINEPREFIX/drive_c"
planted_dirs=()
failures=0

cleanup() {
  stop_peers
  local d
  for d in "${planted_dirs[@]}"; do rm -rf "$d"; done
  rm -rf "$work"
}
trap cleanup EXIT

# The prefix's file for a C: path as OpenSSL prints it (/ or \ separators).
unix_of() {
  local p=${1//\\//}
  [[ $p =~ ^[Cc]:/ ]] || { fail "not a path on drive C: $1" || return 1; }
  echo "$drive_c/${p:3}"
}

# Makes the folder of FILE, remembering the topmost folder it created.
make_dir_of() {
  local dir top
  dir=$(dirname "$1")
  top=$dir
  while [ ! -e "$(dirname "$top")" ]; do top=$(dirname "$top"); done
  [ -e "$top" ] || planted_dirs+=("$top")
  mkdir -p "$dir"
}

test_strings() {
  local found
  found=$( (strings -a "$exe"; strings -a -e l "$exe") | grep -F -e /var/cache -e hollenby-win-deps || true)
  [ -z "$found" ] || fail "build-machine paths in $exe: $found" || return 1
  # The check above means something only if the directories are in there.
  strings -a "$exe" | grep -E '^OPENSSLDIR: "C:/Program Files/' >/dev/null ||
    fail "no OPENSSLDIR under C:/Program Files in $exe" || return 1
}

test_planted() {
  local paths config engines modules cnf planted="$drive_c/hollenby-planted" evil=() f
  paths=$(wine "$probe" paths | tr -d '\r') || fail "the probe failed" || return 1
  config=$(sed -n 's/^config //p' <<<"$paths")
  engines=$(sed -n 's/^engines //p' <<<"$paths")
  modules=$(sed -n 's/^modules //p' <<<"$paths")
  say "OpenSSL reads $config, engines from $engines, modules from $modules"
  cnf=$(unix_of "$config") && engines=$(unix_of "$engines") && modules=$(unix_of "$modules") || return 1

  # Providers by name (looked up in the modules folder) and by full path,
  # and an engine by name (looked up in the engines folder).
  for f in "$modules/evil.dll" "$engines/evil.dll" "$planted/evil.dll"; do
    make_dir_of "$f"
    cp "$marker" "$f"
    evil+=("$f")
  done
  make_dir_of "$cnf"
  cat >"$cnf" <<'CNF'
openssl_conf = planted
[planted]
providers = planted_providers
engines = planted_engines
[planted_providers]
evil = evil_by_name
evil_at = evil_by_path
[evil_by_name]
activate = 1
[evil_by_path]
module = C:/hollenby-planted/evil.dll
activate = 1
[planted_engines]
evil = evil_engine
[evil_engine]
init = 1
CNF
  cp "$cnf" "$planted/openssl.cnf"

  # The marker works: a DLL loaded by any means leaves its mark.
  cp "$marker" "$planted/control.dll"
  wine "$probe" dll 'C:\hollenby-planted\control.dll' >/dev/null || fail "the control DLL did not load" || return 1
  [ -f "$planted/control.dll.loaded" ] || fail "the control DLL left no mark" || return 1
  # The planted file is the one OpenSSL reads when a program asks for it.
  wine "$probe" load | tr -d '\r' >"$work/probe-load.out"
  # It stops at the first module it cannot set up: one of the planted file's.
  grep -q -E 'module=engines|evil' "$work/probe-load.out" ||
    { cat "$work/probe-load.out" >&2; fail "OpenSSL did not read $cnf when asked to"; } || return 1
  # Even then this OpenSSL loads no DLL: it is built without DLL loading.
  for f in "${evil[@]}"; do
    [ ! -e "$f.loaded" ] || fail "reading the configuration loaded $f" || return 1
  done

  local dir="$work/broker" port tls_port log
  mkdir -p "$dir"
  cp "$exe" "$dir/hollenby.exe"
  start_cloud || return 1
  port=$(free_port)
  tls_port=$(free_port)
  make_server_cert "$dir" || return 1
  write_config "$dir" "$port" "$tls_port"
  log="$dir/Hollenby Logs.log"
  (cd "$dir" && OPENSSL_CONF='C:\hollenby-planted\openssl.cnf' exec wine ./hollenby.exe) >"$work/console.out" 2>&1 &
  broker_pid=$!
  wait_for "$log" 30 -F " MQTT Broker running WITH TLS on $tls_port" || fail "no TLS listener" || return 1
  publish_through "$tls_port" "$log" plant/tls/temp '{"v":1}' --cafile "$dir/server.crt" || return 1
  kill -INT "$broker_pid"
  wait_exit "$broker_pid" 10
  broker_pid=""
  [ "$exit_status" = 0 ] || fail "after Ctrl+C the exit status is $exit_status, not 0" || return 1

  for f in "${evil[@]}"; do
    [ ! -e "$f.loaded" ] || fail "hollenby.exe loaded the planted $f" || return 1
  done
}

run strings
run planted
[ "$failures" = 0 ]
