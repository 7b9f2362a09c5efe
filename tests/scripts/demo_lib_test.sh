#!/usr/bin/env bash
# What run.sh may change in the demo's configuration (scripts/lib/demo.sh),
# on files in a temporary directory: values still pointing at the stand-in
# cloud follow its new address, values the user changed stay byte for byte;
# a busy demo port moves to a free one only while it is the demo's choice.
#
#   demo_lib_test.sh SOURCE_DIR
# shellcheck source=tests/scripts/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=scripts/lib/demo.sh
source "$1/scripts/lib/demo.sh"
tmp=$(mktemp -d)
trap 'cleanup_processes; rm -rf "$tmp"' EXIT
ca="$tmp/demo/cloud-ca.pem"
old=https://127.0.0.1:40001
new=https://127.0.0.1:40002
failures=0
check() { # check WHAT ACTUAL EXPECTED
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got '$2', want '$3'" >&2
    failures=$((failures + 1))
  fi
}

# name ; sed edit of the demo file (none: empty) ; elements still at the
# stand-in ; TokenUrl, BaseUrl, CaFile after re-pointing at $new
cases=(
  "unedited;;TokenUrl BaseUrl CaFile;$new/token $new $ca"
  "token URL of a tenant;s|<TokenUrl>[^<]*<|<TokenUrl>https://euno.datahub.connect.aveva.com/identity/connect/token<|;BaseUrl CaFile;https://euno.datahub.connect.aveva.com/identity/connect/token $new $ca"
  "region's base URL;s|<BaseUrl>[^<]*<|<BaseUrl>https://euno.datahub.connect.aveva.com<|;TokenUrl CaFile;$new/token https://euno.datahub.connect.aveva.com $ca"
  "CaFile emptied for the system's roots;s|<CaFile>[^<]*<|<CaFile><|;TokenUrl BaseUrl;$new/token $new "
  "BaseUrl emptied for US West;s|<BaseUrl>[^<]*<|<BaseUrl><|;TokenUrl CaFile;$new/token  $ca"
  "stand-in path with a suffix;s|/token<|/token/x<|;BaseUrl CaFile;$old/token/x $new $ca"
  "another host on loopback;s|<BaseUrl>https://127.0.0.1|<BaseUrl>https://127.0.0.2|;TokenUrl CaFile;$new/token https://127.0.0.2:40001 $ca"
)
for row in "${cases[@]}"; do
  IFS=';' read -r name edit stand_in after <<<"$row"
  file="$tmp/config.xml"
  demo_write "$file" 1883 "$old" "$ca"
  [ -z "$edit" ] || sed -i "$edit" "$file"
  before=$(grep -v -e '<TokenUrl>' -e '<BaseUrl>' -e '<CaFile>' "$file")
  check "$name: at the stand-in" "$(demo_cloud_elements "$file" "$ca" stand-in | xargs)" "$stand_in"
  demo_point_at_cloud "$file" "$new" "$ca"
  check "$name: after re-pointing" \
    "$(xml_value "$file" TokenUrl) $(xml_value "$file" BaseUrl) $(xml_value "$file" CaFile)" "$after"
  check "$name: the rest of the file" "$(grep -v -e '<TokenUrl>' -e '<BaseUrl>' -e '<CaFile>' "$file")" "$before"
done

# Values with characters that mean something to XML or to sed.
file="$tmp/odd.xml"
demo_write "$file" 1883 "$old" "$tmp/a&b|c\\d<e>/ca.pem"
check "CaFile with & | \\ < >" "$(xml_value "$file" CaFile)" "$tmp/a&amp;b|c\\d&lt;e&gt;/ca.pem"

# The demo's port: moved while it is the demo's choice, kept when the user chose it.
hold_port 0
busy=$held_port
file="$tmp/port.xml"
record="$tmp/plain-port"
demo_write "$file" "$busy" "$old" "$ca"
echo "$busy" >"$record"
demo_choose_port "$file" "$record" >/dev/null
moved=$(xml_value "$file" Plain)
check "a busy port of the demo's choice moves" "$([ "$moved" != "$busy" ] && ! port_in_use "$moved" && echo moved)" moved
check "the record follows" "$(cat "$record")" "$moved"
demo_write "$file" "$busy" "$old" "$ca"
echo 1883 >"$record"
demo_choose_port "$file" "$record" >/dev/null
check "a busy port of the user's choice stays" "$(xml_value "$file" Plain)" "$busy"
check "free_port_from skips a busy port" "$(free_port_from "$busy")" "$(free_port_from $((busy + 1)))"
release_port
check "free_port_from takes a free port" "$(free_port_from "$busy")" "$busy"

((failures == 0)) || exit 1
echo "demo library: ${#cases[@]} edit cases and the port rules hold"
