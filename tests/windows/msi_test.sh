#!/usr/bin/env bash
# The release packages: their contents, and the MSI under Wine's msiexec.
#
#   contents: msiinfo shows the files, the service registration (under its
#             virtual account NT SERVICE\Hollenby), its recovery (failure
#             actions and flag, and their place in the sequence), the permanent,
#             never-overwritten config.xml, and the icacls actions: run by
#             every install and upgrade before the service starts, they leave
#             the folder, config.xml and the files the service makes (log,
#             queue) to SYSTEM, Administrators and the service only, the
#             service reading but not changing what the MSI installs (the
#             docs folder and its files included); the docs the MSI installs
#             in docs beside README.md are those of the source's docs/*.md;
#             the zip holds the same files as the MSI and INSTALL.txt, the
#             text files with Windows line ends; both executables carry the
#             version resource.
#   msi:      silent install: files in Program Files\Hollenby, the service
#             registered (binary, automatic start, account, description) and
#             not started, the docs in Program Files\Hollenby\docs, the icacls calls made with the effect the table
#             has (Wine's own icacls changes nothing: command_recorder.exe
#             stands in for it and records them); the installed
#             hollenby-passwd.exe hashes the test user's password for the
#             edited config.xml; the installed hollenby.exe runs as a console
#             program and a publish reaches the cloud; with the service test
#             build in its place, sc start and sc stop. Upgrade to a newer
#             package while the service runs: the service is stopped, the
#             executable and the docs replaced, the edited config.xml and
#             the log kept,
#             the account kept, the icacls calls made again, and the service
#             started again (the newer package holds the service test build,
#             so that it can run as a service under Wine). Uninstall while it
#             runs: no icacls call, service, program files and the docs
#             folder gone,
#             config.xml and the log kept. A new install then leaves the kept
#             config.xml as it is, and sets the ACLs again.
#
# Usage: msi_test.sh MSI NEWER_MSI ZIP SERVICE_EXE FAKE_CLOUD RECORDER_EXE
# Needs WINEPREFIX set to a fresh prefix, with a persistent wineserver.
set -euo pipefail

msi=$(realpath "$1") newer_msi=$(realpath "$2") zip=$(realpath "$3") svc_exe=$4 fake_cloud=$5
recorder=$6
: "${WINEPREFIX:?WINEPREFIX must name a prepared Wine prefix}"
export WINEDEBUG=${WINEDEBUG:--all}
export LC_ALL=C.UTF-8
unset DISPLAY

work=$(mktemp -d /tmp/hollenby-msi-test.XXXXXX)
test_name=msi_test
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
installed="$WINEPREFIX/drive_c/Program Files/Hollenby"
service_key='HKLM\System\CurrentControlSet\Services\Hollenby'
icacls="$WINEPREFIX/drive_c/windows/system32/icacls.exe"
calls="$icacls.calls"
acls="$(dirname "${BASH_SOURCE[0]}")/msi_acls.py"
source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The documentation the packages ship, as the source holds it.
mapfile -t docs < <(cd "$source_root/docs" && printf '%s\n' *.md | LC_ALL=C sort)
failures=0

cleanup() {
  stop_peers
  if [ -f "$work/icacls.exe" ]; then
    wine reg delete 'HKCU\Software\Wine\DllOverrides' /v icacls.exe /f >/dev/null 2>&1 || true
    cp "$work/icacls.exe" "$icacls"
    rm -f "$calls"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

version_of() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p'; }

# msiinfo export TABLE, rows only, without the three header lines.
rows() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }

# What the icacls calls leave, by msi_acls.py: the folder, the installed
# folders and files, and files the service makes later. SYSTEM,
# Administrators and the service only; the service adds files and changes
# what it makes, and reads what the MSI installs; it lists docs and reads
# the docs there. Sorted: msi_acls.py prints them in the File table's order.
made_later=('Hollenby Logs.log' 'Hollenby Logs.1.log' hollenby-queue.db hollenby-queue.db-wal)
want_acls=$({
  printf '%s\t%s\n' \
    . 'S-1-5-18:F S-1-5-32-544:F SERVICE:(RD,REA,X,RA,RC,S,WD)' \
    docs 'S-1-5-18:F S-1-5-32-544:F SERVICE:RX' \
    config.xml.example 'S-1-5-18:F S-1-5-32-544:F SERVICE:R' \
    config.xml 'S-1-5-18:F S-1-5-32-544:F SERVICE:R' \
    hollenby.exe 'S-1-5-18:F S-1-5-32-544:F SERVICE:RX' \
    hollenby-passwd.exe 'S-1-5-18:F S-1-5-32-544:F SERVICE:RX' \
    README.md 'S-1-5-18:F S-1-5-32-544:F SERVICE:R' \
    'Hollenby Logs.log' 'S-1-5-18:F S-1-5-32-544:F SERVICE:M' \
    'Hollenby Logs.1.log' 'S-1-5-18:F S-1-5-32-544:F SERVICE:M' \
    hollenby-queue.db 'S-1-5-18:F S-1-5-32-544:F SERVICE:M' \
    hollenby-queue.db-wal 'S-1-5-18:F S-1-5-32-544:F SERVICE:M'
  printf 'docs\\%s\tS-1-5-18:F S-1-5-32-544:F SERVICE:R\n' "${docs[@]}"
} | LC_ALL=C sort)

# The icacls calls recorded since the last check, as msi_acls.py models
# them, against want_acls; the record is emptied.
check_recorded_acls() {
  local got
  [ -s "$calls" ] || fail "$1: no icacls call" || return 1
  got=$(/usr/bin/python3 "$acls" "$2" --calls "$calls" 'C:\Program Files\Hollenby\' "${made_later[@]}" 2>&1) ||
    fail "$1: $got" || return 1
  got=$(LC_ALL=C sort <<<"$got")
  [ "$got" = "$want_acls" ] || fail "$1: the icacls calls leave $got" || return 1
  rm -f "$calls"
}

test_contents() {
  local version files want_files
  version=$(version_of "$msi")
  [ "$msi" = "$(dirname "$msi")/hollenby-$version-win-x64.msi" ] || fail "MSI name does not carry $version" || return 1
  # By their paths in the install folder, those a feature installs.
  files=$(/usr/bin/python3 "$acls" "$msi" --files | LC_ALL=C sort)
  want_files=$({
    printf '%s\n' README.md config.xml config.xml.example hollenby-passwd.exe hollenby.exe
    printf 'docs\\%s\n' "${docs[@]}"
  } | LC_ALL=C sort)
  [ "$files" = "$want_files" ] || fail "MSI files: ${files//$'\n'/ }, not ${want_files//$'\n'/ }" || return 1
  say "MSI $version files: $(echo $files)"
  rows "$msi" Component | grep -P '^ConfigXml\t\{[-0-9A-F]+\}\tINSTALLDIR\t400\t' >/dev/null ||
    fail "config.xml is not permanent and never overwritten: $(rows "$msi" Component | grep ConfigXml)" || return 1
  rows "$msi" ServiceInstall |
    grep -P '^\w+\tHollenby\tHollenby\t16\t2\t1\t\t\tNT SERVICE\\Hollenby\t\t\tService\tMQTT ingestion gateway' >/dev/null ||
    fail "service row: $(rows "$msi" ServiceInstall)" || return 1
  local got
  got=$(/usr/bin/python3 "$acls" "$msi" "${made_later[@]}" 2>&1) || fail "ACLs: $got" || return 1
  got=$(LC_ALL=C sort <<<"$got")
  [ "$got" = "$want_acls" ] || fail "the icacls actions leave $got" || return 1
  # Each one deferred (as SYSTEM, after the files are in place), checked, run
  # after the service is registered and before it is started, on install and
  # upgrade but not on removal.
  local sequence first last
  sequence=$(rows "$msi" InstallExecuteSequence)
  first=$(awk -F'\t' '$1 == "InstallServices" { print $3 }' <<<"$sequence")
  last=$(awk -F'\t' '$1 == "StartServices" { print $3 }' <<<"$sequence")
  [ "$(grep -c '^Acl' <<<"$sequence")" = 7 ] || fail "icacls actions: $(grep '^Acl' <<<"$sequence")" || return 1
  awk -F'\t' -v first="$first" -v last="$last" \
    '/^Acl/ && !($2 == "NOT REMOVE~=\"ALL\"" && $3 > first && $3 < last) { bad = 1; print } END { exit bad }' \
    <<<"$sequence" >"$work/bad-sequence.txt" || fail "icacls actions out of place: $(cat "$work/bad-sequence.txt")" ||
    return 1
  # 162: stop on install and uninstall, delete on uninstall; never started.
  rows "$msi" ServiceControl | grep -P '^\w+\tHollenby\t162\t' >/dev/null ||
    fail "service control row: $(rows "$msi" ServiceControl)" || return 1
  rows "$msi" Upgrade | grep WIX_UPGRADE_DETECTED >/dev/null || fail "no upgrade row" || return 1
  # Recovery, on install: restart a minute after each of the first three
  # failures (restart is 1), the count reset after a day; the flag (config
  # type 4) makes a failed start with the service's own exit code count too.
  # Applied by MsiConfigureServices, after the service is registered and
  # before it is started.
  [ "$(rows "$msi" MsiServiceConfigFailureActions)" = \
    "$(printf 'HollenbyRecovery\tHollenby\t1\t86400\t\t\t1[~]1[~]1\t60000[~]60000[~]60000\tService')" ] ||
    fail "failure actions: $(rows "$msi" MsiServiceConfigFailureActions)" || return 1
  [ "$(rows "$msi" MsiServiceConfig)" = "$(printf 'HollenbyRecoveryFlag\tHollenby\t1\t4\t1\tService')" ] ||
    fail "failure actions flag: $(rows "$msi" MsiServiceConfig)" || return 1
  awk -F'\t' -v first="$first" -v last="$last" \
    '$1 == "MsiConfigureServices" && $3 > first && $3 < last { found = 1 } END { exit !found }' <<<"$sequence" ||
    fail "MsiConfigureServices is not between InstallServices and StartServices" || return 1

  mkdir -p "$work/msi" "$work/zip"
  (cd "$work/msi" && msiextract "$msi" >/dev/null) || fail "msiextract failed" || return 1
  unzip -q "$zip" -d "$work/zip" || fail "unzip failed" || return 1
  local from_zip="$work/zip/hollenby-$version-win-x64" from_msi
  from_msi=$(dirname "$(find "$work/msi" -name hollenby.exe)")
  local zip_files
  zip_files=$(cd "$from_zip" && find . -mindepth 1 | sed 's|^\./||; s|/|\\|g' | LC_ALL=C sort)
  [ "$zip_files" = "$(printf '%s\n' "$want_files" INSTALL.txt docs | grep -v example | LC_ALL=C sort)" ] ||
    fail "zip files: ${zip_files//$'\n'/ }" || return 1
  local f
  for f in hollenby.exe hollenby-passwd.exe config.xml README.md "${docs[@]/#/docs/}"; do
    cmp -s "$from_zip/$f" "$from_msi/$f" || fail "$f differs between zip and MSI" || return 1
  done
  # The text files: the source's, with Windows line ends.
  for f in config.xml:packaging/config.xml README.md:README.md INSTALL.txt:packaging/windows/INSTALL.txt \
    "${docs[@]/#/docs/}"; do
    local packed=${f%%:*} source=${f#*:}
    [ "$(grep -c -v $'\r$' "$from_zip/$packed")" = 0 ] || fail "$packed has lines without CR LF" || return 1
    cmp -s <(sed 's/\r$//' "$from_zip/$packed") "$source_root/$source" ||
      fail "$packed is not the source's $source" || return 1
  done
  grep -q -F 'sc.exe create Hollenby binPath=' "$from_zip/INSTALL.txt" || fail "INSTALL.txt lacks sc.exe create" || return 1
  # Its icacls lines leave the docs folder and its files as the MSI does;
  # the one on the files in docs runs while they still inherit, before the
  # one on the folder's files cuts what docs passes on.
  got=$(/usr/bin/python3 "$acls" "$msi" --install-txt "$from_zip/INSTALL.txt" 2>&1) || fail "INSTALL.txt: $got" ||
    return 1
  [ "$(grep '^docs' <<<"$got" | LC_ALL=C sort)" = "$(grep '^docs' <<<"$want_acls")" ] ||
    fail "INSTALL.txt's icacls lines leave $(grep '^docs' <<<"$got")" || return 1
  local docs_line files_line
  docs_line=$(grep -n -F 'icacls "C:\Program Files\Hollenby\docs\*"' "$from_zip/INSTALL.txt" | cut -d: -f1)
  files_line=$(grep -n -F 'icacls "C:\Program Files\Hollenby\*"' "$from_zip/INSTALL.txt" | cut -d: -f1)
  [[ -n $docs_line && -n $files_line && $docs_line -lt $files_line ]] ||
    fail "INSTALL.txt's icacls line on docs\\* is not before the one on the folder's files" || return 1
  grep -q -F 'which is in the docs' "$from_zip/INSTALL.txt" || fail "INSTALL.txt does not point to the docs folder" ||
    return 1
  for f in 'sc.exe failure Hollenby reset= 86400 actions= restart/60000/restart/60000/restart/60000' \
    'sc.exe failureflag Hollenby 1'; do
    grep -q -F "$f" "$from_zip/INSTALL.txt" || fail "INSTALL.txt lacks $f" || return 1
  done
  for f in hollenby.exe hollenby-passwd.exe; do
    strings -a -e l "$from_msi/$f" | grep -x -F "$version" >/dev/null || fail "$f has no version $version" || return 1
    strings -a -e l "$from_msi/$f" | grep -x -F ProductVersion >/dev/null || fail "$f has no version resource" || return 1
  done
}

msi_run() {
  local rc=0
  wine msiexec "$1" "$(winpath "$2")" /qn >"$work/msiexec.out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || fail "msiexec $1 $(basename "$2") ended with $rc" || return 1
}

# One product named Hollenby among the installed ones, at VERSION.
check_product() {
  local list
  list=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r')
  [ "$(grep -c -P '^\s+DisplayName\s+REG_SZ\s+Hollenby$' <<<"$list")" = 1 ] ||
    fail "not exactly one product Hollenby installed" || return 1
  grep -q -P "^\\s+DisplayVersion\\s+REG_SZ\\s+$1\$" <<<"$list" || fail "Hollenby $1 not installed" || return 1
}

# The service's registry value NAME (its data), as reg query prints it.
service_value() {
  wine reg query "$service_key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}

# Starts the service with the test build in place of the installed
# executable (Wine gives every process the interactive group) and publishes
# through it.
run_service() {
  local port=$1 log="$installed/Hollenby Logs.log"
  cp "$svc_exe" "$installed/hollenby.exe"
  wine sc start Hollenby >>"$work/sc.out" 2>&1 || true # may say 1 on RUNNING: the state decides
  wait_state RUNNING 30 || return 1
  wait_for "$log" 30 -F " MQTT Broker running WITHOUT TLS on  $port" || fail "the service's broker did not start" ||
    return 1
  publish_through "$port" "$log" plant/service/flow "{\"n\":$port}" || return 1
}

test_msi() {
  local version next port log hash pids sum
  version=$(version_of "$msi")
  next=$(version_of "$newer_msi")
  log="$installed/Hollenby Logs.log"

  # Wine's icacls changes nothing; the recorder takes its place.
  cp "$icacls" "$work/icacls.exe"
  cp "$recorder" "$icacls"
  wine reg add 'HKCU\Software\Wine\DllOverrides' /v icacls.exe /d native /f >/dev/null 2>&1 ||
    fail "cannot make Wine run the recorder" || return 1
  rm -f "$calls"

  msi_run /i "$msi" || return 1
  check_recorded_acls install "$msi" || return 1
  local f
  for f in hollenby.exe hollenby-passwd.exe config.xml config.xml.example README.md "${docs[@]/#/docs/}"; do
    [ -f "$installed/$f" ] || fail "$f not installed" || return 1
  done
  [ "$(ls "$installed/docs")" = "$(printf '%s\n' "${docs[@]}")" ] ||
    fail "installed docs: $(ls "$installed/docs" | tr '\n' ' ')" || return 1
  check_product "$version" || return 1
  [ "$(service_value ImagePath)" = 'C:\Program Files\Hollenby\hollenby.exe' ] ||
    fail "service binary: $(service_value ImagePath)" || return 1
  [ "$(service_value Start)" = 0x2 ] || fail "service start type: $(service_value Start)" || return 1
  [ "$(service_value ObjectName)" = 'NT SERVICE\Hollenby' ] || fail "service account: $(service_value ObjectName)" || return 1
  [[ "$(service_value Description)" == "MQTT ingestion gateway: "* ]] ||
    fail "service description: $(service_value Description)" || return 1
  [ "$(sc_state)" = STOPPED ] || fail "the installer started the service: $(sc_state)" || return 1
  # Windows writes the recovery settings as the service's FailureActions
  # (SERVICE_FAILURE_ACTIONS: the reset period first, then per action its
  # type and delay) and FailureActionsOnNonCrashFailures. Wine's msiexec
  # leaves MsiConfigureServices out ("unhandled msi action"), so there they
  # are checked only when present.
  local actions
  actions=$(service_value FailureActions)
  if [ -n "$actions" ]; then
    [[ ${actions^^} == 80510100* && $(grep -o -i '0100000060EA0000' <<<"$actions" | wc -l) = 3 ]] ||
      fail "failure actions in the registry: $actions" || return 1
    [ "$(service_value FailureActionsOnNonCrashFailures)" = 0x1 ] ||
      fail "failure flag in the registry: $(service_value FailureActionsOnNonCrashFailures)" || return 1
    say "the recovery settings are in the registry"
  else
    say "no FailureActions in the registry: this Wine does not apply MsiConfigureServices"
  fi

  # As the README says: hash the password, edit config.xml, run.
  hash=$(printf 's3cret\n' | wine "$installed/hollenby-passwd.exe" | tr -d '\r')
  [[ $hash == '$7$'* ]] || fail "hollenby-passwd printed \"$hash\"" || return 1
  password_in_config=$hash
  start_cloud || return 1
  port=$(free_port)
  write_config "$installed" "$port"
  (cd "$installed" && exec wine ./hollenby.exe) >"$work/console.out" 2>&1 &
  broker_pid=$!
  wait_for "$log" 30 -F " MQTT Broker running WITHOUT TLS on  $port" || fail "the broker did not start" || return 1
  publish_through "$port" "$log" plant/installed/temp '{"v":7}' || return 1
  kill -INT "$broker_pid"
  wait_exit "$broker_pid" 10
  broker_pid=""
  [ "$exit_status" = 0 ] || fail "after Ctrl+C the exit status is $exit_status, not 0" || return 1

  run_service "$port" || return 1
  wine sc stop Hollenby >>"$work/sc.out" 2>&1 || fail "sc stop failed" || return 1
  wait_state STOPPED 10 || return 1

  # Upgrade while the service runs.
  run_service "$port" || return 1
  pids=$(holders "$(realpath "$log")")
  sum=$(sha256sum <"$installed/config.xml")
  msi_run /i "$newer_msi" || return 1
  check_product "$next" || return 1
  wait_gone "$pids" 10 || fail "the service process $pids survived the upgrade" || return 1
  [ "$(service_value Start)" = 0x2 ] || fail "after the upgrade the start type is $(service_value Start)" || return 1
  [ "$(service_value ObjectName)" = 'NT SERVICE\Hollenby' ] ||
    fail "after the upgrade the service account is $(service_value ObjectName)" || return 1
  check_recorded_acls upgrade "$newer_msi" || return 1
  mkdir -p "$work/newer"
  (cd "$work/newer" && msiextract "$newer_msi" >/dev/null) || fail "msiextract failed" || return 1
  local newer_dir
  newer_dir=$(dirname "$(find "$work/newer" -name hollenby.exe)")
  cmp -s "$installed/hollenby.exe" "$newer_dir/hollenby.exe" || fail "the upgrade did not replace hollenby.exe" || return 1
  [ "$(ls "$installed/docs")" = "$(ls "$newer_dir/docs")" ] ||
    fail "after the upgrade the docs are $(ls "$installed/docs" | tr '\n' ' ')" || return 1
  for f in "${docs[@]}"; do
    cmp -s "$installed/docs/$f" "$newer_dir/docs/$f" || fail "after the upgrade docs/$f is not the newer one" || return 1
  done
  [ "$(sha256sum <"$installed/config.xml")" = "$sum" ] || fail "the upgrade changed config.xml" || return 1
  grep -q -F "Payload: {\"n\":$port}" "$log" || fail "the upgrade lost the log" || return 1
  # Started again, by the new executable.
  wait_state RUNNING 30 || return 1
  publish_through "$port" "$log" plant/service/upgraded '{"after":"upgrade"}' || return 1
  wine sc stop Hollenby >>"$work/sc.out" 2>&1 || fail "sc stop failed" || return 1
  wait_state STOPPED 10 || return 1

  # Uninstall while the service runs.
  port=$(free_port)
  write_config "$installed" "$port"
  sum=$(sha256sum <"$installed/config.xml")
  run_service "$port" || return 1
  pids=$(holders "$(realpath "$log")")
  msi_run /x "$newer_msi" || return 1
  [ ! -e "$calls" ] || fail "the uninstall called icacls: $(cat "$calls")" || return 1
  wait_gone "$pids" 10 || fail "the service process $pids survived the uninstall" || return 1
  if wine reg query "$service_key" >/dev/null 2>&1; then fail "the service is still registered" || return 1; fi
  for f in hollenby.exe hollenby-passwd.exe config.xml.example README.md docs; do
    [ ! -e "$installed/$f" ] || fail "$f left behind: $(ls -d "$installed/$f"/* "$installed/$f" 2>/dev/null)" || return 1
  done
  [ "$(sha256sum <"$installed/config.xml")" = "$sum" ] || fail "uninstall did not keep config.xml" || return 1
  grep -q -F "Payload: {\"n\":$port}" "$log" || fail "uninstall did not keep the log" || return 1
  if wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    grep -q -P 'DisplayName\s+REG_SZ\s+Hollenby\r?$'; then
    fail "the product is still registered" || return 1
  fi

  # Installed again, it finds the kept configuration and leaves it alone.
  msi_run /i "$msi" || return 1
  [ "$(sha256sum <"$installed/config.xml")" = "$sum" ] || fail "a new install overwrote config.xml" || return 1
  check_recorded_acls "install over the kept config.xml" "$msi" || return 1
  msi_run /x "$msi" || return 1
  [ ! -e "$installed/hollenby.exe" ] || fail "hollenby.exe left behind" || return 1
  [ ! -e "$installed/docs" ] || fail "the docs folder left behind" || return 1
}

run contents
run msi
[ "$failures" = 0 ]
