#!/usr/bin/env bash
# Later runs of scripts/run.sh on the clone that first_run_test.sh left (its
# build is done, so each run starts within seconds):
#  - the demo file, edited in place to point at a real tenant, is left byte
#    for byte as the user wrote it, run.sh says it has become the user's own
#    and starts only the broker, without the stand-in cloud;
#  - the unedited demo file is pointed at the new stand-in again;
#  - a configuration of the user's own whose port is busy ends with the
#    broker's status 2 and a note naming the port and the element to change.
#
#   later_runs_test.sh WORK_DIR
# shellcheck source=tests/scripts/lib.sh
source "$(dirname "$0")/lib.sh"
work=$1
clone="$work/clone"
config="$clone/build/config.xml"
transcript="$work/later-runs.txt"
trap 'cleanup_processes; [ -f "$work/demo.xml" ] && cp "$work/demo.xml" "$config"' EXIT
[ -f "$config" ] || fail "no first run in $clone"
grep -q 'Demo configuration written by scripts/run.sh' "$config" || fail "config.xml is not the demo's"
cp "$config" "$work/demo.xml"
mqtt_port=$(sed -n 's|.*<Plain>\([^<]*\)</Plain>.*|\1|p' "$config")

# --- the demo file edited in place --------------------------------------------
sed -i -e 's|<TokenUrl>[^<]*</TokenUrl>|<TokenUrl>https://euno.datahub.connect.aveva.com/identity/connect/token</TokenUrl>|' \
  -e 's|<BaseUrl>[^<]*</BaseUrl>|<BaseUrl>https://euno.datahub.connect.aveva.com</BaseUrl>|' "$config"
cp "$config" "$work/edited.xml"
start_run "$clone"
read_until 'TokenUrl and BaseUrl no longer point at the stand-in cloud: the file has become your own' 120
read_until '^Still pointing at the stand-in cloud, which is not started now: CaFile\.$' 5
read_until '^For AVEVA.s cloud, empty <CaFile>' 5
read_until '^Running as console app\.\.\.$' 60
grep -q '^listening on' "$transcript" && fail "the stand-in cloud was started for the user's own file"
cmp -s "$config" "$work/edited.xml" || fail "run.sh changed the edited file: $(diff "$work/edited.xml" "$config")"
stop_run
[ "$run_status" = 143 ] || fail "run.sh ended with $run_status after SIGTERM"
port_listening "$mqtt_port" && fail "the broker still listens after run.sh ended"
grep -q 'MQTT Broker running WITHOUT TLS on  '"$mqtt_port"'$' "$clone/build/Hollenby Logs.log" ||
  fail "the broker did not listen on the file's port $mqtt_port"

# --- the unedited demo file ---------------------------------------------------
cp "$work/demo.xml" "$config"
old_cloud=$(sed -n 's|.*<BaseUrl>\([^<]*\)</BaseUrl>.*|\1|p' "$config")
start_run "$clone"
read_until '^Demo: the stand-in cloud listens on (https://127\.0\.0\.1:[0-9]+), the broker on port ([0-9]+)\.$' 120
new_cloud=${BASH_REMATCH[1]}
grep -qx "    <TokenUrl>$new_cloud/token</TokenUrl>" "$config" || fail "TokenUrl not pointed at $new_cloud"
grep -qx "    <BaseUrl>$new_cloud</BaseUrl>" "$config" || fail "BaseUrl not pointed at $new_cloud"
[ "${BASH_REMATCH[2]}" = "$mqtt_port" ] || fail "the demo moved from its free port $mqtt_port"
echo "(stand-in before: $old_cloud, now: $new_cloud)" >>"$transcript"
stop_run

# --- a configuration of the user's own on a busy port -------------------------
hold_port 0
sed -e '/Demo configuration written/,/-->/d' -e "s|<Plain>[^<]*</Plain>|<Plain>$held_port</Plain>|" \
  "$work/demo.xml" >"$config"
start_run "$clone"
read_until "^run\.sh: port $held_port is in use by another program .*Put a free port into <Plain> \(under <Ports>\) in build/config\.xml" 120
finish_run 15
[ "$run_status" = 2 ] || fail "run.sh ended with $run_status, not the broker's 2"
release_port
echo "later runs: edited demo file left alone, demo re-pointed, busy port named"
