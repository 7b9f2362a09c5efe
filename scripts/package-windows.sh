#!/usr/bin/env bash
# Builds the Windows release packages from a cross build:
#   OUT_DIR/hollenby-VERSION-win-x64.msi  installer (wixl), registers the service
#   OUT_DIR/hollenby-VERSION-win-x64.zip  the same files and INSTALL.txt (sc.exe create)
# and prints their paths.
#
# Usage: package-windows.sh BUILD_DIR OUT_DIR [VERSION]
# VERSION defaults to the project's version in CMakeLists.txt, read from
# BUILD_DIR's cache; the tests give another one to make an upgrade package.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
out=$2
version=${3:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-windows: no version of the form X.Y.Z (got \"$version\")" >&2
  exit 1
fi

name=hollenby-$version-win-x64
mkdir -p "$out"
out=$(realpath "$out")
stage=$(mktemp -d /tmp/hollenby-package.XXXXXX)
trap 'rm -rf "$stage"' EXIT
dir="$stage/$name"
mkdir "$dir"

# strip stamps the PE header with the time it runs unless given one: the
# executable's own keeps two packages of one build identical.
for exe in hollenby hollenby-passwd; do
  SOURCE_DATE_EPOCH=$(stat -c %Y "$build/$exe.exe") x86_64-w64-mingw32-strip -o "$dir/$exe.exe" "$build/$exe.exe"
done
# Text files with Windows line ends: older Notepads show LF-only files as one line.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
crlf "$here/packaging/config.xml" "$dir/config.xml"
crlf "$here/README.md" "$dir/README.md"
crlf "$here/packaging/windows/INSTALL.txt" "$dir/INSTALL.txt"

rm -f "$out/$name.msi" "$out/$name.zip"
(cd "$dir" && wixl -a x64 -D Version="$version" -o "$out/$name.msi" "$here/packaging/windows/hollenby.wxs")
# wixl reads neither Permanent nor NeverOverwrite: set them on the
# config.xml component (0x100 64-bit, 0x10 permanent, 0x80 never overwrite).
msibuild "$out/$name.msi" -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'ConfigXml'"
# Nor a component's condition.
msibuild "$out/$name.msi" -q "UPDATE \`Component\` SET \`Condition\` = 'WIX_UPGRADE_DETECTED' WHERE \`Component\` = 'StartAfterUpgrade'"
# Nor a program run in a folder (type 34): the icacls actions come out as type
# 50, the program named by the property INSTALLDIR. 3106 and 3122 are 34 and 50
# plus deferred (1024) and run as the installer's own account (2048).
msibuild "$out/$name.msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 3106 WHERE \`Type\` = 3122 AND \`Source\` = 'INSTALLDIR'"
(cd "$stage" && zip -q -X -r "$out/$name.zip" "$name")

echo "$out/$name.msi"
echo "$out/$name.zip"
