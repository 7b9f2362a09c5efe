#!/usr/bin/env bash
# Builds the Debian 12 package OUT_DIR/hollenby_VERSION_amd64.deb from a
# Release build and prints its path:
#   /usr/lib/hollenby/hollenby            the gateway
#   /usr/lib/hollenby/config.xml          conffile, root:hollenby 0640 once installed
#   /usr/lib/hollenby/config.xml.example  the annotated example
#   /usr/bin/hollenby-passwd
#   /lib/systemd/system/hollenby.service
#   /usr/share/doc/hollenby/grafana/hollenby.json  the Grafana dashboard
# The maintainer scripts make the service account (packaging/service-account.sh)
# and enable the unit; Depends comes from dpkg-shlibdeps.
#
# Usage: package-linux.sh BUILD_DIR OUT_DIR [VERSION]
# VERSION defaults to the project's version in CMakeLists.txt, read from
# BUILD_DIR's cache; the tests give another one to make an upgrade package.
# DEBFULLNAME and DEBEMAIL name the maintainer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
out=$2
version=${3:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-linux: no version of the form X.Y.Z (got \"$version\")" >&2
  exit 1
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$build_type" != Release ]; then
  echo "package-linux: $build is a \"$build_type\" build, not Release" >&2
  exit 1
fi
for exe in hollenby hollenby-passwd; do
  [ -x "$build/$exe" ] || {
    echo "package-linux: no $build/$exe: build it first" >&2
    exit 1
  }
done
maintainer="${DEBFULLNAME:-Hollenby maintainers} <${DEBEMAIL:-maintainers@hollenby.example.org}>"

mkdir -p "$out"
out=$(realpath "$out")
stage=$(mktemp -d /tmp/hollenby-deb.XXXXXX)
trap 'rm -rf "$stage"' EXIT
root="$stage/root"
dir=/usr/lib/hollenby
doc=/usr/share/doc/hollenby
install -d -m 0755 "$root$dir" "$root/usr/bin" "$root/lib/systemd/system" "$root$doc" \
  "$root/usr/share/man/man1" "$root/usr/share/lintian/overrides" "$root/DEBIAN"

# The executables' own time keeps two packages of one build identical.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$build/hollenby")}
strip --remove-section=.comment --remove-section=.note --strip-unneeded -o "$root$dir/hollenby" "$build/hollenby"
strip --remove-section=.comment --remove-section=.note --strip-unneeded -o "$root/usr/bin/hollenby-passwd" "$build/hollenby-passwd"
chmod 0755 "$root$dir/hollenby" "$root/usr/bin/hollenby-passwd"
install -m 0640 "$here/packaging/config.xml" "$root$dir/config.xml"
install -m 0644 "$here/packaging/config.xml" "$root$dir/config.xml.example"

# The unit as CMake configures it, for this package's folder.
sed -e "s|@HOLLENBY_EXECUTABLE@|$dir/hollenby|g" -e "s|@HOLLENBY_DIR@|$dir|g" \
  "$here/packaging/hollenby.service.in" >"$root/lib/systemd/system/hollenby.service"
if grep -q '@[A-Z_]*@' "$root/lib/systemd/system/hollenby.service"; then
  echo "package-linux: the unit names a variable this script does not set:" \
    "$(grep -o '@[A-Z_]*@' "$root/lib/systemd/system/hollenby.service" | sort -u | tr '\n' ' ')" >&2
  exit 1
fi
chmod 0644 "$root/lib/systemd/system/hollenby.service"

install -m 0644 "$here/packaging/debian/copyright" "$root$doc/copyright"
install -m 0644 "$here/packaging/debian/lintian-overrides" "$root/usr/share/lintian/overrides/hollenby"
gzip -9 -n -c "$here/packaging/debian/hollenby-passwd.1" >"$root/usr/share/man/man1/hollenby-passwd.1.gz"
chmod 0644 "$root/usr/share/man/man1/hollenby-passwd.1.gz"
install -D -m 0644 "$here/packaging/grafana/hollenby.json" "$root$doc/grafana/hollenby.json"
install -m 0644 "$here/README.md" "$root$doc/README.md"
gzip -9 -n "$root$doc/README.md"
install -d -m 0755 "$root$doc/docs"
install -m 0644 "$here"/docs/*.md "$root$doc/docs/"
gzip -9 -n "$root$doc"/docs/*.md
date=$(date -u -R -d "@$SOURCE_DATE_EPOCH")
printf 'hollenby (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$date" | gzip -9 -n >"$root$doc/changelog.gz"
chmod 0644 "$root$doc/changelog.gz"

# Maintainer scripts. The placeholders are the example's credentials, taken
# from the example itself.
placeholders=()
for element in ClientId ClientSecret Password; do
  line=$(grep -o -m 1 "<$element>[^<]*</$element>" "$here/packaging/config.xml")
  placeholders+=("'$line'")
done
account=$(sed '1{/^#!/d}' "$here/packaging/service-account.sh")
# Through the environment: awk -v would read backslashes as escapes.
PLACEHOLDERS="${placeholders[*]}" ACCOUNT="$account" awk '
  /^@SERVICE_ACCOUNT@$/ { print ENVIRON["ACCOUNT"]; next }
  /@PLACEHOLDERS@/ { i = index($0, "@PLACEHOLDERS@"); $0 = substr($0, 1, i - 1) ENVIRON["PLACEHOLDERS"] substr($0, i + 14) }
  { print }
' "$here/packaging/debian/postinst.in" >"$root/DEBIAN/postinst"
install -m 0755 "$here/packaging/debian/prerm" "$here/packaging/debian/postrm" "$root/DEBIAN/"
chmod 0755 "$root/DEBIAN/postinst"
echo "$dir/config.xml" >"$root/DEBIAN/conffiles"
chmod 0644 "$root/DEBIAN/conffiles"

# Depends from the libraries the executables link, as dpkg-shlibdeps reads
# them from the installed packages (it wants a debian/control to sit in).
mkdir -p "$stage/src/debian"
printf 'Source: hollenby\n\nPackage: hollenby\nArchitecture: amd64\n' >"$stage/src/debian/control"
depends=$(cd "$stage/src" && dpkg-shlibdeps -O "$root$dir/hollenby" "$root/usr/bin/hollenby-passwd" 2>"$stage/shlibdeps.txt" |
  sed -n 's/^shlibs:Depends=//p') || {
  echo "package-linux: dpkg-shlibdeps failed: $(cat "$stage/shlibdeps.txt")" >&2
  exit 1
}
[ -n "$depends" ] || {
  echo "package-linux: dpkg-shlibdeps found no library: $(cat "$stage/shlibdeps.txt")" >&2
  exit 1
}
size=$(du -k -s --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@MAINTAINER@|$maintainer|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
  "$here/packaging/debian/control.in" >"$root/DEBIAN/control"
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb="$out/hollenby_${version}_amd64.deb"
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
