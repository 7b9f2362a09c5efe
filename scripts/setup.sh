#!/usr/bin/env bash
# Installs every Debian package Hollenby needs to build, test and run.
# Idempotent: when everything is present it prints nothing and touches nothing.
#
#   setup.sh [--run]
# --run (scripts/run.sh): leaves out what only the tests use.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libssl-dev libcurl4-openssl-dev libexpat1-dev nlohmann-json3-dev libfmt-dev
  libsqlite3-dev sqlite3 libsimdjson-dev libdeflate-dev
  libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang libclang-rt-14-dev
  mosquitto-clients python3 python3-paho-mqtt iproute2
)
# Asio's recommends pull in all of Boost; it needs none of it.
norecommends=(libasio-dev)
# The install test: systemd-analyze rates the unit, python3-seccomp emulates
# its sandbox where systemd is not the service manager.
norecommends+=(systemd python3-seccomp)
# Only for the tests, without recommends: the package test builds and checks
# the Debian package; the monitoring tests run promtool and a Prometheus
# server (not its exporters).
testing=(dpkg-dev lintian prometheus)
# MQTT.js for the interoperability tests runs under node. A node or npm that is
# already on PATH, from Debian or not, is used as it is.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || norecommends+=(npm)

[ "${1:-}" = --run ] || norecommends+=("${testing[@]}")

source "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"
install_missing setup
