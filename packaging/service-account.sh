#!/bin/sh
# Gives the systemd service an account of its own, which owns the install
# folder (config.xml and the log live there) and nothing else. config.xml,
# which holds the client secret and the passwords, stays root's, readable by
# the account's group only.
#
#   service-account.sh DIR [ROOT]
#
# ROOT: a tree whose /etc files are changed instead of the system's (tests).
set -eu
dir=$1
root=${2:-}
user=hollenby

if ! grep -q "^$user:" "$root/etc/passwd"; then
  set -- --system --user-group --home-dir "$dir" --no-create-home \
    --shell /usr/sbin/nologin --comment "Hollenby MQTT gateway" "$user"
  if [ -n "$root" ]; then set -- --prefix "$root" "$@"; fi
  useradd "$@"
fi
uid=$(awk -F: -v u="$user" '$1 == u { print $3 }' "$root/etc/passwd")
gid=$(awk -F: -v u="$user" '$1 == u { print $4 }' "$root/etc/passwd")

chown "$uid:$gid" "$root$dir"
chmod 0750 "$root$dir"
chown "0:$gid" "$root$dir/config.xml"
chmod 0640 "$root$dir/config.xml"
# A log written while the service still ran as root.
if [ -e "$root$dir/Hollenby Logs.log" ]; then
  chown "$uid:$gid" "$root$dir/Hollenby Logs.log"
fi
echo "-- Service account: $user owns $dir; config.xml is readable by group $user only"
