#!/usr/bin/env bash
# The benchmark: builds Release, runs the broker against a local HTTPS sink
# (nginx) and prints its figures beside their targets:
#   - messages delivered per second, counted at the sink, with N publishing
#     clients; the sink's own limit (h2load, same requests) and the ratio;
#   - broker CPU-seconds per 1,000 messages and peak RSS;
#   - p50/p99 end-to-end latency at a fixed rate;
#   - TCP connections the broker opened to the sink;
#   - RSS per idle connection at 1,000 and 10,000 connections, plain and TLS;
#   - queued delivery: the rate over a 100 ms round trip, queued against
#     synchronous at 16 clients, a sink outage at a fixed rate, and a kill -9
#     during one followed by a restart;
#   - compressed uploads: queued telemetry without and with
#     ConnectConfig/Compression, bytes per message at the sink, CPU, msg/s.
#   - behind HAProxy (PROXY protocol v2) against direct, alternating: msg/s,
#     broker CPU per message and HAProxy's own CPU per message.
# Loopback only. Every wait has a deadline; every process it starts is
# stopped by its pid when it ends. As root on Debian 12 it installs what it
# lacks (nginx and its Perl module, h2load, sqlite3). The method: docs/benchmark.md
# and, for queued delivery, bench/README.md.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)

runs=3
connections=16
messages=5000
payload_size=64
mqtt=3.1.1
lat_rate=300
lat_seconds=10
idle_counts="1000 10000"
h2load_requests=100000
h2load_streams=16
build_dir="$repo/build-bench"
skip_build=0
keep=0
check=0
all_phases="throughput latency idle rtt compare outage kill zip balancer qos1 soak"
phases=$all_phases
rtt_ms=100
rtt_messages=50000
rtt_sync_messages=200
outage_seconds=60
outage_rate=2000
batch_events=""
zip_messages=20000
compression=""
qos1_inflight=20
qos1_rtt_messages=20000
qos1_lat_messages=3000
soak_seconds=1200
soak_rate=2000
soak_outage_every=300
soak_outage_seconds=60

usage() {
  cat <<EOF
usage: bench/run.sh [options]
  --runs N              throughput runs; medians are printed (default $runs)
  --connections N       publishing clients (default $connections)
  --messages M          messages per client and run (default $messages)
  --payload-size B      payload bytes (default $payload_size)
  --mqtt 3.1.1|5        protocol of the load (default $mqtt)
  --lat-rate R          total messages per second for the latency phase (default $lat_rate)
  --lat-seconds S       length of the latency phase (default $lat_seconds)
  --idle "N ..."        idle connection counts, "" to skip (default "$idle_counts")
  --h2load-requests N   requests per sink-limit measurement (default $h2load_requests)
  --h2load-streams N    concurrent streams of h2load's one connection (default $h2load_streams)
  --build-dir DIR       Release build directory (default build-bench)
  --skip-build          use the binaries already in the build directory
  --keep                keep the working directory (logs, configuration)
  --check               exit with status 1 when a target is missed
  --metrics             serve /metrics and scrape it once a second while the broker runs
  --queued              deliver through the queue file (queued delivery) instead of one POST per message
                        in the throughput, latency and idle phases
  --phases "P ..."      phases to run, of: $all_phases
                        (default all; comma or space separated)
  --rtt-ms MS           rtt: the sink's answer delay (default $rtt_ms)
  --rtt-messages N      rtt: messages of the one queued client per run (default $rtt_messages)
  --rtt-sync-messages N rtt: messages of the one synchronous client, one run (default $rtt_sync_messages)
  --outage-seconds S    outage, kill: how long the sink is down (default $outage_seconds)
  --outage-rate R       outage, kill: total messages per second meanwhile (default $outage_rate)
  --batch-events N      queued brokers get Queue/BatchEvents N (default: none, the broker's own)
  --zip-messages N      zip: telemetry messages per client and run, queued (default $zip_messages)
  --qos1-inflight N     qos1: unacknowledged QoS 1 messages per client (default $qos1_inflight)
  --qos1-rtt-messages N qos1: messages of the one client over the rtt_ms round trip (default $qos1_rtt_messages)
  --soak-seconds S      soak: its length (default $soak_seconds; CI's short form: 120)
  --soak-rate R         soak: QoS 1 messages per second over --connections clients (default $soak_rate)
  --soak-outage-every S soak: a sink outage starts every S seconds (default $soak_outage_every)
  --soak-outage-seconds S soak: and lasts S seconds (default $soak_outage_seconds)
EOF
}

while (($#)); do
  case "$1" in
    --runs) runs=$2; shift ;;
    --connections) connections=$2; shift ;;
    --messages) messages=$2; shift ;;
    --payload-size) payload_size=$2; shift ;;
    --mqtt) mqtt=$2; shift ;;
    --lat-rate) lat_rate=$2; shift ;;
    --lat-seconds) lat_seconds=$2; shift ;;
    --idle) idle_counts=$2; shift ;;
    --h2load-requests) h2load_requests=$2; shift ;;
    --h2load-streams) h2load_streams=$2; shift ;;
    --build-dir) build_dir=$2; shift ;;
    --skip-build) skip_build=1 ;;
    --keep) keep=1 ;;
    --check) check=1 ;;
    --metrics) metrics=1 ;;
    --queued) queued=1 ;;
    --phases) phases=${2//,/ }; shift ;;
    --rtt-ms) rtt_ms=$2; shift ;;
    --rtt-messages) rtt_messages=$2; shift ;;
    --rtt-sync-messages) rtt_sync_messages=$2; shift ;;
    --outage-seconds) outage_seconds=$2; shift ;;
    --outage-rate) outage_rate=$2; shift ;;
    --batch-events) batch_events=$2; shift ;;
    --zip-messages) zip_messages=$2; shift ;;
    --qos1-inflight) qos1_inflight=$2; shift ;;
    --qos1-rtt-messages) qos1_rtt_messages=$2; shift ;;
    --soak-seconds) soak_seconds=$2; shift ;;
    --soak-rate) soak_rate=$2; shift ;;
    --soak-outage-every) soak_outage_every=$2; shift ;;
    --soak-outage-seconds) soak_outage_seconds=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for n in "$runs" "$connections" "$messages" "$payload_size" "$lat_rate" "$lat_seconds" "$h2load_requests" "$h2load_streams" \
  "$rtt_ms" "$rtt_messages" "$rtt_sync_messages" "$outage_seconds" "$outage_rate" ${batch_events:+"$batch_events"} \
  "$qos1_inflight" "$qos1_rtt_messages" "$soak_seconds" "$soak_rate" "$soak_outage_every" "$soak_outage_seconds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bench: not a positive number: $n" >&2; exit 2; }
done
for p in $phases; do
  [[ " $all_phases " == *" $p "* ]] || { echo "bench: unknown phase $p (phases: $all_phases)" >&2; exit 2; }
done
# Whether phase $1 was asked for.
phase() { [[ " $phases " == *" $1 "* ]]; }

say() { echo "bench: $*" >&2; }
die() { echo "bench: $*" >&2; exit 1; }

# --- what it needs ---------------------------------------------------------

# shellcheck source=../scripts/lib/packages.sh
source "$repo/scripts/lib/packages.sh"  # missing

install_needs() {
  bash "$repo/scripts/setup.sh"
  local need
  mapfile -t need < <(missing nginx libnginx-mod-http-perl nghttp2-client curl openssl iproute2 procps coreutils sqlite3)
  ((${#need[@]})) || return 0
  [ "$(id -u)" -eq 0 ] || die "missing packages: ${need[*]}; run as root"
  say "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The sink is started here on a port of our choosing: keep the package
  # from starting a system-wide nginx on port 80.
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  local rc=0
  { apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null; } || rc=$?
  if ((made_policy)); then rm -f "$policy"; fi
  ((rc == 0)) || die "apt-get failed"
}

install_needs

if ((!skip_build)); then
  say "building Release in $build_dir"
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLLENBY_TESTS=OFF \
    -DHOLLENBY_BENCH=ON >/dev/null
  cmake --build "$build_dir" --target hollenby hollenby-loadgen -j "$(nproc)" >/dev/null
fi
broker_bin="$build_dir/hollenby"
loadgen="$build_dir/bench/hollenby-loadgen"
if [ ! -x "$broker_bin" ] || [ ! -x "$loadgen" ]; then die "no binaries in $build_dir"; fi

perl_module=/usr/lib/nginx/modules/ngx_http_perl_module.so
[ -f "$perl_module" ] || die "no $perl_module"

# --- processes: every one is recorded and stopped by its pid ---------------

work=$(mktemp -d /tmp/hollenby-bench.XXXXXX)
pids=()
nginx_pid=""
nginx_workers=()

stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

forget_pid() {
  local keep_pids=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep_pids+=("$p"); done
  pids=("${keep_pids[@]}")
}

cleanup() {
  local p
  for p in "${pids[@]}"; do stop_pid "$p"; done
  # The master stops its workers; any left behind is stopped by its own pid.
  for p in "${nginx_workers[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
  done
  if ((keep)); then
    say "working directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until a command succeeds, for at most $1 seconds.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

listening() { [ -n "$(ss -Htln "sport = :$1")" ]; }

# Sets variable $1 to a free port, one not handed out before.
used_ports=" "
free_port() {
  local p i
  for ((i = 0; i < 1000; i++)); do
    # Below the ephemeral range, so no outgoing connection takes it meanwhile.
    p=$((20000 + RANDOM % 12000))
    [[ "$used_ports" == *" $p "* ]] && continue
    listening "$p" && continue
    used_ports+="$p "
    printf -v "$1" '%s' "$p"
    return 0
  done
  die "no free port"
}

# 10,000 idle connections need as many descriptors, in the broker and in the
# load generator alike.
max_idle=0
for n in $idle_counts; do
  if ((n > max_idle)); then max_idle=$n; fi
done
want_fds=$((max_idle + connections + 1024))
if (($(ulimit -Hn) < want_fds)); then ulimit -Hn "$want_fds" 2>/dev/null || true; fi
ulimit -Sn "$(ulimit -Hn)"
(($(ulimit -n) >= want_fds)) || die "open-file limit $(ulimit -n) is below $want_fds"

clk_tck=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# --- certificates: a throwaway CA for the sink and the broker's TLS port ----

make_certs() {
  local ext="$work/ext.cnf"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$ext"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=hollenby bench CA" -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
  local name
  for name in sink broker; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=127.0.0.1" -keyout "$work/$name.key" -out "$work/$name.csr" 2>/dev/null
    openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
      -CAcreateserial -days 2 -extfile "$ext" -out "$work/$name.crt" 2>/dev/null
  done
}

# --- the sink --------------------------------------------------------------

sink_port=""
start_sink() {
  free_port sink_port
  mkdir -p "$work/tmp"
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$sink_port|g" -e "s|@USER@|$(id -un)|g" \
    -e "s|@PERL_MODULE@|$perl_module|g" -e "s|@RTT_MS@|$rtt_ms|g" \
    "$repo/bench/nginx/nginx.conf.in" >"$work/nginx.conf"
  : >"$work/sink.log"
  : >"$work/arrivals.log"
  : >"$work/bodies.log"
  : >"$work/zip.log"
  run_sink
}

# Starts nginx on the sink's port; its logs are appended to.
run_sink() {
  nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_for 10 sink_up || die "the sink did not start: $(tail -5 "$work/error.log")"
  mapfile -t nginx_workers < <(ps -o pid= --ppid "$nginx_pid" | tr -d " ")
}

# Takes the sink down: the port refuses connections until run_sink. nginx
# writes out its buffered logs as it stops.
stop_sink() {
  stop_pid "$nginx_pid"
  forget_pid "$nginx_pid"
  local p
  for p in "${nginx_workers[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
  done
  nginx_workers=()
  ! listening "$sink_port" || die "the sink's port $sink_port still listens"
}

sink_up() {
  kill -0 "$nginx_pid" 2>/dev/null || die "the sink exited: $(tail -5 "$work/error.log")"
  curl -sf --cacert "$work/ca.crt" -o /dev/null -X POST "https://127.0.0.1:$sink_port/token?run=up"
}

# Connections the sink accepted so far, this query's own included.
sink_accepts() {
  curl -sf --cacert "$work/ca.crt" "https://127.0.0.1:$sink_port/status" |
    awk 'prev ~ /accepts/ {print $1; exit} {prev = $0}'
}

# Events the sink took since byte $2 of its delivery log in requests tagged $1:
# a body "[" + payloads joined by "," + "]" of payload_size-byte payloads.
sink_count() {
  tail -c +$(($2 + 1)) "$work/sink.log" |
    awk -v tag="/Tenants/$1/" -v size="$payload_size" \
      'index($3, tag) {n += int(($5 - 1) / (size + 1))} END {print n + 0}'
}

# --- the broker ------------------------------------------------------------

plain_port=""
tls_port=""
metrics=${metrics:-0}
queued=${queued:-0}
metrics_port=""
scraper_pid=""
broker_pid=""
broker_log="$work/broker/Hollenby Logs.log"
password="bench-$RANDOM$RANDOM"

queue_file="$work/broker/queue.db"
keep_queue=0
# The balancer phase: the broker trusts HAProxy's address, and the load goes
# to this port when set.
proxy_trust=0
tput_port=""
# 1: queued brokers take QoS 1 (BrokerConfig/MaximumQos 1), and measure_tput's
# load publishes at QoS 1 with qos1_inflight in flight per client.
qos1_load=0
# Starts a broker whose tenant is $1; $2 1 delivers through the queue file
# (default: --queued), which starts empty unless keep_queue is 1.
start_broker() {
  local tag=$1 queued=${2:-$queued} dir="$work/broker"
  mkdir -p "$dir"
  if ((!keep_queue)); then rm -f "$queue_file" "$queue_file-wal" "$queue_file-shm"; fi
  cp "$broker_bin" "$dir/hollenby"
  touch "$broker_log"
  cat >"$dir/config.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Config>
  <BrokerConfig>
    <Users>
      <User>
        <UserName>bench</UserName>
        <Password>$password</Password>
        <Permission>Yes</Permission>
      </User>
    </Users>
    <MaxPacketSize>65536</MaxPacketSize>$(if ((queued && qos1_load)); then printf '\n    <MaximumQos>1</MaximumQos>'; fi)
    <Ports>
      <Plain>$plain_port</Plain>
      <Tls>$tls_port</Tls>$(if ((metrics)); then printf '\n      <Metrics>%s</Metrics>' "$metrics_port"; fi)
    </Ports>
    <Tls>
      <Enable>true</Enable>
      <CertPem>$work/broker.crt</CertPem>
      <KeyPem>$work/broker.key</KeyPem>
    </Tls>$(if ((proxy_trust)); then printf '\n    <ProxyProtocol><TrustedProxy>127.0.0.1</TrustedProxy></ProxyProtocol>'; fi)
  </BrokerConfig>
  <ClientConfig>
    <MaxClient>20000</MaxClient>
  </ClientConfig>
  <ConnectConfig>
    <TenantId>$tag</TenantId>
    <NamespaceId>bench</NamespaceId>
    <StreamId>bench</StreamId>
    <ClientId>bench</ClientId>
    <ClientSecret>bench</ClientSecret>
    <TokenUrl>https://127.0.0.1:$sink_port/token?run=$tag</TokenUrl>
    <BaseUrl>https://127.0.0.1:$sink_port</BaseUrl>
    <CaFile>$work/ca.crt</CaFile>$(if [ -n "$compression" ]; then printf '\n    <Compression>%s</Compression>' "$compression"; fi)$(if ((queued)); then printf '\n    <Queue><File>queue.db</File>%s</Queue>' "${batch_events:+<BatchEvents>$batch_events</BatchEvents>}"; fi)
  </ConnectConfig>
</Config>
EOF
  (cd "$dir" && exec ./hollenby >>"$dir/console.out" 2>&1) &
  broker_pid=$!
  pids+=("$broker_pid")
  wait_for 10 broker_up || die "the broker did not start: $(tail -5 "$broker_log")"
  if ((metrics)); then
    # As a Prometheus server would, only more often.
    (while curl -sf -o /dev/null "http://127.0.0.1:$metrics_port/metrics"; do sleep 1; done) &
    scraper_pid=$!
    pids+=("$scraper_pid")
  fi
}

broker_up() {
  kill -0 "$broker_pid" 2>/dev/null || die "the broker exited: $(tail -5 "$broker_log")"
  listening "$plain_port" && listening "$tls_port"
}

stop_broker() {
  if [ -n "$scraper_pid" ]; then
    stop_pid "$scraper_pid"
    forget_pid "$scraper_pid"
    scraper_pid=""
  fi
  stop_pid "$broker_pid"
  forget_pid "$broker_pid"
  broker_pid=""
}

loadgen_pid=""
# Runs the load generator in the background; its output goes to $1.
start_loadgen() {
  local out=$1
  shift
  "$loadgen" --host 127.0.0.1 --user bench --password "$password" --mqtt "$mqtt" "$@" \
    >"$out" 2>"$out.err" &
  loadgen_pid=$!
  pids+=("$loadgen_pid")
}

# Waits for the load generator; its exit status.
finish_loadgen() {
  local rc=0
  wait "$loadgen_pid" || rc=$?
  forget_pid "$loadgen_pid"
  loadgen_pid=""
  return $rc
}

field() { awk -v k="$2" '$1 == k {print $2; exit}' "$1"; }

# Waits until $2 lines tagged $1 reached the sink since byte $3, or until no
# new one came for 5 seconds (the log is flushed every second), at most $4 s.
wait_deliveries() {
  local tag=$1 expected=$2 offset=$3 limit=$4
  local end=$((SECONDS + limit)) last=-1 count still=$SECONDS
  while :; do
    count=$(sink_count "$tag" "$offset")
    ((count >= expected)) && break
    if ((count != last)); then
      last=$count
      still=$SECONDS
    fi
    ((SECONDS - still >= 5 || SECONDS >= end)) && break
    sleep 0.2
  done
  # One more flush period, so that the count is final.
  sleep 1.2
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One full-speed run of a fresh broker with tenant $1 (queued if $2 is 1):
# $3 clients x $4 messages, deliveries awaited for at most $5 s. Sets
# delivered, rate (delivered / first send to last arrival), nconn, cpu
# (CPU-s per 1,000 delivered), hwm, opened, logged_ok, logged_err.
measure_tput() {
  local tag=$1 mode=$2 clients=$3 count=$4 limit=$5
  local offset log_offset accepts0 ticks0 ticks1 lg_rc=0 start_ns
  start_broker "$tag" "$mode"
  offset=$(stat -c %s "$work/sink.log")
  log_offset=$(stat -c %s "$broker_log")
  accepts0=$(sink_accepts)
  ticks0=$(cpu_ticks "$broker_pid")
  if [ -n "$lb_pid" ]; then lb_ticks0=$(cpu_ticks "$lb_pid"); fi
  start_loadgen "$work/loadgen-$tag.out" --port "${tput_port:-$plain_port}" --connections "$clients" \
    --messages "$count" --payload-size "$payload_size" --deadline $((limit + 90)) \
    $( ((qos1_load)) && echo --qos1 "$qos1_inflight")
  finish_loadgen || lg_rc=$?
  ((lg_rc == 0)) || say "$tag: the load generator exited with $lg_rc: $(head -3 "$work/loadgen-$tag.out.err")"
  wait_deliveries "$tag" $((clients * count)) "$offset" "$limit"
  ticks1=$(cpu_ticks "$broker_pid")
  if [ -n "$lb_pid" ]; then lb_ticks1=$(cpu_ticks "$lb_pid"); fi
  hwm=$(status_kb "$broker_pid" VmHWM)
  # Less one: the second query's own connection.
  opened=$(($(sink_accepts) - accepts0 - 1))
  stop_broker
  # What the broker itself made of its uploads: the sink counts what arrived,
  # the broker's log says whether it saw each answer.
  read -r logged_ok logged_err < <(tail -c +$((log_offset + 1)) "$broker_log" |
    awk '/ Sent to AVEVA \|/ {ok++} /Error sending to AVEVA:|Failed to send to AVEVA|Failed to get token:/ {err++}
      END {printf "%d %d\n", ok, err}')

  start_ns=$(field "$work/loadgen-$tag.out" start_ns)
  [ -n "$start_ns" ] || die "$tag: the load generator did not start publishing"
  read -r delivered rate nconn < <(tail -c +$((offset + 1)) "$work/sink.log" |
    awk -v tag="$tag" -v start="$start_ns" -v size="$payload_size" '
      index($3, "/Tenants/" tag "/") { n += int(($5 - 1) / (size + 1)); if ($1 > last) last = $1; c[$2] = 1 }
      index($3, "/token?run=" tag) { c[$2] = 1 }
      END {
        for (x in c) conns++
        span = last - start / 1e9
        printf "%d %.1f %d\n", n, (n > 0 && span > 0) ? n / span : 0, conns
      }')
  cpu=$(awk -v t=$((ticks1 - ticks0)) -v hz="$clk_tck" -v n="$delivered" \
    'BEGIN {printf "%.4f", (n > 0 ? t / hz / n * 1000 : 0)}')
  lb_cpu=""
  if [ -n "$lb_pid" ]; then
    lb_cpu=$(awk -v t=$((lb_ticks1 - lb_ticks0)) -v hz="$clk_tck" -v n="$delivered" \
      'BEGIN {printf "%.4f", (n > 0 ? t / hz / n * 1000 : 0)}')
  fi
}

lb_pid=""
# HAProxy in front of the broker's plain port, sending PROXY v2; runs in the
# foreground (-db) as a child of this script, never as the system's service.
start_haproxy() {
  free_port lb_port
  cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 4096
defaults
  mode tcp
  timeout connect 5s
  timeout client 5m
  timeout server 5m
frontend mqtt
  bind 127.0.0.1:$lb_port
  default_backend gateway
backend gateway
  balance leastconn
  server gw1 127.0.0.1:$plain_port send-proxy-v2
EOF
  haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  lb_pid=$!
  pids+=("$lb_pid")
  wait_for 10 listening "$lb_port" || die "HAProxy did not start: $(tail -5 "$work/haproxy.log")"
}

stop_haproxy() {
  stop_pid "$lb_pid"
  forget_pid "$lb_pid"
  lb_pid=""
}

# --- phases ----------------------------------------------------------------

make_certs
start_sink
free_port plain_port
free_port tls_port
if ((metrics)); then free_port metrics_port; fi
say "sink on 127.0.0.1:$sink_port, broker on $plain_port (plain) and $tls_port (TLS); work dir $work"

# h2load's body: the broker's for one of the load generator's payloads,
# "[" payload "]", padded the same way to the same size.
body="$work/body.json"
head='{"c":0,"seq":0,"t":1700000000000000000,"p":"'
pad=$((payload_size - ${#head} - 2))
((pad > 0)) || pad=0
printf '[%s%s"}]' "$head" "$(head -c "$pad" /dev/zero | tr '\0' x)" >"$body"

expected=$((connections * messages))
rates=()
cpus=()
limits=()
sink_conns=()
peak_rss=0
declare -a run_lines

for ((k = 1; k <= runs; k++)); do
  phase throughput || break
  say "run $k/$runs: $connections clients x $messages messages"
  measure_tput "tput$k" "$queued" "$connections" "$messages" 60
  if ((hwm > peak_rss)); then peak_rss=$hwm; fi

  # The sink's own limit, with the broker stopped: the same requests from h2load.
  h2out="$work/h2load-$k.out"
  timeout 120 h2load -n "$h2load_requests" -c 1 -m "$h2load_streams" -t 1 \
    -H 'Content-Type: application/json' -H 'Authorization: Bearer bench' -d "$body" \
    "https://127.0.0.1:$sink_port/api/v1/Tenants/h2load$k/Namespaces/bench/Streams/bench.0/Data" \
    >"$h2out" 2>&1 || say "run $k: h2load failed: $(tail -3 "$h2out")"
  limit=$(awk '/^finished in/ {gsub(",", ""); print $4; exit}' "$h2out")
  ok=$(awk '/^requests:/ {print $8; exit}' "$h2out")
  [ -n "$limit" ] || limit=0

  rates+=("$rate")
  cpus+=("$cpu")
  limits+=("$limit")
  sink_conns+=("$opened")
  run_lines+=("$(printf '  run %d: delivered %d/%d, %s msg/s, %s CPU-s/1k msgs, peak RSS %d KB, %d TCP conns to sink (%d carried requests), broker logged %d sent + %d failed; sink limit %s req/s (%s of %s ok)' \
    "$k" "$delivered" "$expected" "$rate" "$cpu" "$hwm" "$opened" "$nconn" "$logged_ok" "$logged_err" "$limit" "${ok:-?}" "$h2load_requests")")
  say "${run_lines[-1]# }"
done

# Latency: a fresh broker per run, warmed up (token and sink connection in
# place), then messages at a fixed total rate, each stamped and numbered.
lat_messages=$((lat_rate * lat_seconds / connections))
((lat_messages > 0)) || lat_messages=1
lat_expected=$((lat_messages * connections))
lat_p50s=()
lat_p99s=()
lat_max=0
for ((k = 1; k <= runs; k++)); do
  phase latency || break
  tag="latency$k"
  say "latency $k/$runs: $lat_rate msg/s for $lat_seconds s over $connections clients"
  start_broker "$tag"
  start_loadgen "$work/loadgen-warm$k.out" --port "$plain_port" --connections "$connections" \
    --messages 5 --rate 100 --topic warm --deadline 30
  finish_loadgen || say "latency $k: the warm-up failed: $(head -3 "$work/loadgen-warm$k.out.err")"
  sends="$work/sends-$k.txt"
  start_loadgen "$work/loadgen-$tag.out" --port "$plain_port" --connections "$connections" \
    --messages "$lat_messages" --rate "$lat_rate" --topic bench --seq-topic \
    --payload-size "$payload_size" --times "$sends" --deadline $((lat_seconds + 60))
  finish_loadgen || say "latency $k: the load generator failed: $(head -3 "$work/loadgen-$tag.out.err")"
  arrivals() { grep -c -F "/Tenants/$tag/Namespaces/bench/Streams/bench." "$work/arrivals.log" || true; }
  end=$((SECONDS + 30))
  until (($(arrivals) >= lat_expected || SECONDS >= end)); do sleep 0.2; done
  stop_broker
  touch "$sends"
  # Send time (ns) per "conn seq"; arrival "sec.usec" per request; the
  # latency in microseconds, computed in two parts to keep the precision.
  awk -v tag="$tag" 'NR == FNR { send[$1 " " $2] = $3; next }
    {
      split($3, p, "/"); split(p[9], s, ".")
      if (p[5] != tag || s[1] != "bench") next
      key = s[2] " " s[3]
      if (!(key in send)) next
      split($1, a, ".")
      ns = send[key]; ssec = substr(ns, 1, length(ns) - 9); sfrac = substr(ns, length(ns) - 8)
      printf "%.1f\n", (a[1] - ssec) * 1e6 + a[2] - sfrac / 1000
    }' "$sends" "$work/arrivals.log" | sort -g >"$work/latency-$k.txt"
  read -r n p50 p99 max < <(awk '{v[NR] = $1}
    END {
      if (NR == 0) { print "0 nan nan nan"; exit }
      i50 = int(NR * 0.50); if (i50 < NR * 0.50) i50++
      i99 = int(NR * 0.99); if (i99 < NR * 0.99) i99++
      printf "%d %.3f %.3f %.3f\n", NR, v[i50] / 1000, v[i99] / 1000, v[NR] / 1000
    }' "$work/latency-$k.txt")
  lat_p50s+=("$p50")
  lat_p99s+=("$p99")
  lat_max=$(awk -v a="$lat_max" -v b="$max" 'BEGIN {print (b > a ? b : a)}')
  run_lines+=("$(printf '  latency %d: %d/%d messages matched at the sink, p50 %s ms, p99 %s ms, max %s ms' \
    "$k" "$n" "$lat_expected" "$p50" "$p99" "$max")")
  say "${run_lines[-1]# }"
done

# Idle connections: resident memory with N clients connected and silent,
# less the same fresh broker's with none, divided by N.
declare -A idle_runs
for ((k = 1; k <= runs; k++)); do
  phase idle || break
  for mode in plain tls; do
    for n in $idle_counts; do
      start_broker "idle-$mode-$n-$k"
      sleep 0.5
      rss0=$(status_kb "$broker_pid" VmRSS)
      if [ "$mode" = tls ]; then
        args=(--port "$tls_port" --tls --ca "$work/ca.crt")
      else
        args=(--port "$plain_port")
      fi
      say "idle $k/$runs: $n $mode connections"
      out="$work/loadgen-idle-$mode-$n-$k.out"
      start_loadgen "$out" "${args[@]}" --idle --connections "$n" --hold 120 --deadline 180
      if wait_for 120 grep -qs '^connected' "$out"; then
        failed=$(awk '$1 == "connected" {print $4}' "$out")
        sleep 1
        rss1=$(status_kb "$broker_pid" VmRSS)
        if [ "$failed" = 0 ]; then
          idle_runs[$mode-$n]+=" $(awk -v a="$rss0" -v b="$rss1" -v n="$n" 'BEGIN {printf "%.0f", (b - a) * 1024 / n}')"
        else
          say "idle: $failed of $n $mode connections failed: $(head -3 "$out.err")"
        fi
      else
        say "idle: the $n $mode connections were not made in time"
      fi
      stop_pid "$loadgen_pid"
      finish_loadgen || true
      stop_broker
    done
  done
done
declare -A idle_per
for mode in plain tls; do
  phase idle || break
  for n in $idle_counts; do
    runs_text=${idle_runs[$mode-$n]:-}
    run_lines+=("  idle $mode $n: bytes per connection by run:${runs_text:- none}")
    if [ -n "$runs_text" ]; then
      # shellcheck disable=SC2086 # one value per word
      idle_per[$mode-$n]=$(printf '%s\n' $runs_text | median)
    fi
  done
done

# --- queued delivery -------------------------------------------------------

# A distant service: one client at full speed, the sink answering each data
# request after rtt_ms. Queued: --runs runs, median; synchronous: one short
# run, as it delivers one message per round trip.
rtt_rates=()
rtt_sync_rate=""
if phase rtt; then
  for ((k = 1; k <= runs; k++)); do
    say "rtt $k/$runs: queued, 1 client x $rtt_messages messages, answers after $rtt_ms ms"
    measure_tput "rtt-queued$k" 1 1 "$rtt_messages" $((rtt_messages * rtt_ms / 1000 / 500 + 60))
    rtt_rates+=("$rate")
    run_lines+=("$(printf '  rtt %d: queued, delivered %d/%d, %s msg/s, %d TCP conns to sink' \
      "$k" "$delivered" "$rtt_messages" "$rate" "$opened")")
    say "${run_lines[-1]# }"
  done
  say "rtt: synchronous, 1 client x $rtt_sync_messages messages, answers after $rtt_ms ms"
  measure_tput "rtt-sync" 0 1 "$rtt_sync_messages" $((rtt_sync_messages * rtt_ms / 1000 + 60))
  rtt_sync_rate=$rate
  run_lines+=("$(printf '  rtt: synchronous, delivered %d/%d, %s msg/s' "$delivered" "$rtt_sync_messages" "$rate")")
  say "${run_lines[-1]# }"
fi

# Queued against synchronous with the throughput phase's load, alternating
# run by run so that both see the same machine.
cmp_rates_sync=()
cmp_rates_queued=()
cmp_cpus_sync=()
cmp_cpus_queued=()
if phase compare; then
  for ((k = 1; k <= runs; k++)); do
    for mode in 0 1; do
      name=$( ((mode)) && echo queued || echo synchronous)
      say "compare $k/$runs: $name, $connections clients x $messages messages"
      measure_tput "cmp-$name$k" "$mode" "$connections" "$messages" 60
      if ((mode)); then
        cmp_rates_queued+=("$rate")
        cmp_cpus_queued+=("$cpu")
      else
        cmp_rates_sync+=("$rate")
        cmp_cpus_sync+=("$cpu")
      fi
      run_lines+=("$(printf '  compare %d: %s, delivered %d/%d, %s msg/s, %s CPU-s/1k msgs, peak RSS %d KB' \
        "$k" "$name" "$delivered" "$expected" "$rate" "$cpu" "$hwm")")
      say "${run_lines[-1]# }"
    done
  done
fi

# Compressed uploads: queued delivery of telemetry events (about 200 bytes,
# from the load generator's --telemetry) without and with
# ConnectConfig/Compression, alternating run by run. The sink logs each
# request's body length as sent ($content_length) and its whole length
# ($request_length); the broker's log counts the deliveries, since a
# compressed body's length says nothing of its events.
# Messages the broker's log shows delivered since byte $1.
logged_sent() { tail -c +$(($1 + 1)) "$broker_log" | grep -c ' Sent to AVEVA | HTTP Status: 204' || true; }

# One run of a fresh queued broker with tenant $1 and Compression $2 ("" for
# none): $3 clients x $4 telemetry messages, deliveries awaited for at most $5
# s; log $6 (zip.log, or sink.log for the tenants tagged rtt). Sets delivered,
# rate, cpu (CPU-s per 1,000), body_per_msg and req_per_msg (bytes at the
# sink per delivered message), requests, gz (requests declared gzip).
measure_zip() {
  local tag=$1 clients=$3 count=$4 limit=$5 log="$work/$6"
  local offset log_offset ticks0 ticks1 lg_rc=0 start_ns end last=-1 still
  compression=$2
  start_broker "$tag" 1
  compression=""
  offset=$(stat -c %s "$log")
  log_offset=$(stat -c %s "$broker_log")
  ticks0=$(cpu_ticks "$broker_pid")
  start_loadgen "$work/loadgen-$tag.out" --port "$plain_port" --connections "$clients" \
    --messages "$count" --telemetry --deadline $((limit + 90))
  finish_loadgen || lg_rc=$?
  ((lg_rc == 0)) || say "$tag: the load generator exited with $lg_rc: $(head -3 "$work/loadgen-$tag.out.err")"
  end=$((SECONDS + limit)) still=$SECONDS
  while :; do
    delivered=$(logged_sent "$log_offset")
    ((delivered >= clients * count)) && break
    if ((delivered != last)); then last=$delivered still=$SECONDS; fi
    ((SECONDS - still >= 5 || SECONDS >= end)) && break
    sleep 0.2
  done
  ticks1=$(cpu_ticks "$broker_pid")
  stop_broker
  sleep 1.2 # the sink's log is flushed every second
  start_ns=$(field "$work/loadgen-$tag.out" start_ns)
  [ -n "$start_ns" ] || die "$tag: the load generator did not start publishing"
  read -r requests body_bytes req_bytes gz last_arrival < <(tail -c +$((offset + 1)) "$log" |
    awk -v tag="/Tenants/$tag/" 'index($3, tag) && $4 == 204 {
        n++; b += $5; r += $6; if ($7 == "gzip") g++; if ($1 > last) last = $1 }
      END {printf "%d %d %d %d %.3f\n", n, b, r, g, last}')
  rate=$(awk -v n="$delivered" -v last="$last_arrival" -v start="$start_ns" \
    'BEGIN {span = last - start / 1e9; printf "%.1f", (n > 0 && span > 0) ? n / span : 0}')
  cpu=$(awk -v t=$((ticks1 - ticks0)) -v hz="$clk_tck" -v n="$delivered" \
    'BEGIN {printf "%.4f", (n > 0 ? t / hz / n * 1000 : 0)}')
  body_per_msg=$(awk -v b="$body_bytes" -v n="$delivered" 'BEGIN {printf "%.1f", (n > 0 ? b / n : 0)}')
  req_per_msg=$(awk -v b="$req_bytes" -v n="$delivered" 'BEGIN {printf "%.1f", (n > 0 ? b / n : 0)}')
  payload_per_msg=$(awk '/ Sent to AVEVA \| HTTP Status: 204/ {sub(/.* \| Payload: /, ""); b += length($0); n++}
    END {printf "%.1f", (n > 0 ? b / n : 0)}' < <(tail -c +$((log_offset + 1)) "$broker_log"))
}

declare -A zip_rates zip_cpus zip_body zip_req
if phase zip; then
  for ((k = 1; k <= runs; k++)); do
    for mode in none gzip; do
      say "zip $k/$runs: queued, Compression $mode, $connections clients x $zip_messages telemetry messages"
      measure_zip "zip-$mode$k" "$([ $mode = gzip ] && echo gzip)" "$connections" "$zip_messages" 60 zip.log
      zip_rates[$mode]+="$rate "
      zip_cpus[$mode]+="$cpu "
      zip_body[$mode]+="$body_per_msg "
      zip_req[$mode]+="$req_per_msg "
      run_lines+=("$(printf '  zip %d: %s, delivered %d/%d, %s msg/s, %s CPU-s/1k msgs, %d requests (%d gzip), payload %s B/msg, body %s B/msg, request %s B/msg' \
        "$k" "$mode" "$delivered" $((connections * zip_messages)) "$rate" "$cpu" "$requests" "$gz" "$payload_per_msg" "$body_per_msg" "$req_per_msg")")
      say "${run_lines[-1]# }"
    done
  done
  for mode in none gzip; do
    say "zip rtt: queued, Compression $mode, 1 client x $rtt_messages telemetry messages, answers after $rtt_ms ms"
    measure_zip "rtt-zip-$mode" "$([ $mode = gzip ] && echo gzip)" 1 "$rtt_messages" \
      $((rtt_messages * rtt_ms / 1000 / 500 + 60)) sink.log
    zip_rates[rtt-$mode]=$rate
    run_lines+=("$(printf '  zip rtt: %s, delivered %d/%d, %s msg/s, %d requests (%d gzip), body %s B/msg' \
      "$mode" "$delivered" "$rtt_messages" "$rate" "$requests" "$gz" "$body_per_msg")")
    say "${run_lines[-1]# }"
  done
fi

# Behind HAProxy against direct with the throughput phase's load, alternating
# run by run so that both see the same machine.
lb_rates_direct=()
lb_rates_proxied=()
lb_cpus_direct=()
lb_cpus_proxied=()
lb_cpus_haproxy=()
if phase balancer; then
  command -v haproxy >/dev/null || die "haproxy is not installed (scripts/setup.sh installs it)"
  for ((k = 1; k <= runs; k++)); do
    for via in direct haproxy; do
      say "balancer $k/$runs: $via, $connections clients x $messages messages"
      if [ $via = haproxy ]; then
        proxy_trust=1
        start_haproxy
        tput_port=$lb_port
      fi
      measure_tput "lb-$via$k" "$queued" "$connections" "$messages" 60
      if [ $via = haproxy ]; then
        stop_haproxy
        proxy_trust=0
        tput_port=""
        lb_rates_proxied+=("$rate")
        lb_cpus_proxied+=("$cpu")
        lb_cpus_haproxy+=("$lb_cpu")
      else
        lb_rates_direct+=("$rate")
        lb_cpus_direct+=("$cpu")
      fi
      run_lines+=("$(printf '  balancer %d: %s, delivered %d/%d, %s msg/s, broker %s CPU-s/1k msgs%s' \
        "$k" "$via" "$delivered" "$expected" "$rate" "$cpu" "${lb_cpu:+, HAProxy $lb_cpu CPU-s/1k msgs}")")
      say "${run_lines[-1]# }"
    done
  done
fi

# QoS 1 against QoS 0, both queued, with the throughput phase's load; one
# client over the rtt_ms round trip; the PUBLISH-to-PUBACK time at lat_rate.
q1_rates=() q1_rates0=() q1_cpus=() q1_cpus0=() q1_rtt_rates=() q1_p50s=() q1_p99s=()
if phase qos1; then
  for ((k = 1; k <= runs; k++)); do
    for qos1_load in 0 1; do
      say "qos1 $k/$runs: QoS $qos1_load queued, $connections clients x $messages messages$( ((qos1_load)) && echo ", $qos1_inflight in flight each")"
      # A cmp- tenant: the sink reads these large batches whole before it answers.
      measure_tput "cmp-q1-qos$qos1_load-$k" 1 "$connections" "$messages" 60
      if ((qos1_load)); then
        q1_rates+=("$rate")
        q1_cpus+=("$cpu")
      else
        q1_rates0+=("$rate")
        q1_cpus0+=("$cpu")
      fi
      run_lines+=("$(printf '  qos1 %d: QoS %d queued, delivered %d/%d, %s msg/s, %s CPU-s/1k msgs, peak RSS %d KB' \
        "$k" "$qos1_load" "$delivered" "$expected" "$rate" "$cpu" "$hwm")")
      say "${run_lines[-1]# }"
    done
    qos1_load=1
    say "qos1 $k/$runs: 1 client x $qos1_rtt_messages messages, $qos1_inflight in flight, answers after $rtt_ms ms"
    measure_tput "rtt-q1-$k" 1 1 "$qos1_rtt_messages" $((qos1_rtt_messages / 1000 + 60))
    acked_rate=$(field "$work/loadgen-rtt-q1-$k.out" acked_per_s)
    q1_rtt_rates+=("$acked_rate")
    run_lines+=("$(printf '  qos1 %d: 1 client over %d ms, %s PUBACKs/s, delivered %d/%d' \
      "$k" "$rtt_ms" "$acked_rate" "$delivered" "$qos1_rtt_messages")")
    say "${run_lines[-1]# }"

    say "qos1 $k/$runs: PUBLISH to PUBACK at $lat_rate msg/s, $qos1_lat_messages messages"
    start_broker "q1-lat-$k" 1
    start_loadgen "$work/loadgen-q1-lat-$k.out" --port "$plain_port" --connections 1 \
      --messages "$qos1_lat_messages" --rate "$lat_rate" --qos1 "$qos1_inflight" \
      --payload-size "$payload_size" --deadline $((qos1_lat_messages / lat_rate + 60))
    finish_loadgen || say "qos1: the load generator failed: $(head -3 "$work/loadgen-q1-lat-$k.out.err")"
    stop_broker
    q1_p50s+=("$(awk '$1 == "puback_p50_us" {printf "%.3f", $2 / 1000}' "$work/loadgen-q1-lat-$k.out")")
    q1_p99s+=("$(awk '$1 == "puback_p99_us" {printf "%.3f", $2 / 1000}' "$work/loadgen-q1-lat-$k.out")")
    run_lines+=("$(printf '  qos1 %d: PUBLISH to PUBACK at %d msg/s, p50 %s ms, p99 %s ms, %s acknowledged' \
      "$k" "$lat_rate" "${q1_p50s[-1]}" "${q1_p99s[-1]}" "$(field "$work/loadgen-q1-lat-$k.out" acked)")")
    say "${run_lines[-1]# }"
    qos1_load=0
  done
fi

# Soak: QoS 1 at soak_rate from the clients for soak_seconds, the sink down
# for soak_outage_seconds every soak_outage_every, one kill -9 and restart
# a little before half-way (not in an outage). Every message acknowledged
# before or after the kill must reach the sink; the broker's RSS and open
# descriptors of the last window against the first one after a warm-up.
soak_missing="" soak_acked="" soak_dups="" soak_rss_ratio="" soak_fd_ratio="" soak_line=""
if phase soak; then
  tag=outage-soak
  window=$((soak_seconds / 4 < 300 ? soak_seconds / 4 : 300))
  warmup=$((soak_seconds / 12 < 60 ? soak_seconds / 12 : 60))
  kill_at=$((soak_seconds * 45 / 100))
  # Not within an outage: just before the next one starts.
  if (((kill_at % soak_outage_every) < soak_outage_seconds)); then kill_at=$((kill_at - kill_at % soak_outage_every - 2)); fi
  say "soak: $soak_seconds s of QoS 1 at $soak_rate msg/s over $connections clients, sink down $soak_outage_seconds s every $soak_outage_every s, kill -9 at $kill_at s"
  qos1_load=1
  start_broker "$tag" 1
  qos1_load=0
  offset=$(stat -c %s "$work/bodies.log")
  samples="$work/soak-samples.txt"
  : >"$samples"
  soak_segment() {
    local seg=$1 seconds=$2
    local count=$((soak_rate * seconds / connections + 1))
    start_loadgen "$work/loadgen-soak$seg.out" --port "$plain_port" --connections "$connections" \
      --messages "$count" --rate "$soak_rate" --qos1 "$qos1_inflight" --topic "soak$seg" \
      --payload-size "$payload_size" --acks "$work/soak-acks$seg.txt" --deadline $((seconds + 120))
  }
  t0=$SECONDS
  soak_segment 1 "$kill_at"
  seg=1 sink_down=0 killed=0
  while :; do
    t=$((SECONDS - t0))
    ((t < soak_seconds)) || break
    in_outage=$(( t >= soak_outage_every && (t % soak_outage_every) < soak_outage_seconds ))
    if ((in_outage && !sink_down)); then stop_sink; sink_down=1; say "soak: $t s: sink down"; fi
    if ((!in_outage && sink_down)); then run_sink; sink_down=0; say "soak: $t s: sink back"; fi
    if ((!killed && t >= kill_at)); then
      kill -KILL "$broker_pid"
      wait "$broker_pid" 2>/dev/null || true
      forget_pid "$broker_pid"
      finish_loadgen || true
      say "soak: $t s: broker killed; acknowledged before: $(field "$work/loadgen-soak1.out" acked)"
      keep_queue=1
      qos1_load=1
      start_broker "$tag" 1
      qos1_load=0
      keep_queue=0
      killed=1
      seg=2
      soak_segment 2 $((soak_seconds - t))
    fi
    if [ -n "$broker_pid" ] && kill -0 "$broker_pid" 2>/dev/null; then
      echo "$t $seg $(status_kb "$broker_pid" VmRSS) $(ls "/proc/$broker_pid/fd" | wc -l)" >>"$samples"
    fi
    sleep 1
  done
  finish_loadgen || say "soak: the second load generator ended with an error: $(head -3 "$work/loadgen-soak2.out.err")"
  if ((sink_down)); then run_sink; fi
  cat "$work/soak-acks1.txt" "$work/soak-acks2.txt" 2>/dev/null | wc -l >"$work/soak-acked-count"
  soak_acked=$(cat "$work/soak-acked-count")
  { awk '{print "soak1", $1, $2}' "$work/soak-acks1.txt"; awk '{print "soak2", $1, $2}' "$work/soak-acks2.txt"; } | sort -u >"$work/soak-acked.txt"
  soak_delivered() {
    tail -c +$((offset + 1)) "$work/bodies.log" |
      awk -v tag="/Tenants/$tag/" 'index($3, tag) && $4 == 204 {
        split($3, a, "/Streams/"); split(a[2], b, "."); seg = b[1]
        body = $0
        while (match(body, /"c":[0-9]+,"seq":[0-9]+/)) {
          m = substr(body, RSTART, RLENGTH); gsub(/"c":|"seq":/, "", m); split(m, cs, ",")
          print seg, cs[1], cs[2]
          body = substr(body, RSTART + RLENGTH)
        }
      }' >"$work/soak-delivered-all.txt"
  }
  end=$((SECONDS + 180))
  while :; do
    sleep 2
    soak_delivered
    soak_missing=$(sort -u "$work/soak-delivered-all.txt" | comm -23 "$work/soak-acked.txt" - | wc -l)
    ((soak_missing == 0 || SECONDS >= end)) && break
  done
  total=$(wc -l <"$work/soak-delivered-all.txt")
  soak_dups=$((total - $(sort -u "$work/soak-delivered-all.txt" | wc -l)))
  stop_broker
  # Mean RSS and descriptors: first window after the warm-up, last window.
  read -r soak_rss_ratio soak_fd_ratio rss_a rss_b fd_a fd_b < <(awk -v w="$window" -v warm="$warmup" -v len="$soak_seconds" '
    $1 >= warm && $1 < warm + w {ra += $3; fa += $4; na++}
    $1 >= len - w {rb += $3; fb += $4; nb++}
    END {
      if (na == 0 || nb == 0) {print "- - 0 0 0 0"; exit}
      printf "%.3f %.3f %d %d %.1f %.1f\n", (rb / nb) / (ra / na), (fb / nb) / (fa / na), ra / na, rb / nb, fa / na, fb / nb
    }' "$samples")
  soak_line=$(printf '  soak: %d s, %s acknowledged (%s before the kill), %s never delivered, %s duplicates; RSS %s -> %s KB (x%s), descriptors %s -> %s (x%s)' \
    "$soak_seconds" "$soak_acked" "$(wc -l <"$work/soak-acks1.txt")" "$soak_missing" "$soak_dups" "$rss_a" "$rss_b" "$soak_rss_ratio" "$fd_a" "$fd_b" "$soak_fd_ratio")
  run_lines+=("$soak_line")
  say "${run_lines[-1]# }"
fi

# Messages of tenant $1 in the outage log since byte $2, on the bench
# streams only (not the warm-up's): "events unique last_arrival", each message
# known by its client and number from its payload.
outage_count() {
  local lines="$work/delivered-$1.log" last
  tail -c +$(($2 + 1)) "$work/bodies.log" |
    awk -v tag="/Tenants/$1/" 'index($3, tag) && index($3, "/Streams/bench.") && $4 == 204' >"$lines"
  last=$(awk '$1 > last {last = $1} END {printf "%.3f\n", last}' "$lines")
  grep -oE '"c":[0-9]+,"seq":[0-9]+' "$lines" | sort | uniq -c |
    awk -v last="$last" '{n += $1; u++} END {print n + 0, u + 0, last}'
}

# The same, cheaply: events of tenant $1 since byte $2 by the body lengths.
outage_events() {
  tail -c +$(($2 + 1)) "$work/bodies.log" |
    awk -v tag="/Tenants/$1/" -v size="$payload_size" \
      'index($3, tag) && index($3, "/Streams/bench.") && $4 == 204 {n += int(($5 - 1) / (size + 1))} END {print n + 0}'
}

# Waits until $3 events of tenant $1 reached the sink since byte $2, at most $4 s.
wait_outage_events() {
  local end=$((SECONDS + $4))
  until (($(outage_events "$1" "$2") >= $3)); do
    ((SECONDS < end)) || break
    sleep 0.5
  done
  # One more flush period, so that the log is complete.
  sleep 1.2
}

# A queued broker with tenant $1, warmed up (token and sink connection in
# place, so that the outage is all the broker sees), then the sink stopped.
start_outage() {
  local tag=$1 offset
  start_broker "$tag" 1
  offset=$(stat -c %s "$work/bodies.log")
  start_loadgen "$work/loadgen-warm-$tag.out" --port "$plain_port" --connections 1 \
    --messages 5 --topic warm --payload-size "$payload_size" --deadline 30
  finish_loadgen || say "$tag: the warm-up failed: $(head -3 "$work/loadgen-warm-$tag.out.err")"
  local end=$((SECONDS + 15))
  until tail -c +$((offset + 1)) "$work/bodies.log" | grep -q -F "/Tenants/$tag/Namespaces/bench/Streams/warm."; do
    ((SECONDS < end)) || die "$tag: the warm-up did not reach the sink"
    sleep 0.2
  done
  stop_sink
}

# Samples the queue file's size (file + -wal, bytes) every 0.2 s into $1.
queue_sampler_pid=""
start_queue_sampler() {
  local out=$1 limit=$2
  (
    end=$((SECONDS + limit))
    while ((SECONDS < end)); do
      echo $(($(stat -c %s "$queue_file" 2>/dev/null || echo 0) + $(stat -c %s "$queue_file-wal" 2>/dev/null || echo 0)))
      sleep 0.2
    done
  ) >"$out" &
  queue_sampler_pid=$!
  pids+=("$queue_sampler_pid")
}
stop_queue_sampler() {
  stop_pid "$queue_sampler_pid"
  forget_pid "$queue_sampler_pid"
  queue_sampler_pid=""
}

outage_messages=$((outage_rate * outage_seconds / connections))
((outage_messages > 0)) || outage_messages=1
outage_expected=$((outage_messages * connections))
outage_args=(--port "$plain_port" --connections "$connections" --messages "$outage_messages"
  --rate "$outage_rate" --payload-size "$payload_size")

# The sink down for outage_seconds while connections clients publish
# outage_rate messages a second, then back: how long until all arrived, each
# once; the broker's peak RSS and the queue file's peak size meanwhile.
out_unique="" out_dups="" out_drain="" out_rss="" out_queue_kb=""
if phase outage; then
  tag=outage
  say "outage: sink down for $outage_seconds s, $outage_rate msg/s over $connections clients"
  start_outage "$tag"
  offset=$(stat -c %s "$work/bodies.log")
  start_queue_sampler "$work/queue-sizes.txt" $((outage_seconds * 3 + 180))
  start_loadgen "$work/loadgen-$tag.out" "${outage_args[@]}" --deadline $((outage_seconds + 60))
  finish_loadgen || say "outage: the load generator failed: $(head -3 "$work/loadgen-$tag.out.err")"
  sent=$(field "$work/loadgen-$tag.out" sent)
  run_sink
  back=$(date +%s.%N)
  wait_outage_events "$tag" "$offset" "$outage_expected" $((outage_seconds + 120))
  out_rss=$(status_kb "$broker_pid" VmHWM)
  stop_queue_sampler
  stop_broker
  read -r events out_unique last < <(outage_count "$tag" "$offset")
  out_dups=$((events - out_unique))
  out_drain=$(awk -v a="$last" -v b="$back" 'BEGIN {printf "%.1f", (a > 0 ? a - b : -1)}')
  out_queue_kb=$(sort -g "$work/queue-sizes.txt" | tail -1 | awk '{printf "%d", $1 / 1024}')
  run_lines+=("$(printf '  outage: sent %s/%d, delivered %d distinct of %d events (%d duplicates), last %s s after the sink came back; peak RSS %d KB, queue file peak %d KB' \
    "${sent:-?}" "$outage_expected" "$out_unique" "$events" "$out_dups" "$out_drain" "$out_rss" "$out_queue_kb")")
  say "${run_lines[-1]# }"
fi

# kill -9 halfway through such an outage: what the load generator had sent
# against what the queue file holds (the difference: what the broker had not
# read from its sockets or not yet committed, and at most one message per
# client written after the kill); then a restart with the sink back, which
# must deliver each of those in the file once.
kill_sent="" kill_in_file="" kill_unique="" kill_dups="" kill_waiting=""
if phase kill; then
  tag=outagekill
  say "kill: sink down, $outage_rate msg/s over $connections clients, kill -9 after $((outage_seconds / 2)) s"
  start_outage "$tag"
  offset=$(stat -c %s "$work/bodies.log")
  start_loadgen "$work/loadgen-$tag.out" "${outage_args[@]}" --deadline $((outage_seconds + 60))
  wait_for 30 grep -qs '^start_ns' "$work/loadgen-$tag.out" || die "kill: the load generator did not start publishing"
  sleep $((outage_seconds / 2))
  kill -KILL "$broker_pid"
  wait "$broker_pid" 2>/dev/null || true
  stop_broker
  # Its clients lose their connections, which ends the load generator.
  finish_loadgen || true
  kill_sent=$(field "$work/loadgen-$tag.out" sent)
  kill_in_file=$(sqlite3 "$queue_file" \
    "SELECT count(*) FROM events e JOIN streams s ON s.id = e.stream WHERE s.key NOT LIKE 'warm%'") ||
    die "kill: cannot read $queue_file"
  run_sink
  log_offset=$(stat -c %s "$broker_log")
  keep_queue=1
  start_broker "$tag" 1
  keep_queue=0
  wait_outage_events "$tag" "$offset" "$kill_in_file" 120
  stop_broker
  kill_waiting=$(tail -c +$((log_offset + 1)) "$broker_log" | grep -o 'Queued delivery from .*' | head -1)
  read -r events kill_unique last < <(outage_count "$tag" "$offset")
  kill_dups=$((events - kill_unique))
  run_lines+=("$(printf '  kill: sent %s before the kill, %s in the queue file after it (lost %s); after the restart %d distinct of %d events delivered (%d duplicates); broker: %s' \
    "${kill_sent:-?}" "$kill_in_file" "$((${kill_sent:-0} - kill_in_file))" "$kill_unique" "$events" "$kill_dups" "${kill_waiting:-no start line}")")
  say "${run_lines[-1]# }"
fi

# --- report ----------------------------------------------------------------

rate_med=$(printf '%s\n' "${rates[@]}" | median)
cpu_med=$(printf '%s\n' "${cpus[@]}" | median)
limit_med=$(printf '%s\n' "${limits[@]}" | median)
conns_max=$(printf '%s\n' "${sink_conns[@]}" | sort -g | tail -1)
ratio=$(awk -v r="$rate_med" -v l="$limit_med" 'BEGIN {printf "%.2f", (l > 0 ? r / l : 0)}')
missed=0

# Prints one row: what, value, target, and whether it is met ($4: awk test on v).
row() {
  local what=$1 value=$2 target=$3 test=${4:-}
  local verdict=""
  if [ -n "$test" ]; then
    if [ "$value" != "" ] && [ "$value" != "nan" ] && [ "$value" != "-" ] &&
      awk -v v="$value" "BEGIN {exit !($test)}"; then
      verdict="yes"
    else
      verdict="NO"
      missed=1
    fi
  fi
  printf '%-52s %14s   %-14s %s\n' "$what" "$value" "$target" "$verdict"
}

echo
echo "Hollenby benchmark ($(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, MQTT $mqtt, $payload_size-byte payloads)"
printf '%s\n' "${run_lines[@]}"
echo
printf '%-52s %14s   %-14s %s\n' "figure" "value" "target" "met"
if phase throughput; then
  row "delivered msg/s, $connections clients (median of $runs)" "$rate_med" ">= 25000" "v >= 25000"
  row "sink limit req/s, h2load 1 conn x $h2load_streams streams" "$limit_med" "" ""
  row "delivered / sink limit" "$ratio" ">= 0.5" "v >= 0.5"
  row "broker CPU-s per 1,000 messages (median)" "$cpu_med" "<= 0.04" "v <= 0.04"
  row "broker peak RSS, KB (highest of the runs)" "$peak_rss" "" ""
fi
if phase latency; then
  row "latency p50 at $lat_rate msg/s, ms (median)" "$(printf '%s\n' "${lat_p50s[@]}" | median)" "" ""
  row "latency p99 at $lat_rate msg/s, ms (median)" "$(printf '%s\n' "${lat_p99s[@]}" | median)" "<= 2" "v <= 2"
  row "latency max at $lat_rate msg/s, ms (of all runs)" "$lat_max" "" ""
fi
if phase throughput; then
  row "TCP connections to the sink, $connections clients (most)" "$conns_max" "<= 2" "v <= 2"
fi
for mode in plain tls; do
  phase idle || break
  for n in $idle_counts; do
    test="" target=""
    if ((n == 10000)); then
      if [ $mode = plain ]; then target="<= 2048" test="v <= 2048"; else target="<= 12288" test="v <= 12288"; fi
    fi
    row "RSS per idle $mode connection at $n, bytes (median)" "${idle_per[$mode-$n]:--}" "$target" "$test"
  done
done

# Queued delivery, beside the synchronous figures of the same run.
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || a == "nan" || b == "nan" || b <= 0) print "-"; else printf "%.3g", a / b}'; }
if phase rtt; then
  row "queued: msg/s, 1 client, $rtt_ms ms round trip (median)" "$(printf '%s\n' "${rtt_rates[@]}" | median)" ">= 10000" "v >= 10000"
  row "synchronous: msg/s, 1 client, $rtt_ms ms round trip" "$rtt_sync_rate" "" ""
fi
if phase compare; then
  sync_rate=$(printf '%s\n' "${cmp_rates_sync[@]}" | median)
  queued_rate=$(printf '%s\n' "${cmp_rates_queued[@]}" | median)
  sync_cpu=$(printf '%s\n' "${cmp_cpus_sync[@]}" | median)
  queued_cpu=$(printf '%s\n' "${cmp_cpus_queued[@]}" | median)
  row "synchronous: delivered msg/s, $connections clients (median)" "$sync_rate" "" ""
  row "queued: delivered msg/s, $connections clients (median)" "$queued_rate" "" ""
  row "queued / synchronous rate" "$(ratio_of "$queued_rate" "$sync_rate")" ">= 5" "v >= 5"
  row "synchronous: broker CPU-s per 1,000 messages (median)" "$sync_cpu" "" ""
  row "queued: broker CPU-s per 1,000 messages (median)" "$queued_cpu" "" ""
  row "queued / synchronous CPU per message" "$(ratio_of "$queued_cpu" "$sync_cpu")" "<= 0.2" "v <= 0.2"
fi
if phase outage; then
  row "outage $outage_seconds s at $outage_rate msg/s: delivered, distinct" "$out_unique" "$outage_expected" "v == $outage_expected"
  row "outage: duplicates at the sink" "$out_dups" "0" "v == 0"
  row "outage: sink back to last delivery, s" "$out_drain" "<= 60" "v >= 0 && v <= 60"
  row "outage: broker peak RSS, KB" "$out_rss" "" ""
  row "outage: queue file peak (file + -wal), KB" "$out_queue_kb" "" ""
fi
if phase kill; then
  row "kill -9 mid-outage: messages sent before it" "$kill_sent" "" ""
  row "kill -9 mid-outage: in the queue file after it" "$kill_in_file" "" ""
  row "kill -9 mid-outage: lost (sent less in the file)" "$(( ${kill_sent:-0} - ${kill_in_file:-0} ))" "" ""
  row "kill -9, restart: delivered, distinct" "$kill_unique" "$kill_in_file" "v == ${kill_in_file:-0}"
  row "kill -9, restart: duplicates at the sink" "$kill_dups" "0" "v == 0"
fi

if phase zip; then
  declare -A zr zc zb zq
  for mode in none gzip; do
    zr[$mode]=$(printf '%s\n' ${zip_rates[$mode]} | median)
    zc[$mode]=$(printf '%s\n' ${zip_cpus[$mode]} | median)
    zb[$mode]=$(printf '%s\n' ${zip_body[$mode]} | median)
    zq[$mode]=$(printf '%s\n' ${zip_req[$mode]} | median)
  done
  row "zip: body bytes per message, none (median)" "${zb[none]}" "" ""
  row "zip: body bytes per message, gzip (median)" "${zb[gzip]}" "" ""
  row "zip: body bytes gzip / none" "$(ratio_of "${zb[gzip]}" "${zb[none]}")" "<= 0.25" "v <= 0.25"
  row "zip: request bytes per message, none / gzip (median)" "${zq[none]} / ${zq[gzip]}" "" ""
  row "zip: msg/s, $connections clients, none (median)" "${zr[none]}" "" ""
  row "zip: msg/s, $connections clients, gzip (median)" "${zr[gzip]}" "" ""
  row "zip: broker CPU-s per 1,000 messages, none (median)" "${zc[none]}" "" ""
  row "zip: broker CPU-s per 1,000 messages, gzip (median)" "${zc[gzip]}" "" ""
  row "zip: broker CPU per message gzip / none" "$(ratio_of "${zc[gzip]}" "${zc[none]}")" "<= 1.3" "v <= 1.3"
  row "zip: msg/s, 1 client, $rtt_ms ms round trip, none" "${zip_rates[rtt-none]}" "" ""
  row "zip: msg/s, 1 client, $rtt_ms ms round trip, gzip" "${zip_rates[rtt-gzip]}" ">= 10000" "v >= 10000"
fi

if phase balancer; then
  direct_rate=$(printf '%s\n' "${lb_rates_direct[@]}" | median)
  proxied_rate=$(printf '%s\n' "${lb_rates_proxied[@]}" | median)
  row "direct: delivered msg/s, $connections clients (median)" "$direct_rate" "" ""
  row "behind HAProxy: delivered msg/s (median)" "$proxied_rate" "" ""
  row "behind HAProxy / direct rate" "$(ratio_of "$proxied_rate" "$direct_rate")" "" ""
  row "direct: broker CPU-s per 1,000 messages (median)" "$(printf '%s\n' "${lb_cpus_direct[@]}" | median)" "" ""
  row "behind HAProxy: broker CPU-s per 1,000 (median)" "$(printf '%s\n' "${lb_cpus_proxied[@]}" | median)" "" ""
  row "HAProxy's own CPU-s per 1,000 messages (median)" "$(printf '%s\n' "${lb_cpus_haproxy[@]}" | median)" "" ""
fi

if phase qos1; then
  q1=$(printf '%s\n' "${q1_rates[@]}" | median)
  q0=$(printf '%s\n' "${q1_rates0[@]}" | median)
  row "QoS 0 queued: delivered msg/s, $connections clients (median)" "$q0" "" ""
  row "QoS 1 queued: delivered msg/s, $connections clients x $qos1_inflight in flight (median)" "$q1" "" ""
  row "QoS 1 / QoS 0 queued rate" "$(ratio_of "$q1" "$q0")" ">= 0.5" "v >= 0.5"
  row "QoS 0 queued: broker CPU-s per 1,000 messages (median)" "$(printf '%s\n' "${q1_cpus0[@]}" | median)" "" ""
  row "QoS 1 queued: broker CPU-s per 1,000 messages (median)" "$(printf '%s\n' "${q1_cpus[@]}" | median)" "" ""
  row "QoS 1: PUBACKs/s, 1 client x $qos1_inflight in flight, $rtt_ms ms round trip (median)" "$(printf '%s\n' "${q1_rtt_rates[@]}" | median)" ">= 2000" "v >= 2000"
  row "QoS 1: PUBLISH to PUBACK p50 at $lat_rate msg/s, ms (median)" "$(printf '%s\n' "${q1_p50s[@]}" | median)" "" ""
  row "QoS 1: PUBLISH to PUBACK p99 at $lat_rate msg/s, ms (median)" "$(printf '%s\n' "${q1_p99s[@]}" | median)" "" ""
fi

if phase soak; then
  row "soak: acknowledged QoS 1 messages never delivered" "$soak_missing" "0" "v == 0"
  row "soak: acknowledged messages" "$soak_acked" "" ""
  row "soak: duplicates at the sink" "$soak_dups" "" ""
  # A short soak is all warm-up: its windows are reported, not judged.
  if ((soak_seconds >= 1200)); then soak_target="0.9 .. 1.1" soak_test="v >= 0.9 && v <= 1.1"; else soak_target="" soak_test=""; fi
  row "soak: RSS, last window / first after warm-up" "$soak_rss_ratio" "$soak_target" "$soak_test"
  row "soak: open descriptors, last window / first" "$soak_fd_ratio" "$soak_target" "$soak_test"
fi

if ((check && missed)); then exit 1; fi
exit 0
