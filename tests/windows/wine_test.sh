#!/usr/bin/env bash
# End-to-end tests of the Windows build under Wine, against Linux peers on
# loopback: mosquitto_pub publishes, tools/fake_cloud stands in for the cloud.
#
#   console: hollenby.exe in a directory with non-ASCII characters, beside its
#            config.xml, runs as a console program; publishes over MQTT 3.1.1,
#            MQTT 5 and TLS (certificate named by its non-ASCII full path)
#            reach the cloud; the log beside it holds the expected lines;
#            Ctrl+C ends it with exit status 0.
#   service: the build whose interactive-session test answers "service" runs
#            under the service control manager, whose working directory is
#            System32, with the certificate, key and CA file named by bare
#            names beside it: sc create, sc start, RUNNING, publishes over
#            TCP and TLS go through, sc stop, STOPPED within about two
#            seconds, the process gone, the log clean. In between, a user
#            added to config.xml is refused until "sc control Hollenby
#            paramchange" (SERVICE_CONTROL_EXE: Wine's sc.exe has no
#            "control") reloads it, and then publishes.
#   dispatcher: that build started from a terminal cannot reach the service
#            control manager: "Service failed: ..." and exit status 1.
#
# Usage: wine_test.sh HOLLENBY_EXE SERVICE_EXE FAKE_CLOUD SERVICE_CONTROL_EXE
# Needs WINEPREFIX set, with a persistent wineserver running for it (without
# one Wine ends a service soon after the last ordinary Wine process).
set -euo pipefail

exe=$1 svc_exe=$2 fake_cloud=$3 service_control=$4
: "${WINEPREFIX:?WINEPREFIX must name a prepared Wine prefix}"
export WINEDEBUG=${WINEDEBUG:--all}
# Wine converts arguments and file names with the locale's character set.
export LC_ALL=C.UTF-8
unset DISPLAY

work=$(mktemp -d /tmp/hollenby-wine-test.XXXXXX)
test_name=wine_test
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
service_created=""
failures=0

cleanup() {
  if [ -n "$service_created" ]; then
    wine sc stop Hollenby >/dev/null 2>&1 || true
    wine sc delete Hollenby >/dev/null 2>&1 || true
  fi
  stop_peers
  rm -rf "$work"
}
trap cleanup EXIT

test_console() {
  local dir="$work/Zürich 日本 console" port tls_port log
  mkdir -p "$dir"
  cp "$exe" "$dir/hollenby.exe"
  port=$(free_port)
  tls_port=$(free_port)
  # A self-signed server certificate, named by its full path (non-ASCII).
  make_server_cert "$dir" || return 1
  write_config "$dir" "$port" "$tls_port"
  log="$dir/Hollenby Logs.log"
  printf 'earlier run\n' >"$log"

  (cd "$dir" && exec wine ./hollenby.exe) >"$work/console.out" 2>&1 &
  broker_pid=$!
  wait_for "$log" 30 -F " MQTT Broker running WITHOUT TLS on  $port" || fail "the broker did not start" || return 1
  publish_through "$port" "$log" plant/line1/temp '{"v":21.5}' || return 1
  publish_through "$port" "$log" plant/line2/temp '{"v":22}' -V mqttv5 || return 1
  wait_for "$log" 10 -F " MQTT Broker running WITH TLS on $tls_port" || fail "no TLS listener" || return 1
  publish_through "$tls_port" "$log" plant/line3/temp '{"v":23}' --cafile "$dir/server.crt" || return 1

  kill -INT "$broker_pid"
  wait_exit "$broker_pid" 10
  broker_pid=""
  [ "$exit_status" = 0 ] || fail "after Ctrl+C the exit status is $exit_status, not 0" || return 1
  grep -q -x -F "Running as console app..." "$work/console.out" || fail "no console line" || return 1
  [ "$(head -n1 "$log")" = "earlier run" ] || fail "the log was not appended to" || return 1
  sed -i 1d "$log"
  check_log "$log" "Max packet size: 65536" "Mqtt V 3.1.1 Connected  Success " \
    " Sent to AVEVA | HTTP Status: 204 No Content | Payload: {\"v\":21.5}" \
    " Sent to AVEVA | HTTP Status: 204 No Content | Payload: {\"v\":22}" || return 1
  check_log "$log" " MQTT Broker running WITHOUT TLS on  $port" "MQTT V5 Connected Success " \
    "TLS Completed and Connected" " Sent to AVEVA | HTTP Status: 204 No Content | Payload: {\"v\":23}" || return 1
  check_log "$log" " MQTT Broker running WITH TLS on $tls_port" || return 1
}

test_service() {
  local dir="$work/Zürich 日本 service" port tls_port log pids started stopped elapsed_ms
  mkdir -p "$dir"
  cp "$svc_exe" "$dir/hollenby.exe"
  port=$(free_port)
  tls_port=$(free_port)
  make_server_cert "$dir" || return 1
  write_config "$dir" "$port" "$tls_port" relative
  log="$dir/Hollenby Logs.log"

  wine sc create Hollenby binPath= "\"$(winpath "$dir/hollenby.exe")\"" start= demand >"$work/sc.out" 2>&1 ||
    { cat "$work/sc.out" >&2; fail "sc create failed"; return 1; }
  service_created=1
  wine sc start Hollenby >>"$work/sc.out" 2>&1 || { cat "$work/sc.out" >&2; fail "sc start failed"; return 1; }
  wait_state RUNNING 30 || return 1
  wait_for "$log" 30 -F " MQTT Broker running WITHOUT TLS on  $port" || fail "the broker did not start" || return 1
  pids=$(holders "$(realpath "$log")")
  [ "$(echo "$pids" | wc -w)" = 1 ] || fail "expected one process holding the log, got: $pids" || return 1
  publish_through "$port" "$log" plant/boiler/pressure '{"bar":2.5}' || return 1
  wait_for "$log" 10 -F " MQTT Broker running WITH TLS on $tls_port" || fail "no TLS listener" || return 1
  publish_through "$tls_port" "$log" plant/boiler/temp '{"c":71}' --cafile "$dir/server.crt" || return 1

  # A user added to config.xml logs in once the service has reloaded it.
  if timeout 15 mosquitto_pub -h 127.0.0.1 -p "$port" -u joiner -P j01ner -t plant/joiner -m '{"j":0}' \
    >"$work/joiner.out" 2>&1; then
    fail "a user not in config.xml logged in"
    return 1
  fi
  sed -i 's|</Users>|  <User><UserName>joiner</UserName><Password>j01ner</Password><Permission>Yes</Permission></User>\n    </Users>|' \
    "$dir/config.xml"
  wine "$service_control" Hollenby paramchange >>"$work/sc.out" 2>&1 ||
    { cat "$work/sc.out" >&2; fail "sc control Hollenby paramchange failed"; return 1; }
  wait_for "$log" 15 -F "Config reloaded" || fail "no reload after paramchange" || return 1
  timeout 15 mosquitto_pub -h 127.0.0.1 -p "$port" -u joiner -P j01ner -t plant/joiner -m '{"j":1}' ||
    fail "the user added by the reload was refused" || return 1
  wait_for "$log" 15 -F " Sent to AVEVA | HTTP Status: 204 No Content | Payload: {\"j\":1}" ||
    fail "no upload line for the added user's message" || return 1
  wait_state RUNNING 5 || return 1

  started=$(date +%s%N)
  wine sc stop Hollenby >>"$work/sc.out" 2>&1 || { cat "$work/sc.out" >&2; fail "sc stop failed"; return 1; }
  wait_state STOPPED 10 || return 1
  stopped=$(date +%s%N)
  elapsed_ms=$(((stopped - started) / 1000000))
  say "service: STOPPED ${elapsed_ms} ms after sc stop"
  [ "$elapsed_ms" -le 2500 ] || fail "stopping took ${elapsed_ms} ms" || return 1
  wait_gone "$pids" 5 || fail "the service process $pids is still running after STOPPED" || return 1
  wine sc delete Hollenby >>"$work/sc.out" 2>&1 || fail "sc delete failed" || return 1
  service_created=""

  check_log "$log" "Max packet size: 65536" " MQTT Broker running WITH TLS on $tls_port" \
    "Mqtt V 3.1.1 Connected  Success " " Sent to AVEVA | HTTP Status: 204 No Content | Payload: {\"bar\":2.5}" \
    "TLS Completed and Connected" " Sent to AVEVA | HTTP Status: 204 No Content | Payload: {\"c\":71}" ||
    return 1
  check_log "$log" " MQTT Broker running WITHOUT TLS on  $port" || return 1
  if grep -q -E "Service failed|Failed to|Cannot get|Error" "$log"; then
    fail "error lines in the service log:" && grep -E "Service failed|Failed to|Cannot get|Error" "$log" >&2
    return 1
  fi
}

# A service that cannot start (here: no config.xml) is not left Running: the
# service manager sees it Stopped, with the start's status as its own code.
test_service_failed_start() {
  local dir="$work/failed start" log
  mkdir -p "$dir"
  cp "$svc_exe" "$dir/hollenby.exe"
  log="$dir/Hollenby Logs.log"
  wine sc create Hollenby binPath= "\"$(winpath "$dir/hollenby.exe")\"" start= demand >"$work/sc.out" 2>&1 ||
    { cat "$work/sc.out" >&2; fail "sc create failed"; return 1; }
  service_created=1
  # sc start may report the failure itself; the state and code are what count.
  wine sc start Hollenby >>"$work/sc.out" 2>&1 || true
  wait_for "$log" 30 -F "Failed to load config: " || fail "no \"Failed to load config\" line" || return 1
  wait_state STOPPED 10 || return 1
  wine sc query Hollenby >"$work/query.out" 2>&1
  grep -Eq 'SERVICE_EXIT_CODE *: *1( |$)' "$work/query.out" ||
    { cat "$work/query.out" >&2; fail "the service's own exit code is not 1"; return 1; }
  grep -Eq 'WIN32_EXIT_CODE *: *1066 ' "$work/query.out" ||
    { cat "$work/query.out" >&2; fail "the service does not report a service-specific error"; return 1; }
  wine sc delete Hollenby >>"$work/sc.out" 2>&1 || fail "sc delete failed" || return 1
  service_created=""
}

test_dispatcher_failure() {
  local dir="$work/dispatcher"
  mkdir -p "$dir"
  cp "$svc_exe" "$dir/hollenby.exe"
  (cd "$dir" && exec wine ./hollenby.exe) >"$work/dispatcher.out" 2>&1 &
  broker_pid=$!
  # Wine waits about ten seconds before the dispatcher gives up.
  wait_exit "$broker_pid" 30
  broker_pid=""
  [ "$exit_status" = 1 ] || fail "exit status $exit_status, not 1" || return 1
  wait_for "$dir/Hollenby Logs.log" 1 -E '^[0-9/]{10} [0-9:]{8}\.[0-9]{6} Service failed: .+' ||
    fail "no \"Service failed\" line in the log" || return 1
}


start_cloud
run console
run service
run service_failed_start
run dispatcher_failure
[ "$failures" = 0 ]
