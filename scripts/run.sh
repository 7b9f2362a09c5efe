#!/usr/bin/env bash
# Sets everything up, builds Release and runs the broker in the console.
#
# Without build/config.xml it writes a demo configuration there and runs the
# demo: the local stand-in cloud (tools/fake_cloud) as token and data endpoint,
# the broker on plain port 1883 with the user demo/demo. A config.xml that
# still carries the demo mark runs the demo again; any other config.xml starts
# only the broker.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

config=build/config.xml
demo_dir=build/demo
demo_mark='Demo configuration written by scripts/run.sh'
demo=false
if [ ! -f "$config" ] || grep -qF "$demo_mark" "$config"; then
  demo=true
fi

# Only the broker and, for the demo, the stand-in cloud are built.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLLENBY_TESTS=OFF >/dev/null
if ! $demo; then
  cmake --build build --target hollenby
  echo "Log file: build/Hollenby Logs.log"
  exec build/hollenby
fi
cmake --build build --target hollenby fake_cloud

mkdir -p "$demo_dir"
if [ ! -f "$config" ]; then
  cat >"$config" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!-- $demo_mark.
     While this comment is here, run.sh starts the local stand-in cloud with
     the broker and points TokenUrl, BaseUrl and CaFile at it on every start.
     For the real service, replace this file with your own configuration
     (annotated example: packaging/config.xml); then run.sh starts only the broker. -->
<Config>
  <BrokerConfig>
    <Users>
      <User>
        <UserName>demo</UserName>
        <Password>demo</Password>
        <Permission>Yes</Permission>
      </User>
    </Users>
    <MaxPacketSize>65536</MaxPacketSize>
    <Ports>
      <Plain>1883</Plain>
      <Tls>8883</Tls>
    </Ports>
    <Tls>
      <Enable>false</Enable>
      <CertPem>server.crt</CertPem>
      <KeyPem>server.key</KeyPem>
    </Tls>
  </BrokerConfig>
  <ClientConfig>
    <MaxClient>100</MaxClient>
  </ClientConfig>
  <ConnectConfig>
    <TenantId>demo-tenant</TenantId>
    <NamespaceId>demo-namespace</NamespaceId>
    <StreamId>demo-stream</StreamId>
    <ClientId>client</ClientId>
    <ClientSecret>secret</ClientSecret>
    <TokenUrl></TokenUrl>
    <Scope></Scope>
    <BaseUrl></BaseUrl>
    <CaFile></CaFile>
  </ConnectConfig>
</Config>
EOF
  echo "No config.xml beside the executable yet: wrote a demo configuration to $config."
fi

cloud_pid=
broker_pid=
# shellcheck disable=SC2317  # called from the traps
stop() {
  local pid
  for pid in $broker_pid $cloud_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $broker_pid $cloud_pid; do
    wait "$pid" 2>/dev/null || true
  done
  broker_pid=
  cloud_pid=
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The stand-in takes any free port and makes a new throwaway CA on every
# start; its output (one line per arriving event) goes to this console and to
# events.log.
events="$demo_dir/events.log"
: >"$events"
build/tools/fake_cloud --ca-out "$demo_dir/cloud-ca.pem" --record "$demo_dir/requests.jsonl" \
  > >(tee -a "$events") 2>&1 &
cloud_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on \([0-9][0-9]*\)$/\1/p' "$events")
  [ -n "$port" ] && break
  kill -0 "$cloud_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "run.sh: the stand-in cloud did not start" >&2
  exit 1
fi

cloud="https://127.0.0.1:$port"
ca="$here/$demo_dir/cloud-ca.pem"
sed -i \
  -e "s|<TokenUrl>[^<]*</TokenUrl>|<TokenUrl>$cloud/token</TokenUrl>|" \
  -e "s|<BaseUrl>[^<]*</BaseUrl>|<BaseUrl>$cloud</BaseUrl>|" \
  -e "s|<CaFile>[^<]*</CaFile>|<CaFile>$ca</CaFile>|" \
  "$config"

# The command below names what the configuration holds, edits included.
first() { sed -n "s|.*<$1>\([^<]*\)</$1>.*|\1|p" "$config" | head -n 1; }
mqtt_port=$(first Plain)
user=$(first UserName)
password=$(first Password)
# shellcheck disable=SC2016  # a literal $7$: a hash, not the password
case $password in '$7$'*) password='<password>' ;; esac
cat <<EOF

Demo: the stand-in cloud listens on $cloud, the broker on port ${mqtt_port:-?}.
Publish a test message from another terminal:

  mosquitto_pub -h 127.0.0.1 -p ${mqtt_port:-1883} -u $user -P $password -t plant/line1/temp -m '{"temperature":21.5}'

Each message arrives as a line "event stream=plant.line1.temp body=[...]" in this
console and in $events; the broker logs each upload in
"build/Hollenby Logs.log". Ctrl+C stops the broker and the stand-in cloud.

EOF

build/hollenby &
broker_pid=$!
set +e
wait "$broker_pid"
status=$?
broker_pid=
exit "$status"
