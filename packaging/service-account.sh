#!/bin/sh
# Gives the systemd service an account of its own. The install folder stays
# root's, sticky and writable by the account's group (mode 1770): the account
# creates its log, rotated logs and queue file there and renames or removes
# only what it owns, never the executable or config.xml. config.xml, which
# holds the client secret and the passwords, is root's, readable by the
# account's group only.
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

# The folder first: from then on the account can no longer rename what
# root owns there. Before this layout it owned the folder and could have put
# a link in place of a file that root changes next, so nothing follows links.
chown 0:"$gid" "$root$dir"
chmod 1770 "$root$dir"
chown -h 0:0 "$root$dir/hollenby"
chown -h 0:"$gid" "$root$dir/config.xml"
for file in hollenby config.xml; do
  if [ -L "$root$dir/$file" ] || [ ! -f "$root$dir/$file" ]; then
    echo "service-account: $dir/$file is not a regular file; replace it and run again" >&2
    exit 1
  fi
done
chmod 0755 "$root$dir/hollenby"
chmod 0640 "$root$dir/config.xml"
# Logs written while the service still ran as root: rotation renames them.
for log in "$root$dir/Hollenby Logs.log" "$root$dir/Hollenby Logs."*.log; do
  if [ -f "$log" ] && [ ! -L "$log" ]; then
    chown -h "$uid:$gid" "$log"
  fi
done
echo "-- Service account: $user writes its own files in $dir (root's, mode 1770); config.xml is readable by group $user only"
