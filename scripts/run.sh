#!/usr/bin/env bash
# Sets everything up, builds Release and runs the broker in the console.
#
# Without build/config.xml it writes a demo configuration there and runs the
# demo: the local stand-in cloud (tools/fake_cloud) as token and data endpoint,
# the broker on plain port 1883 (or the first free port after it) with the
# user demo/demo. A config.xml that still carries the demo mark and still
# points at the stand-in cloud runs the demo again; any other config.xml,
# including a demo file pointed elsewhere, starts only the broker and is left
# as it is (scripts/lib/demo.sh says what the demo may change).
#
# Besides the broker it builds everything `cmake --install build` installs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh --run
# shellcheck source=scripts/lib/demo.sh
source scripts/lib/demo.sh

config=build/config.xml
log="build/Hollenby Logs.log"
demo_dir=build/demo
ca="$here/$demo_dir/cloud-ca.pem"
port_record="$demo_dir/plain-port"

# new: no config.xml yet; demo: the demo's file, still pointing at the
# stand-in; own: anything else.
mode=own
if [ ! -f "$config" ]; then
  mode=new
elif grep -qF "$demo_mark" "$config"; then
  mapfile -t edited < <(demo_cloud_elements "$config" "$ca" edited)
  if ((${#edited[@]} == 0)); then
    mode=demo
  else
    echo "$config carries the demo comment, but $(join_names "${edited[@]}") no longer" \
      "point$( ((${#edited[@]} > 1)) || echo s) at the stand-in cloud: the file has become your own." \
      "run.sh leaves it as it is and starts only the broker (delete the demo comment to" \
      "silence this note)."
    mapfile -t left < <(demo_cloud_elements "$config" "$ca" stand-in)
    if ((${#left[@]})); then
      echo "Still pointing at the stand-in cloud, which is not started now: $(join_names "${left[@]}")."
    fi
    if [[ " ${left[*]} " == *" CaFile "* ]]; then
      echo "For AVEVA's cloud, empty <CaFile>: its certificates verify against the system's roots."
    fi
  fi
fi

targets=(hollenby hollenby-passwd)
[ "$mode" = own ] || targets+=(fake_cloud)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLLENBY_TESTS=OFF >/dev/null
cmake --build build --target "${targets[@]}"

cloud_pid=
broker_pid=
tee_pid=
# shellcheck disable=SC2317  # called from the traps
stop() {
  local pid
  for pid in $broker_pid $cloud_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $broker_pid $cloud_pid $tee_pid; do
    wait "$pid" 2>/dev/null || true
  done
  broker_pid=
  cloud_pid=
  tee_pid=
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Ends with the broker's status; after status 2 says which port to change.
run_broker() {
  set +e
  wait "$broker_pid"
  local status=$?
  set -e
  broker_pid=
  if [ "$status" -eq 2 ]; then
    explain_listen_failure "$config"
  fi
  exit "$status"
}

if [ "$mode" = own ]; then
  echo "Log file: $log"
  build/hollenby &
  broker_pid=$!
  run_broker
fi

mkdir -p "$demo_dir"

# The stand-in takes any free port and makes a new throwaway CA on every
# start; its output (one line per arriving event) goes to this console and to
# events.log.
events="$demo_dir/events.log"
: >"$events"
exec {cloud_out}< <(exec build/tools/fake_cloud --ca-out "$ca" \
  --record "$demo_dir/requests.jsonl" 2>&1)
cloud_pid=$!
line=
IFS= read -r -t 10 -u "$cloud_out" line || true
if [[ ! $line =~ ^listening\ on\ ([0-9]+)$ ]]; then
  echo "run.sh: the stand-in cloud did not start${line:+: $line}" >&2
  exit 1
fi
cloud="https://127.0.0.1:${BASH_REMATCH[1]}"
echo "$line" | tee -a "$events"
tee -a "$events" <&"$cloud_out" &
tee_pid=$!
exec {cloud_out}<&-

if [ "$mode" = new ]; then
  mqtt_port=$(free_port_from "$demo_preferred_port") || {
    echo "run.sh: no free port from $demo_preferred_port on for the demo" >&2
    exit 1
  }
  demo_write "$config" "$mqtt_port" "$cloud" "$ca"
  echo "$mqtt_port" >"$port_record"
  echo "No config.xml beside the executable yet: wrote a demo configuration to $config."
  if [ "$mqtt_port" != "$demo_preferred_port" ]; then
    echo "Port $demo_preferred_port is in use by another program (another MQTT broker?):" \
      "the demo takes port $mqtt_port."
  fi
else
  demo_point_at_cloud "$config" "$cloud" "$ca"
  demo_choose_port "$config" "$port_record"
fi

# The command below names what the configuration holds, edits included.
mqtt_port=$(xml_value "$config" Plain)
user=$(xml_value "$config" UserName)
password=$(xml_value "$config" Password)
# shellcheck disable=SC2016  # a literal $7$: a hash, not the password
case $password in '$7$'*) password='<password>' ;; esac

offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
build/hollenby &
broker_pid=$!
# The instructions come once the broker listens, so that they never describe
# a broker that failed to start.
if wait_for_line "$log" "$offset" "$broker_pid" " MQTT Broker running WITHOUT TLS on  $mqtt_port" 10; then
  cat <<EOF

Demo: the stand-in cloud listens on $cloud, the broker on port $mqtt_port.
Publish a test message from another terminal:

  mosquitto_pub -h 127.0.0.1 -p $mqtt_port -u $user -P $password -t plant/line1/temp -m '{"temperature":21.5}'

Each message arrives as a line "event stream=plant.line1.temp body=[...]" in this
console and in $events; the broker logs each upload in
"$log". Ctrl+C stops the broker and the stand-in cloud.

EOF
elif kill -0 "$broker_pid" 2>/dev/null; then
  echo "run.sh: the broker has not reported its listener within 10 s; see \"$log\"." >&2
fi
run_broker
