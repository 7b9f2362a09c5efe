#!/usr/bin/env bash
# The Debian package on this machine itself, as root: lintian finds no error,
# dpkg -i makes the account and gives the files their owners and modes, a
# reinstall and an upgrade keep an edited config.xml, the installed gateway
# runs as the account with a demo configuration against the stand-in cloud
# and answers a CONNECT, dpkg -r keeps config.xml and dpkg -P removes the
# account and its files, but keeps the account while a file of the
# administrator's is left in the folder. The machine is left as it was found.
#
#   package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
# BUILD_DIR: a Release build with hollenby, hollenby-passwd and fake_cloud.
# shellcheck source=tests/scripts/lib.sh
source "$(dirname "$0")/lib.sh"
source_dir=$(realpath "$1")
build=$(realpath "$2")
work=$3
if [ "$(id -u)" != 0 ]; then
  echo "package_test: needs root (dpkg -i on this machine); skipped"
  exit 77
fi
# shellcheck source=scripts/lib/demo.sh
source "$source_dir/scripts/lib/demo.sh"
dir=/usr/lib/hollenby
unit=/lib/systemd/system/hollenby.service
wants=/etc/systemd/system/multi-user.target.wants/hollenby.service

# Never over a gateway that someone installed here.
if dpkg-query -W -f='${Status}' hollenby 2>/dev/null | grep -q 'installed\|config-files'; then
  fail "a hollenby package is installed on this machine already; not touching it"
fi
[ ! -e "$dir" ] || fail "$dir exists already; not touching it"
! getent passwd hollenby >/dev/null || fail "an account hollenby exists already; not touching it"

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
# The account reads the stand-in's CA file from a folder of its own.
shared=$(mktemp -d /tmp/hollenby-package-test.XXXXXX)
chmod 755 "$shared"
cloud_pid=
broker_pid=
tail_pid=
cleanup() {
  local pid
  for pid in $broker_pid $tail_pid $cloud_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if dpkg-query -W hollenby >/dev/null 2>&1; then
    dpkg --purge hollenby >/dev/null 2>&1 || true
  fi
  # What a failed check left of the second purge.
  rm -f "$dir/server.key"
  if [ -d "$dir" ]; then rmdir "$dir" 2>/dev/null || true; fi
  if [ ! -d "$dir" ] && [ "$(getent passwd hollenby | cut -d: -f6)" = "$dir" ]; then
    userdel hollenby 2>/dev/null || true
  fi
  rm -rf "$shared"
}
trap cleanup EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))"
deb=$(bash "$source_dir/scripts/package-linux.sh" "$build" "$work/packages") || fail "package-linux.sh failed"
newer=$(bash "$source_dir/scripts/package-linux.sh" "$build" "$work/packages" "$next") ||
  fail "package-linux.sh $next failed"
[ "$deb" = "$work/packages/hollenby_${version}_amd64.deb" ] || fail "the package is $deb"

# lintian: no error. It warns when run as root.
chmod 755 "$work" "$work/packages"
status=0
setpriv --reuid=65534 --regid=65534 --clear-groups lintian "$deb" >"$work/lintian.txt" 2>&1 || status=$?
! grep -q '^E:' "$work/lintian.txt" && [ "$status" = 0 ] || fail "lintian: $(cat "$work/lintian.txt")"
# Depends from the executables' libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libssl3 libcurl4 libexpat1 libsqlite3-0 libsystemd0; do
  [[ $depends == *"$library "* || $depends == *"$library," || $depends == *"$library" ]] ||
    fail "Depends lacks $library: $depends"
done

install_package() {
  dpkg -i "$1" >"$work/dpkg.txt" 2>&1 || fail "dpkg -i $(basename "$1"): $(cat "$work/dpkg.txt")"
}

# The owners and modes packaging/service-account.sh gives.
check_layout() {
  local account uid gid home shell
  account=$(getent passwd hollenby) || fail "$1: no account hollenby"
  IFS=: read -r _ _ uid gid _ home shell <<<"$account"
  ((uid < 1000)) || fail "$1: hollenby is not a system account: $account"
  [ "$home" = "$dir" ] && [ "$shell" = /usr/sbin/nologin ] || fail "$1: the account is $account"
  [ "$(getent group hollenby | cut -d: -f3)" = "$gid" ] || fail "$1: no group of its own"
  while read -r file want; do
    [ "$(stat -c '%U:%G %a' "$file")" = "$want" ] || fail "$1: $file is $(stat -c '%U:%G %a' "$file"), not $want"
  done <<LAYOUT
$dir root:hollenby 1770
$dir/hollenby root:root 755
$dir/config.xml root:hollenby 640
$dir/config.xml.example root:root 644
/usr/bin/hollenby-passwd root:root 755
$unit root:root 644
LAYOUT
  grep -qx "ExecStart=$dir/hollenby" "$unit" || fail "$1: the unit does not start $dir/hollenby"
  grep -qx "ReadWritePaths=$dir" "$unit" || fail "$1: the unit does not let the gateway write $dir"
  [ -L "$wants" ] || fail "$1: the unit is not enabled"
  cmp -s "$dir/config.xml.example" "$source_dir/packaging/config.xml" || fail "$1: config.xml.example is not the example"
  cmp -s /usr/share/doc/hollenby/grafana/hollenby.json "$source_dir/packaging/grafana/hollenby.json" ||
    fail "$1: no Grafana dashboard"
}

install_package "$deb"
check_layout install
cmp -s "$dir/config.xml" "$source_dir/packaging/config.xml" || fail "a new install's config.xml is not the example"
# The example's credentials keep the service from starting, and it says so.
grep -q "still holds the example's ClientId ClientSecret Password: the service is enabled but not started" "$work/dpkg.txt" ||
  fail "the install did not say why the service is not started: $(cat "$work/dpkg.txt")"
hash=$(printf '%s\n' 'my secret' | hollenby-passwd)
# shellcheck disable=SC2016  # a literal $7$
[[ $hash == '$7$'* ]] || fail "the installed hollenby-passwd printed '$hash'"

# The administrator's edit: a demo configuration against the stand-in cloud.
exec {cloud_out}< <(exec "$build/tools/fake_cloud" --ca-out "$shared/cloud-ca.pem" 2>&1)
cloud_pid=$!
IFS= read -r -t 10 -u "$cloud_out" line || fail "the stand-in cloud did not start"
[[ $line =~ ^listening\ on\ ([0-9]+)$ ]] || fail "the stand-in cloud said: $line"
chmod 644 "$shared/cloud-ca.pem"
port=$(free_port_from 21883) || fail "no free port"
demo_write "$dir/config.xml" "$port" "https://127.0.0.1:${BASH_REMATCH[1]}" "$shared/cloud-ca.pem"
# A queue file, which the account makes beside the log.
sed -i 's|</ConnectConfig>|<Queue><File>hollenby-queue.db</File></Queue></ConnectConfig>|' "$dir/config.xml"
grep -q '<File>hollenby-queue.db</File>' "$dir/config.xml" || fail "no queue in the demo configuration"
cp "$dir/config.xml" "$work/edited.xml"

# A reinstall and an upgrade keep it, and its owner and mode.
for package in "$deb" "$newer"; do
  install_package "$package"
  what="dpkg -i $(basename "$package")"
  cmp -s "$dir/config.xml" "$work/edited.xml" || fail "$what replaced the edited config.xml"
  check_layout "$what"
  ! grep -q "still holds" "$work/dpkg.txt" || fail "$what took the edited file for the example"
  if [ -d /run/systemd/system ]; then
    grep -q "the service is enabled and \(re\)\?started" "$work/dpkg.txt" || fail "$what: $(cat "$work/dpkg.txt")"
  else
    grep -q "systemd is not running, so it is not started now" "$work/dpkg.txt" || fail "$what: $(cat "$work/dpkg.txt")"
  fi
done
[ "$(dpkg-query -W -f='${Version}' hollenby)" = "$next" ] || fail "the upgrade left $(dpkg-query -W -f='${Version}' hollenby)"

# The installed gateway, as its account, answers a CONNECT and forwards.
if [ -d /run/systemd/system ]; then
  systemctl stop hollenby.service || true # started by the upgrade: this test runs its own
fi
log="$dir/Hollenby Logs.log"
(cd "$dir" && exec setpriv --reuid=hollenby --regid=hollenby --init-groups "$dir/hollenby") >"$work/broker.txt" 2>&1 &
broker_pid=$!
# The gateway writes its log, not the console, as the service does.
exec {log_out}< <(exec tail -n +1 -F "$log" 2>/dev/null)
tail_pid=$!
deadline=$((SECONDS + 30))
started=
while ((SECONDS < deadline)) && IFS= read -r -t $((deadline - SECONDS)) -u "$log_out" line; do
  if [[ $line == *" MQTT Broker running WITHOUT TLS on  $port"* ]]; then
    started=1
    break
  fi
done
kill -TERM "$tail_pid"
wait "$tail_pid" 2>/dev/null || true
tail_pid=
[ -n "$started" ] || fail "the installed gateway did not start: $(cat "$work/broker.txt" "$log" 2>/dev/null)"
mosquitto_pub -h 127.0.0.1 -p "$port" -u demo -P demo -i package-test -t plant/package -m '{"n":1}' \
  >"$work/pub.txt" 2>&1 || fail "mosquitto_pub: $(cat "$work/pub.txt")"
deadline=$((SECONDS + 30))
arrived=
while ((SECONDS < deadline)) && IFS= read -r -t $((deadline - SECONDS)) -u "$cloud_out" line; do
  if [[ $line == *'{"n":1}'* ]]; then
    arrived=1
    break
  fi
done
[ -n "$arrived" ] || fail "the publish did not reach the stand-in cloud"
kill -TERM "$broker_pid"
status=0
wait "$broker_pid" || status=$?
broker_pid=
[ "$status" = 0 ] || fail "the gateway ended with $status on SIGTERM"
for file in "$log" "$dir/hollenby-queue.db"; do
  [ "$(stat -c %U "$file")" = hollenby ] || fail "$file is not the account's"
done
# A part of the log that rotation left.
setpriv --reuid=hollenby --regid=hollenby --init-groups cp "$log" "$dir/Hollenby Logs.1.log"

# Removal keeps the configuration and the log; purge removes them and the account.
dpkg -r hollenby >"$work/dpkg.txt" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.txt")"
[ ! -e "$dir/hollenby" ] && [ ! -e /usr/bin/hollenby-passwd ] && [ ! -e "$unit" ] || fail "dpkg -r left program files"
cmp -s "$dir/config.xml" "$work/edited.xml" || fail "dpkg -r did not keep config.xml"
for file in "$log" "$dir/Hollenby Logs.1.log" "$dir/hollenby-queue.db"; do
  [ -f "$file" ] || fail "dpkg -r removed $file"
done
getent passwd hollenby >/dev/null || fail "dpkg -r removed the account"
dpkg -P hollenby >"$work/dpkg.txt" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.txt")"
[ ! -e "$dir" ] || fail "dpkg -P left $dir: $(ls -A "$dir")"
! getent passwd hollenby >/dev/null || fail "dpkg -P left the account"
! getent group hollenby >/dev/null || fail "dpkg -P left the group"
[ ! -e "$wants" ] || fail "dpkg -P left the unit enabled"
! dpkg-query -W hollenby >/dev/null 2>&1 || fail "dpkg -P left the package known"

# A file of the administrator's left in the folder keeps it and the account
# (a later account with the same id would own the file's group); the
# account's own files go all the same.
install_package "$deb"
echo key >"$dir/server.key"
chgrp hollenby "$dir/server.key"
setpriv --reuid=hollenby --regid=hollenby --init-groups sh -c "echo line >'$log'"
dpkg -P hollenby >"$work/dpkg.txt" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.txt")"
[ "$(ls -A "$dir")" = server.key ] || fail "dpkg -P with a file of root's left: $(ls -A "$dir")"
getent passwd hollenby >/dev/null || fail "dpkg -P removed the account that still has a file's group"
grep -q "kept the account hollenby: $dir still holds files not its own" "$work/dpkg.txt" ||
  fail "dpkg -P did not say why it kept the account: $(cat "$work/dpkg.txt")"
rm "$dir/server.key"
rmdir "$dir"
userdel hollenby
echo "package $version: lintian without error, install, reinstall, upgrade to $next, run, remove, purge"
