#!/usr/bin/env bash
# The documented install commands (docs/service.md), run as written right after the first run
# (first_run_test.sh leaves the clone), into a staging DESTDIR: the files have
# to land where the text says, and the systemd unit has to name them.
#
#   install_test.sh WORK_DIR
# shellcheck source=tests/scripts/lib.sh
source "$(dirname "$0")/lib.sh"
work=$1
clone="$work/clone"
stage="$work/stage"
[ -d "$clone/build" ] || fail "no first run in $clone"
rm -rf "$stage"

# The cmake lines of the code block for the Linux service; the other
# lines (editor, systemctl, journalctl) need a real system.
mapfile -t commands < <(awk '
  /^##+ Linux \(systemd\)/ { section = 1; next }
  !block && /^#/ { section = 0 }
  section && /^```/ { block = !block; next }
  section && block && /^cmake / { print }
' "$clone/docs/service.md")
((${#commands[@]})) || fail "no cmake command in docs/service.md's Linux service section"

install_all() {
  local command
  for command in "${commands[@]}"; do
    (cd "$clone" && DESTDIR="$stage" bash -c "$command") >"$work/install.txt" 2>&1 ||
      fail "'$command' failed: $(cat "$work/install.txt")"
  done
}
install_all

dir=/usr/local/lib/hollenby
for file in "$dir/hollenby" /usr/local/bin/hollenby-passwd; do
  [ -x "$stage$file" ] || fail "$file is not installed as an executable"
done
for file in "$dir/config.xml" "$dir/config.xml.example" /usr/local/lib/systemd/system/hollenby.service; do
  [ -f "$stage$file" ] || fail "$file is not installed"
done
cmp -s "$stage$dir/config.xml.example" "$clone/packaging/config.xml" ||
  fail "config.xml.example is not packaging/config.xml"

unit="$stage/usr/local/lib/systemd/system/hollenby.service"
grep -qx "ExecStart=$dir/hollenby" "$unit" || fail "the unit does not start $dir/hollenby: $(cat "$unit")"
grep -qx "ReadWritePaths=$dir" "$unit" || fail "the unit does not let the broker write $dir: $(cat "$unit")"
grep -qx "Type=notify" "$unit" || fail "the unit is not Type=notify"
grep -qx "User=hollenby" "$unit" || fail "the unit does not run as its own account"
grep -qx "LimitCORE=0" "$unit" || fail "the unit allows core dumps"
# systemd's own rating of the unit's sandbox: 0 is the tightest, 10 none.
systemd-analyze security --offline=true "$unit" >"$work/security.txt" 2>&1 || true
exposure=$(sed -n 's/^→ Overall exposure level for hollenby.service: \([0-9.]*\) .*/\1/p' "$work/security.txt")
[ -n "$exposure" ] || fail "systemd-analyze did not rate the unit: $(cat "$work/security.txt")"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' || fail "the unit's exposure is $exposure, above 4.0"

# The secrets in config.xml are not for every local user.
mode=$(stat -c %a "$stage$dir/config.xml")
[ "$mode" = 640 ] || fail "config.xml is installed with mode $mode"

# The installed tool works on its own.
hash=$(printf '%s\n' 'my secret' | "$stage/usr/local/bin/hollenby-passwd")
# shellcheck disable=SC2016  # a literal $7$
[[ $hash == '$7$'* ]] || fail "hollenby-passwd printed '$hash'"

# A second install keeps the configuration in place.
echo '<Config><!-- mine --></Config>' >"$stage$dir/config.xml"
install_all
grep -q 'mine' "$stage$dir/config.xml" || fail "a second install replaced config.xml"
mode=$(stat -c %a "$stage$dir/config.xml")
[ "$mode" = 640 ] || fail "a second install left config.xml with mode $mode"

# A link in place of config.xml (the account owned the folder before) stops
# the install before it changes the file the link names.
victim="$work/victim"
echo secret >"$victim"
chmod 600 "$victim"
mv "$stage$dir/config.xml" "$work/config.xml.kept"
ln -s "$victim" "$stage$dir/config.xml"
if (cd "$clone" && DESTDIR="$stage" cmake --install build) >"$work/install.txt" 2>&1; then
  fail "the install went on over a link in place of config.xml"
fi
grep -q 'is a symbolic link: replace it by a file' "$work/install.txt" || fail "the install did not say why: $(cat "$work/install.txt")"
[ "$(stat -c %a "$victim")" = 600 ] || fail "the install changed the linked file's mode"
rm "$stage$dir/config.xml"
mv "$work/config.xml.kept" "$stage$dir/config.xml"

# The service account, made as a real install as root makes it, in a tree of
# its own (useradd --prefix) that every user can walk through.
if [ "$(id -u)" = 0 ]; then
  tree=$(mktemp -d)
  broker_pid=
  trap '[ -z "$broker_pid" ] || kill -KILL "$broker_pid" 2>/dev/null; rm -rf "$tree"' EXIT
  chmod 755 "$tree"
  mkdir -p "$tree/etc" "$tree$dir"
  cp -p /etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/login.defs "$tree/etc/"
  cp -p "$stage$dir/config.xml" "$stage$dir/hollenby" "$tree$dir/"
  chmod 644 "$tree$dir/config.xml"
  # An earlier part of the log left by a run as root: rotation renames over it.
  echo old >"$tree$dir/Hollenby Logs.1.log"
  sh "$clone/packaging/service-account.sh" "$dir" "$tree" >"$work/account.txt" 2>&1 ||
    fail "service-account.sh failed: $(cat "$work/account.txt")"
  account=$(grep '^hollenby:' "$tree/etc/passwd") || fail "no hollenby account was made"
  IFS=: read -r _ _ uid gid _ home shell <<<"$account"
  [ "$home" = "$dir" ] && [ "$shell" = /usr/sbin/nologin ] || fail "the account is $account"
  [ "$(stat -c '%U %g %a' "$tree$dir")" = "root $gid 1770" ] || fail "the folder is $(stat -c '%U %g %a' "$tree$dir")"
  [ "$(stat -c %u "$tree$dir/Hollenby Logs.1.log")" = "$uid" ] || fail "root's part of the log was not given to the account"
  as_service() { setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"; }
  as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  as_service cat "$tree$dir/config.xml" >/dev/null || fail "the service cannot read config.xml"
  ! as_other cat "$tree$dir/config.xml" >/dev/null 2>&1 || fail "another user reads config.xml"
  ! as_other ls "$tree$dir" >/dev/null 2>&1 || fail "another user lists the folder"

  # The attack: the account puts a file of its own in place of its executable
  # or its configuration. Its own files it may create, rename and remove.
  while IFS='|' read -r want what command; do
    got=allowed
    as_service sh -c "cd '$tree$dir' && $command" 2>/dev/null || got=refused
    [ "$got" = "$want" ] || fail "the account could $what: $got"
  done <<'CASES'
refused|mv a file over the executable|echo x >planted && mv -f planted hollenby
refused|mv a file over config.xml|echo x >planted && mv -f planted config.xml
refused|move the executable away|mv hollenby hollenby.old
refused|remove config.xml|rm -f config.xml
refused|write to the executable|echo x >>hollenby
refused|change config.xml's mode|chmod 666 config.xml
allowed|create its log|echo line >>'Hollenby Logs.log'
allowed|rotate its log over an earlier part|mv -f 'Hollenby Logs.log' 'Hollenby Logs.1.log'
allowed|create and rename a queue file|echo q >queue.db && mv queue.db hollenby-queue.db
allowed|remove its own files|rm -f planted 'Hollenby Logs.1.log' hollenby-queue.db
CASES
  cmp -s "$tree$dir/hollenby" "$stage$dir/hollenby" || fail "the executable changed"

  # The unit's sandbox, emulated (systemd is not the service manager here).
  # The probe shows what it stops, and that each of those works outside it.
  scripts=$(cd "$(dirname "$0")" && pwd)
  sandbox() { /usr/bin/python3 "$scripts/unit_sandbox.py" "$unit" "$uid" "$gid" "$tree" -- "$@"; }
  probe=$scripts/sandbox_probe.py
  mkdir "$tree/elsewhere"
  chown "$uid:$gid" "$tree/elsewhere"
  outside=$(as_service /usr/bin/python3 "$probe" "$tree/elsewhere" 2>&1) || true
  inside=$(sandbox /usr/bin/python3 "$probe" "$tree/elsewhere" 2>&1) || true
  [ "${outside//$'\n'/ }" = "write works syscall works netlink works wx works" ] || fail "the probe outside the sandbox: $outside"
  [ "${inside//$'\n'/ }" = "write refused syscall refused netlink refused wx refused" ] || fail "the sandbox lets through: $inside"

  # The broker in the sandbox, as the account: it reports ready, writes and
  # rotates its log, makes its queue file and serves /metrics, then stops on
  # SIGTERM. Its upload endpoints are never asked.
  cat >"$tree$dir/config.xml" <<'CONFIG'
<?xml version="1.0" encoding="UTF-8"?>
<Config>
  <BrokerConfig>
    <Users><User><UserName>sensor</UserName><Password>s3cret</Password><Permission>Yes</Permission></User></Users>
    <MaxPacketSize>65536</MaxPacketSize>
    <Ports><Plain></Plain><Tls></Tls><Metrics>0</Metrics></Ports>
    <Tls><Enable>false</Enable><CertPem></CertPem><KeyPem></KeyPem></Tls>
    <LogRotation><MaxBytes>1</MaxBytes><Keep>2</Keep></LogRotation>
  </BrokerConfig>
  <ClientConfig><MaxClient>10</MaxClient></ClientConfig>
  <ConnectConfig>
    <TenantId>tenant</TenantId><NamespaceId>space</NamespaceId><StreamId>stream</StreamId>
    <ClientId>client</ClientId><ClientSecret>secret</ClientSecret>
    <TokenUrl>http://127.0.0.1:9/token</TokenUrl><Scope></Scope><BaseUrl>http://127.0.0.1:9</BaseUrl>
    <Queue><File>hollenby-queue.db</File></Queue>
  </ConnectConfig>
</Config>
CONFIG
  echo old >"$tree$dir/Hollenby Logs.2.log"
  chown "$uid:$gid" "$tree$dir/Hollenby Logs.2.log"
  exec {broker_out}< <(sandbox "$tree$dir/hollenby" 2>&1)
  broker_pid=$!
  IFS= read -r -t 30 -u "$broker_out" line || fail "the broker in the sandbox ended before it reported ready"
  [ "$line" = "notify: READY=1" ] || fail "the broker in the sandbox said: $line $(timeout 5 cat <&"$broker_out")"
  logs=("$tree$dir/Hollenby Logs.log" "$tree$dir/Hollenby Logs.1.log" "$tree$dir/Hollenby Logs.2.log")
  for file in "${logs[@]}" "$tree$dir/hollenby-queue.db"; do
    [ -f "$file" ] || fail "no $(basename "$file") in the sandbox: $(ls "$tree$dir")"
    [ "$(stat -c %u "$file")" = "$uid" ] || fail "$(basename "$file") is not the account's"
  done
  # UMask=0027 takes the log's read bit for others.
  [ "$(stat -c %a "${logs[0]}")" = 640 ] || fail "the log's mode is $(stat -c %a "${logs[0]}")"
  [ "$(stat -c %a "$tree$dir/hollenby-queue.db")" = 600 ] || fail "the queue file's mode is $(stat -c %a "$tree$dir/hollenby-queue.db")"
  ! grep -q -x old "${logs[@]}" || fail "rotation left the earlier part in place"
  address=$(sed -n 's|.*Metrics on http://\([^/]*\)/metrics.*|\1|p' "${logs[@]}")
  [ -n "$address" ] || fail "no metrics line: $(cat "${logs[@]}")"
  /usr/bin/python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
    "http://$address/metrics" >"$work/metrics.txt" || fail "/metrics did not answer"
  grep -q '^hollenby_build_info' "$work/metrics.txt" || fail "/metrics: $(head -5 "$work/metrics.txt")"
  kill -TERM "$broker_pid"
  IFS= read -r -t 15 -u "$broker_out" line || fail "the broker said nothing after SIGTERM"
  [ "$line" = "notify: STOPPING=1" ] || fail "after SIGTERM the broker said: $line"
  status=0
  wait "$broker_pid" || status=$?
  broker_pid=
  [ "$status" = 0 ] || fail "the broker in the sandbox ended with $status: $(timeout 5 cat <&"$broker_out")"

  # Made once: a second install finds the account.
  sh "$clone/packaging/service-account.sh" "$dir" "$tree" >"$work/account.txt" 2>&1 ||
    fail "a second service-account.sh failed: $(cat "$work/account.txt")"
  [ "$(grep -c '^hollenby:' "$tree/etc/passwd")" = 1 ] || fail "a second account was made"
  # A link that the account put in place of config.xml (it owned the folder
  # before) is refused, and the file it names is left as it was.
  echo secret >"$tree/victim"
  chmod 600 "$tree/victim"
  rm "$tree$dir/config.xml"
  ln -s "$tree/victim" "$tree$dir/config.xml"
  chown -h "$uid:$gid" "$tree$dir/config.xml"
  if sh "$clone/packaging/service-account.sh" "$dir" "$tree" >"$work/account.txt" 2>&1; then
    fail "service-account.sh went on over a link in place of config.xml"
  fi
  [ "$(stat -c '%U %G %a' "$tree/victim")" = "root root 600" ] ||
    fail "service-account.sh changed the linked file: $(stat -c '%U %G %a' "$tree/victim")"
fi
echo "installed as docs/service.md says: ${commands[*]}"
