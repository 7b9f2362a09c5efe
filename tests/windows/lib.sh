# Shared by the Wine test scripts of this folder; sourced, not run.
# Expects: work (a temporary folder of the test), fake_cloud (the stand-in
# cloud's Linux executable) and test_name (prefix of the messages).
# The broker and cloud pids it starts are in broker_pid and cloud_pid;
# stop_peers ends them.

broker_pid="" cloud_pid=""
# The stored form of the test user's password in write_config's files.
password_in_config=s3cret

stop_peers() {
  if [ -n "$broker_pid" ]; then kill -KILL "$broker_pid" 2>/dev/null || true; fi
  broker_pid=""
  if [ -n "$cloud_pid" ]; then
    kill -TERM "$cloud_pid" 2>/dev/null || true
    wait "$cloud_pid" 2>/dev/null || true
  fi
  cloud_pid=""
}

say() { echo "$test_name: $*"; }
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
# certificate and key in DIR), uploading to the fake cloud. With "relative"
# as fourth argument, the certificate, key and CA file are named by bare
# names, and the cloud's CA is copied into DIR beside them.
write_config() {
  local dir=$1 port=$2 tls_port=${3:-} names=${4:-} tls=false cert="" key="" ca
  ca=$(winpath "$work/ca.pem")
  if [ -n "$tls_port" ]; then
    tls=true cert=$(winpath "$dir/server.crt") key=$(winpath "$dir/server.key")
  fi
  if [ "$names" = relative ]; then
    cp "$work/ca.pem" "$dir/ca.pem"
    ca=ca.pem
    if [ -n "$tls_port" ]; then cert=server.crt key=server.key; fi
  fi
  cat >"$dir/config.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Config>
  <BrokerConfig>
    <Users>
      <User><UserName>sensor</UserName><Password>$password_in_config</Password><Permission>Yes</Permission></User>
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
    <CaFile>$ca</CaFile>
  </ConnectConfig>
</Config>
EOF
}

# A self-signed server certificate for 127.0.0.1: DIR/server.crt and
# DIR/server.key.
make_server_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$1/server.key" -out "$1/server.crt" 2>/dev/null ||
    fail "openssl could not make a certificate"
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
  if grep -q -v -E "$stamp" "$log"; then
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

run() {
  local name=$1 started=$SECONDS
  if "test_$name"; then
    say "PASS $name ($((SECONDS - started)) s)"
  else
    say "FAIL $name ($((SECONDS - started)) s)" >&2
    failures=$((failures + 1))
    local f
    for f in "$work"/*.out "$work"/*/"Hollenby Logs.log"; do
      if [ -f "$f" ]; then echo "--- $f" >&2 && cat "$f" >&2; fi
    done
  fi
}
