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
#            under the service control manager: sc create, sc start, RUNNING,
#            a publish goes through, sc stop, STOPPED within about two
#            seconds, the process gone, the log clean.
#   dispatcher: that build started from a terminal cannot reach the service
#            control manager: "Service failed: ..." and exit status 1.
#
# Usage: wine_test.sh HOLLENBY_EXE SERVICE_EXE FAKE_CLOUD
# Needs WINEPREFIX set, with a persistent wineserver running for it (without
# one Wine ends a service soon after the last ordinary Wine process).
set -euo pipefail

exe=$1 svc_exe=$2 fake_cloud=$3
: "${WINEPREFIX:?WINEPREFIX must name a prepared Wine prefix}"
export WINEDEBUG=${WINEDEBUG:--all}
# Wine converts arguments and file names with the locale's character set.
export LC_ALL=C.UTF-8
unset DISPLAY

work=$(mktemp -d /tmp/hollenby-wine-test.XXXXXX)
cloud_pid="" broker_pid="" service_created=""
failures=0

cleanup() {
  if [ -n "$service_created" ]; then
    wine sc stop Hollenby >/dev/null 2>&1 || true
    wine sc delete Hollenby >/dev/null 2>&1 || true
  fi
  if [ -n "$broker_pid" ]; then kill -KILL "$broker_pid" 2>/dev/null || true; fi
  if [ -n "$cloud_pid" ]; then
    kill -TERM "$cloud_pid" 2>/dev/null || true
    wait "$cloud_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

say() { echo "wine_test: $*"; }
fail() {
  say "FAIL: $*" >&2
  return 1
}

# Waits until FILE has a line matching the grep arguments, for at most SECS
# seconds. tail -F follows the file by inotify: no polling.
wait_for() {
  local file=$1 secs=$2 fd tail_pid rc=0
  shift 2
  exec {fd}< <(exec tail -n +1 -F "$file" 2>/dev/null)
  tail_pid=$!
  timeout "$secs" grep -q -m1 "$@" <&"$fd" || rc=$?
  kill "$tail_pid" 2>/dev/null || true
  exec {fd}<&-
  return $rc
}

# Waits for a child of this shell to end, for at most SECS seconds (then it
# is killed); sets exit_status.
wait_exit() {
  local pid=$1 secs=$2 watchdog
  exit_status=0
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$secs" &
    nap=$!
    wait "$nap" && kill -KILL "$pid" 2>/dev/null
  ) &
  watchdog=$!
  wait "$pid" || exit_status=$?
  kill -TERM "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
}

# Waits for any process to end (a pidfd becomes readable when it does).
wait_gone() {
  python3 - "$1" "$2" <<'EOF'
import os, select, sys
try:
    fd = os.pidfd_open(int(sys.argv[1]))
except ProcessLookupError:
    sys.exit(0)
sys.exit(0 if select.select([fd], [], [], float(sys.argv[2]))[0] else 1)
EOF
}

# The Windows name of a Linux path: Wine maps / to drive Z:. (winepath, a Wine
# program itself, now and then fails to start while the prefix is busy.)
winpath() {
  local p
  p=$(realpath -m "$1")
  echo "Z:${p//\//\\}"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The Wine processes holding FILE open, apart from the wineserver, which
# keeps a descriptor for every open file object.
holders() {
  local fd pid
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$1" ] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == wineserver* ]] || echo "$pid"
  done | sort -u
}

start_cloud() {
  "$fake_cloud" --ca-out "$work/ca.pem" --record "$work/requests.jsonl" >"$work/cloud.out" 2>"$work/cloud.err" &
  cloud_pid=$!
  wait_for "$work/cloud.out" 10 -E '^listening on [0-9]+' || fail "fake_cloud did not start" || return 1
  cloud_port=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$work/cloud.out" | head -n1)
}

# config.xml for a broker on PORT (and TLS_PORT, when given, with the
# certificate and key in DIR), uploading to the fake cloud.
write_config() {
  local dir=$1 port=$2 tls_port=${3:-} tls=false cert="" key=""
  if [ -n "$tls_port" ]; then
    tls=true cert=$(winpath "$dir/server.crt") key=$(winpath "$dir/server.key")
  fi
  cat >"$dir/config.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Config>
  <BrokerConfig>
    <Users>
      <User><UserName>sensor</UserName><Password>s3cret</Password><Permission>Yes</Permission></User>
    </Users>
    <MaxPacketSize>65536</MaxPacketSize>
    <Ports><Plain>$port</Plain><Tls>$tls_port</Tls></Ports>
    <Tls><Enable>$tls</Enable><CertPem>$cert</CertPem><KeyPem>$key</KeyPem></Tls>
  </BrokerConfig>
  <ClientConfig><MaxClient>10</MaxClient></ClientConfig>
  <ConnectConfig>
    <TenantId>tenant</TenantId>
    <NamespaceId>space</NamespaceId>
    <StreamId>stream</StreamId>
    <ClientId>client</ClientId>
    <ClientSecret>secret</ClientSecret>
    <TokenUrl>https://127.0.0.1:$cloud_port/token</TokenUrl>
    <Scope></Scope>
    <BaseUrl>https://127.0.0.1:$cloud_port</BaseUrl>
    <CaFile>$(winpath "$work/ca.pem")</CaFile>
  </ConnectConfig>
</Config>
EOF
}

# Publishes PAYLOAD on TOPIC and waits for the cloud to receive it and for the
# log to record the upload.
publish_through() {
  local port=$1 log=$2 topic=$3 payload=$4
  shift 4
  timeout 15 mosquitto_pub -h 127.0.0.1 -p "$port" -u sensor -P s3cret -t "$topic" -m "$payload" "$@" ||
    fail "mosquitto_pub $* to port $port failed" || return 1
  wait_for "$work/cloud.out" 15 -F -x "event stream=${topic//\//.} body=[$payload]" ||
    fail "the cloud did not receive $payload on ${topic//\//.}" || return 1
  wait_for "$log" 15 -F " Sent to AVEVA | HTTP Status: 204 No Content | Payload: $payload" ||
    fail "no upload line for $payload in the log" || return 1
}

# Every line of the log carries the file time stamp; the messages, in order,
# include each of the given ones.
check_log() {
  local log=$1 line n=0 msgs
  shift
  local stamp='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} '
  if grep -v -E "$stamp" "$log" | grep -q .; then
    fail "log lines without the time stamp:" && grep -v -E "$stamp" "$log" >&2 && return 1
  fi
  msgs=$(cut -c28- "$log")
  for line in "$@"; do
    local at
    at=$(echo "$msgs" | grep -n -F -x -- "$line" | head -n1 | cut -d: -f1)
    [ -n "$at" ] || fail "log lacks the line \"$line\"" || return 1
    [ "$at" -gt "$n" ] || fail "log line \"$line\" out of order" || return 1
    n=$at
  done
}

test_console() {
  local dir="$work/Zürich 日本 console" port tls_port log
  mkdir -p "$dir"
  cp "$exe" "$dir/hollenby.exe"
  port=$(free_port)
  tls_port=$(free_port)
  # A self-signed server certificate, named by its full path (non-ASCII).
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/server.key" -out "$dir/server.crt" 2>/dev/null ||
    fail "openssl could not make a certificate" || return 1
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

sc_state() {
  wine sc query Hollenby 2>/dev/null | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'
}

# sc query gives no event to wait on: poll it briefly, up to a deadline.
wait_state() {
  local want=$1 secs=$2 deadline
  deadline=$(($(date +%s%N) + secs * 1000000000))
  while [ "$(date +%s%N)" -lt "$deadline" ]; do
    [ "$(sc_state)" = "$want" ] && return 0
    sleep 0.1
  done
  fail "service not $want after $secs s (state: $(sc_state))"
}

test_service() {
  local dir="$work/Zürich 日本 service" port log pids started stopped elapsed_ms
  mkdir -p "$dir"
  cp "$svc_exe" "$dir/hollenby.exe"
  port=$(free_port)
  write_config "$dir" "$port"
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

  check_log "$log" "Max packet size: 65536" "TLS disabled in config, skipping TLS listener" \
    "Mqtt V 3.1.1 Connected  Success " " Sent to AVEVA | HTTP Status: 204 No Content | Payload: {\"bar\":2.5}" ||
    return 1
  check_log "$log" " MQTT Broker running WITHOUT TLS on  $port" || return 1
  if grep -q -E "Service failed|Failed to|Cannot get|Error" "$log"; then
    fail "error lines in the service log:" && grep -E "Service failed|Failed to|Cannot get|Error" "$log" >&2
    return 1
  fi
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

run() {
  local name=$1 started=$SECONDS
  if "test_$name"; then
    say "PASS $name ($((SECONDS - started)) s)"
  else
    say "FAIL $name ($((SECONDS - started)) s)" >&2
    failures=$((failures + 1))
    local f
    for f in "$work"/*.out "$work"/*/"Hollenby Logs.log"; do
      [ -f "$f" ] && echo "--- $f" >&2 && cat "$f" >&2
    done
  fi
}

start_cloud
run console
run service
run dispatcher_failure
[ "$failures" = 0 ]
