#!/usr/bin/env bash
# What scripts/setup.sh would install on a machine that has none of its
# packages, with and without --run: stand-in dpkg-query, id and apt-get on
# PATH report nothing installed, root, and record each install request.
# The run command must ask for nothing only the tests use, and still for
# what building the broker and the demo's stand-in cloud needs.
#
#   setup_lists_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
fakes=$(mktemp -d)
trap 'rm -rf "$fakes"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cat >"$fakes/dpkg-query" <<'SH'
#!/bin/sh
exit 1
SH
cat >"$fakes/id" <<'SH'
#!/bin/sh
echo 0
SH
cat >"$fakes/apt-get" <<'SH'
#!/bin/sh
[ "$1" = update ] && exit 0
for a in "$@"; do
  case $a in -*|install) ;; *) echo "$a" >>"$RECORD" ;; esac
done
SH
chmod +x "$fakes"/*

# requested ARGS...: the packages setup.sh ARGS asks apt-get for, one a line.
requested() {
  local record="$fakes/record"
  : >"$record"
  RECORD=$record PATH="$fakes:$PATH" bash "$source_dir/scripts/setup.sh" "$@" >/dev/null
  sort -u "$record"
}

mapfile -t run < <(requested --run)
mapfile -t full < <(requested)
((${#run[@]})) || fail "setup.sh --run asked for no package at all"

test_only=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3
  python3-paho-mqtt systemd python3-seccomp dpkg-dev lintian prometheus haproxy nginx
  libnginx-mod-stream nodejs npm)
for p in "${test_only[@]}"; do
  [[ " ${run[*]} " != *" $p "* ]] || fail "setup.sh --run installs $p, which only the tests use"
done
# nodejs and npm are left out when a node or npm is on PATH already.
for p in libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3-paho-mqtt \
  systemd python3-seccomp dpkg-dev lintian prometheus haproxy nginx libnginx-mod-stream; do
  [[ " ${full[*]} " == *" $p "* ]] || fail "setup.sh (the test set) does not install $p"
done
for p in libcpp-httplib-dev libasio-dev libsqlite3-dev libsystemd-dev mosquitto-clients iproute2 \
  cmake ninja-build; do
  [[ " ${run[*]} " == *" $p "* ]] || fail "setup.sh --run does not install $p, which run.sh needs"
done
for p in "${run[@]}"; do
  [[ " ${full[*]} " == *" $p "* ]] || fail "setup.sh --run installs $p, which the full set lacks"
done
echo "setup.sh --run: ${#run[@]} packages, none only for the tests; full set: ${#full[@]}"
