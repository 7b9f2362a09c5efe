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
# The documentation README.md links to, in docs beside it.
mkdir "$dir/docs"
for doc in "$here"/docs/*.md; do crlf "$doc" "$dir/docs/${doc##*/}"; done
crlf "$here/packaging/windows/INSTALL.txt" "$dir/INSTALL.txt"

rm -f "$out/$name.msi" "$out/$name.zip"
(cd "$dir" && wixl -a x64 -D Version="$version" -o "$out/$name.msi" "$here/packaging/windows/hollenby.wxs")
# hollenby.wxs lists the docs one by one: a doc added to docs/ (or one
# removed) without its component there, or a component the feature does not
# install, fails the packaging instead of leaving the MSI short of it.
msi_rows() { msiinfo export "$out/$name.msi" "$1" | tr -d '\r' | tail -n +4; }
in_msi=$(awk -F'\t' 'FNR == 1 { n++ } n == 1 { installed[$2] = 1 } n == 2 && $3 == "DOCSDIR" { docs[$1] = 1 }
  n == 3 && ($2 in installed) && ($2 in docs) { print $3 }' \
  <(msi_rows FeatureComponents) <(msi_rows Component) <(msi_rows File) | LC_ALL=C sort)
in_docs=$(cd "$dir/docs" && printf '%s\n' *.md | LC_ALL=C sort)
if [ "$in_msi" != "$in_docs" ]; then
  echo "package-windows: the docs the MSI installs differ from docs/*.md (< MSI, > docs/):" >&2
  diff <(echo "$in_msi") <(echo "$in_docs") | grep '^[<>]' >&2 || true
  echo "package-windows: list each doc in packaging/windows/hollenby.wxs (a Component in DOCSDIR and its ComponentRef)" >&2
  rm -f "$out/$name.msi"
  exit 1
fi
# wixl reads neither Permanent nor NeverOverwrite: set them on the
# config.xml component (0x100 64-bit, 0x10 permanent, 0x80 never overwrite).
msibuild "$out/$name.msi" -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'ConfigXml'"
# Nor a component's condition.
msibuild "$out/$name.msi" -q "UPDATE \`Component\` SET \`Condition\` = 'WIX_UPGRADE_DETECTED' WHERE \`Component\` = 'StartAfterUpgrade'"
# Nor a program run in a folder (type 34): the icacls actions come out as type
# 50, the program named by the property INSTALLDIR. 3106 and 3122 are 34 and 50
# plus deferred (1024) and run as the installer's own account (2048).
msibuild "$out/$name.msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 3106 WHERE \`Type\` = 3122 AND \`Source\` = 'INSTALLDIR'"
# Nor ServiceConfig: recovery after a failure, through the tables Windows
# Installer 5 reads in MsiConfigureServices (between InstallServices and
# StartServices). Restart after a minute, three times, the count reset after
# a day (86400 s); the flag (config type 4, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)
# makes a start that ends with its own exit code count as a failure too.
# Event 1: on install, which an upgrade (a new product) is too.
msibuild "$out/$name.msi" -q "CREATE TABLE \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Event\` SHORT NOT NULL, \`ResetPeriod\` LONG, \`RebootMessage\` CHAR(255) LOCALIZABLE, \`Command\` CHAR(255) LOCALIZABLE, \`Actions\` CHAR(255), \`DelayActions\` CHAR(255), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfigFailureActions\`)"
msibuild "$out/$name.msi" -q "INSERT INTO \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\`, \`Name\`, \`Event\`, \`ResetPeriod\`, \`Actions\`, \`DelayActions\`, \`Component_\`) VALUES ('HollenbyRecovery', 'Hollenby', 1, 86400, '1[~]1[~]1', '60000[~]60000[~]60000', 'Service')"
msibuild "$out/$name.msi" -q "CREATE TABLE \`MsiServiceConfig\` (\`MsiServiceConfig\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Event\` SHORT NOT NULL, \`ConfigType\` LONG NOT NULL, \`Argument\` CHAR(0), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfig\`)"
msibuild "$out/$name.msi" -q "INSERT INTO \`MsiServiceConfig\` (\`MsiServiceConfig\`, \`Name\`, \`Event\`, \`ConfigType\`, \`Argument\`, \`Component_\`) VALUES ('HollenbyRecoveryFlag', 'Hollenby', 1, 4, '1', 'Service')"
msibuild "$out/$name.msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"
(cd "$stage" && zip -q -X -r "$out/$name.zip" "$name")

echo "$out/$name.msi"
echo "$out/$name.zip"
