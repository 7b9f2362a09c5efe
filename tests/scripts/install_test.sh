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

# The installed tool works on its own.
hash=$(printf '%s\n' 'my secret' | "$stage/usr/local/bin/hollenby-passwd")
# shellcheck disable=SC2016  # a literal $7$
[[ $hash == '$7$'* ]] || fail "hollenby-passwd printed '$hash'"

# A second install keeps the configuration in place.
echo '<Config><!-- mine --></Config>' >"$stage$dir/config.xml"
install_all
grep -q 'mine' "$stage$dir/config.xml" || fail "a second install replaced config.xml"
echo "installed as the README says: ${commands[*]}"
