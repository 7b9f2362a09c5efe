#!/usr/bin/env bash
# Installs every Debian package Hollenby needs to build, test and run.
# Idempotent: when everything is present it prints nothing and touches nothing.
#
#   setup.sh [--run]
# --run (scripts/run.sh): only what building and running the broker, the
# password tool and the demo's stand-in cloud need; nothing only the tests use.
set -euo pipefail

# The broker, the password tool and the stand-in cloud (cpp-httplib); the
# demo's port check uses ss (iproute2) and prints a mosquitto_pub command.
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libssl-dev libcurl4-openssl-dev libexpat1-dev nlohmann-json3-dev libfmt-dev
  libsqlite3-dev sqlite3 libsimdjson-dev libdeflate-dev libsystemd-dev
  libcpp-httplib-dev mosquitto-clients iproute2
)
# Asio's recommends pull in all of Boost; it needs none of it.
norecommends=(libasio-dev)

# Only for the tests: unit tests, the compression benchmark, the fuzzers and
# sanitizer builds, and the MQTT test peers.
testing=(
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  python3 python3-paho-mqtt
)
# Only for the tests, without recommends: systemd-analyze rates the unit and
# python3-seccomp emulates its sandbox where systemd is not the service
# manager (the install test); the package test builds and checks the Debian
# package; the monitoring tests run promtool and a Prometheus server (not its
# exporters).
testing_norecommends=(systemd python3-seccomp dpkg-dev lintian prometheus)
# The load-balancer tests run HAProxy and nginx's stream module as their own
# children with their own configurations; the system services are never used.
testing_norecommends+=(haproxy nginx libnginx-mod-stream)
# MQTT.js for the interoperability tests runs under node. A node or npm that is
# already on PATH, from Debian or not, is used as it is.
command -v node >/dev/null 2>&1 || testing+=(nodejs)
command -v npm >/dev/null 2>&1 || testing_norecommends+=(npm)

if [ "${1:-}" != --run ]; then
  packages+=("${testing[@]}")
  norecommends+=("${testing_norecommends[@]}")
fi

source "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"
install_missing setup
