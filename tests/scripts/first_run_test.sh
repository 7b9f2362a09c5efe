#!/usr/bin/env bash
# The first run as a new user meets it, on a clean clone: `bash scripts/run.sh`
# while another program holds port 1883. The demo has to move to a free port,
# write it into its configuration, print a mosquitto_pub command with it, and
# that very command has to deliver a message to the stand-in cloud. The clone
# and its build stay for the tests that follow (install, later runs).
#
#   first_run_test.sh SOURCE_DIR WORK_DIR
# shellcheck source=tests/scripts/lib.sh
source "$(dirname "$0")/lib.sh"
source_dir=$1
work=$2
clone="$work/clone"
transcript="$work/first-run.txt"
trap cleanup_processes EXIT

rm -rf "$work"
mkdir -p "$work"
git clone -q "$source_dir" "$clone"

hold_port 1883
start_run "$clone"
# A clean build of the broker, the password tool and the stand-in comes first.
read_until '^Port 1883 is in use by another program' 900
read_until '^Demo: the stand-in cloud listens on https://127\.0\.0\.1:([0-9]+), the broker on port ([0-9]+)\.$' 60
cloud_port=${BASH_REMATCH[1]}
mqtt_port=${BASH_REMATCH[2]}
read_until '^  (mosquitto_pub .*)$' 5
command=${BASH_REMATCH[1]}

[ "$mqtt_port" != 1883 ] || fail "the demo kept the busy port 1883"
config_port=$(sed -n 's|.*<Plain>\([^<]*\)</Plain>.*|\1|p' "$clone/build/config.xml")
[ "$config_port" = "$mqtt_port" ] || fail "config.xml names port $config_port, the demo printed $mqtt_port"
[[ $command == *" -p $mqtt_port "* ]] || fail "the printed command does not name port $mqtt_port: $command"
port_listening "$mqtt_port" || fail "nothing listens on the printed port $mqtt_port"

# The printed command, as a user pastes it.
bash -c "$command" || fail "the printed command failed: $command"
read_until '^event stream=plant\.line1\.temp body=\[\{"temperature":21\.5\}\]$' 15

stop_run
[ "$run_status" = 143 ] || fail "run.sh ended with $run_status after SIGTERM"
port_listening "$mqtt_port" && fail "the broker still listens after run.sh ended"
port_listening "$cloud_port" && fail "the stand-in cloud still listens after run.sh ended"
release_port
echo "first run: demo on port $mqtt_port, message delivered, everything stopped"
