#!/usr/bin/env bash
# Installs every Debian package Hollenby needs to build, test and run.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libssl-dev libcurl4-openssl-dev libexpat1-dev nlohmann-json3-dev libfmt-dev
  libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang libclang-rt-14-dev
  mosquitto-clients python3 python3-paho-mqtt iproute2
)
# Asio's recommends pull in all of Boost; it needs none of it.
norecommends=(libasio-dev)
# MQTT.js for the interoperability tests runs under node. A node or npm that is
# already on PATH, from Debian or not, is used as it is.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || norecommends+=(npm)

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

need=($(missing "${packages[@]}"))
need_nr=($(missing "${norecommends[@]}"))
if ((${#need[@]} + ${#need_nr[@]} == 0)); then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${need[*]} ${need_nr[*]}; run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${need[*]} ${need_nr[*]}"
apt-get update -qq
if ((${#need[@]})); then apt-get install -y -qq "${need[@]}" >/dev/null; fi
if ((${#need_nr[@]})); then apt-get install -y -qq --no-install-recommends "${need_nr[@]}" >/dev/null; fi
