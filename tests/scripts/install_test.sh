#!/usr/bin/env bash
# The README's install commands, run as written right after the first run
# (first_run_test.sh leaves the clone), into a staging DESTDIR: the files have
# to land where the README says, and the systemd unit has to name them.
#
#   install_test.sh WORK_DIR
# shellcheck source=tests/scripts/lib.sh
source "$(dirname "$0")/lib.sh"
work=$1
clone="$work/clone"
stage="$work/stage"
[ -d "$clone/build" ] || fail "no first run in $clone"
rm -rf "$stage"

# The cmake lines of the README's code block for the Linux service; the other
# lines (editor, systemctl, journalctl) need a real system.
mapfile -t commands < <(awk '
  /^### Linux \(systemd\)/ { section = 1; next }
  /^#/ { section = 0 }
  section && /^```/ { block = !block; next }
  section && block && /^cmake / { print }
' "$clone/README.md")
((${#commands[@]})) || fail "no cmake command in the README's Linux service section"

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

# The service account, made as a real install as root makes it, in a tree of
# its own (useradd --prefix) that every user can walk through.
if [ "$(id -u)" = 0 ]; then
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  chmod 755 "$tree"
  mkdir -p "$tree/etc" "$tree$dir"
  cp -p /etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/login.defs "$tree/etc/"
  cp -p "$stage$dir/config.xml" "$stage$dir/hollenby" "$tree$dir/"
  chmod 644 "$tree$dir/config.xml"
  sh "$clone/packaging/service-account.sh" "$dir" "$tree" >"$work/account.txt" 2>&1 ||
    fail "service-account.sh failed: $(cat "$work/account.txt")"
  account=$(grep '^hollenby:' "$tree/etc/passwd") || fail "no hollenby account was made"
  IFS=: read -r _ _ uid gid _ home shell <<<"$account"
  [ "$home" = "$dir" ] && [ "$shell" = /usr/sbin/nologin ] || fail "the account is $account"
  as_service() { setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"; }
  as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  as_service cat "$tree$dir/config.xml" >/dev/null || fail "the service cannot read config.xml"
  as_service touch "$tree$dir/Hollenby Logs.log" || fail "the service cannot write its log"
  ! as_other cat "$tree$dir/config.xml" >/dev/null 2>&1 || fail "another user reads config.xml"
  ! as_service touch "$tree$dir/hollenby" 2>/dev/null || fail "the service can change its executable"
  # Made once: a second install finds the account.
  sh "$clone/packaging/service-account.sh" "$dir" "$tree" >"$work/account.txt" 2>&1 ||
    fail "a second service-account.sh failed: $(cat "$work/account.txt")"
  [ "$(grep -c '^hollenby:' "$tree/etc/passwd")" = 1 ] || fail "a second account was made"
fi
echo "installed as the README says: ${commands[*]}"
