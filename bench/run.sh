#!/usr/bin/env bash
# The benchmark: builds Release, runs the broker against a local HTTPS sink
# (nginx) and prints its figures beside their targets:
#   - messages delivered per second, counted at the sink, with N publishing
#     clients; the sink's own limit (h2load, same requests) and the ratio;
#   - broker CPU-seconds per 1,000 messages and peak RSS;
#   - p50/p99 end-to-end latency at a fixed rate;
#   - TCP connections the broker opened to the sink;
#   - RSS per idle connection at 1,000 and 10,000 connections, plain and TLS.
# Loopback only. Every wait has a deadline; every process it starts is
# stopped by its pid when it ends. As root on Debian 12 it installs what it
# lacks (nginx and its Perl module, h2load); see bench/README for the method.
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
    -h | --help) usage; exit 0 ;;
    *) echo "bench: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for n in "$runs" "$connections" "$messages" "$payload_size" "$lat_rate" "$lat_seconds" "$h2load_requests" "$h2load_streams"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bench: not a positive number: $n" >&2; exit 2; }
done

say() { echo "bench: $*" >&2; }
die() { echo "bench: $*" >&2; exit 1; }

# --- what it needs ---------------------------------------------------------

# shellcheck source=../scripts/lib/packages.sh
source "$repo/scripts/lib/packages.sh"  # missing

install_needs() {
  bash "$repo/scripts/setup.sh"
  local need
  mapfile -t need < <(missing nginx libnginx-mod-http-perl nghttp2-client curl openssl iproute2 procps coreutils)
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
    -e "s|@PERL_MODULE@|$perl_module|g" "$repo/bench/nginx/nginx.conf.in" >"$work/nginx.conf"
  : >"$work/sink.log"
  : >"$work/arrivals.log"
  nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_for 10 sink_up || die "the sink did not start: $(tail -5 "$work/error.log")"
  mapfile -t nginx_workers < <(ps -o pid= --ppid "$nginx_pid" | tr -d " ")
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

start_broker() {
  local tag=$1 dir="$work/broker"
  mkdir -p "$dir"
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
    <MaxPacketSize>65536</MaxPacketSize>
    <Ports>
      <Plain>$plain_port</Plain>
      <Tls>$tls_port</Tls>$(if ((metrics)); then printf '\n      <Metrics>%s</Metrics>' "$metrics_port"; fi)
    </Ports>
    <Tls>
      <Enable>true</Enable>
      <CertPem>$work/broker.crt</CertPem>
      <KeyPem>$work/broker.key</KeyPem>
    </Tls>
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
    <CaFile>$work/ca.crt</CaFile>$(if ((queued)); then printf '\n    <Queue><File>queue.db</File></Queue>'; fi)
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
  tag="tput$k"
  start_broker "$tag"
  offset=$(stat -c %s "$work/sink.log")
  log_offset=$(stat -c %s "$broker_log")
  accepts0=$(sink_accepts)
  ticks0=$(cpu_ticks "$broker_pid")
  say "run $k/$runs: $connections clients x $messages messages"
  start_loadgen "$work/loadgen-$tag.out" --port "$plain_port" --connections "$connections" \
    --messages "$messages" --payload-size "$payload_size" --deadline 150
  lg_rc=0
  finish_loadgen || lg_rc=$?
  ((lg_rc == 0)) || say "run $k: the load generator exited with $lg_rc: $(head -3 "$work/loadgen-$tag.out.err")"
  wait_deliveries "$tag" "$expected" "$offset" 60
  ticks1=$(cpu_ticks "$broker_pid")
  hwm=$(status_kb "$broker_pid" VmHWM)
  # Less one: the second query's own connection.
  opened=$(($(sink_accepts) - accepts0 - 1))
  stop_broker
  if ((hwm > peak_rss)); then peak_rss=$hwm; fi
  # What the broker itself made of its uploads: the sink counts what arrived,
  # the broker's log says whether it saw each answer.
  read -r logged_ok logged_err < <(tail -c +$((log_offset + 1)) "$broker_log" |
    awk '/ Sent to AVEVA \|/ {ok++} /Error sending to AVEVA:|Failed to send to AVEVA|Failed to get token:/ {err++}
      END {printf "%d %d\n", ok, err}')

  start_ns=$(field "$work/loadgen-$tag.out" start_ns)
  [ -n "$start_ns" ] || die "run $k: the load generator did not start publishing"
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
  for n in $idle_counts; do
    runs_text=${idle_runs[$mode-$n]:-}
    run_lines+=("  idle $mode $n: bytes per connection by run:${runs_text:- none}")
    if [ -n "$runs_text" ]; then
      # shellcheck disable=SC2086 # one value per word
      idle_per[$mode-$n]=$(printf '%s\n' $runs_text | median)
    fi
  done
done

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
row "delivered msg/s, $connections clients (median of $runs)" "$rate_med" ">= 25000" "v >= 25000"
row "sink limit req/s, h2load 1 conn x $h2load_streams streams" "$limit_med" "" ""
row "delivered / sink limit" "$ratio" ">= 0.5" "v >= 0.5"
row "broker CPU-s per 1,000 messages (median)" "$cpu_med" "<= 0.04" "v <= 0.04"
row "broker peak RSS, KB (highest of the runs)" "$peak_rss" "" ""
row "latency p50 at $lat_rate msg/s, ms (median)" "$(printf '%s\n' "${lat_p50s[@]}" | median)" "" ""
row "latency p99 at $lat_rate msg/s, ms (median)" "$(printf '%s\n' "${lat_p99s[@]}" | median)" "<= 2" "v <= 2"
row "latency max at $lat_rate msg/s, ms (of all runs)" "$lat_max" "" ""
row "TCP connections to the sink, $connections clients (most)" "$conns_max" "<= 2" "v <= 2"
for mode in plain tls; do
  for n in $idle_counts; do
    test="" target=""
    if ((n == 10000)); then
      if [ $mode = plain ]; then target="<= 2048" test="v <= 2048"; else target="<= 12288" test="v <= 12288"; fi
    fi
    row "RSS per idle $mode connection at $n, bytes (median)" "${idle_per[$mode-$n]:--}" "$target" "$test"
  done
done

if ((check && missed)); then exit 1; fi
exit 0
