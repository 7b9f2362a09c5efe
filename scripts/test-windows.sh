#!/usr/bin/env bash
# The Windows leg: cross-builds hollenby.exe and its unit tests with
# MinGW-w64 (dependencies from scripts/windows-deps.sh, cached outside the
# checkout), makes the release packages (scripts/package-windows.sh), then
# runs under Wine the package and installer tests, the unit tests through
# CTest, the console and service tests of tests/windows/wine_test.sh and the
# planted OpenSSL configuration test.
#
#   HOLLENBY_LINUX_BUILD   Linux build tree for the stand-in cloud
#                          (default build/release, the release preset's)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
leg_started=$SECONDS
phase_started=$SECONDS
phase() {
  echo "test-windows: $1 ($((SECONDS - phase_started)) s)"
  phase_started=$SECONDS
}

bash scripts/setup-windows.sh
deps=$(bash scripts/windows-deps.sh)
phase "dependencies ready: $deps"

jobs=$(nproc)
# Compiler cache outside the checkout, with paths taken relative to it, so
# that a fresh clone elsewhere (as CI makes) still hits it.
export CCACHE_DIR=${HOLLENBY_WIN_CCACHE:-/var/cache/hollenby-win-ccache}
export CCACHE_BASEDIR=$here
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
  -DHOLLENBY_WIN_DEPS="$deps" -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-win "${cross[@]}" >/dev/null
cmake --build build-win -j "$jobs"
# Under Wine every token carries the interactive group: the service test needs
# a build whose interactive-session test answers "service".
cmake -S . -B build-win-svc "${cross[@]}" -DHOLLENBY_TESTS=OFF -DHOLLENBY_TEST_FORCE_SERVICE=ON >/dev/null
cmake --build build-win-svc -j "$jobs" --target hollenby hollenby-passwd
linux_build=${HOLLENBY_LINUX_BUILD:-build/release}
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$linux_build" -j "$jobs" --target fake_cloud
phase "built"

made=$(bash scripts/package-windows.sh build-win build-win/packages)
mapfile -t packages <<<"$made"
# The upgrade test's newer package: the next patch version, holding the
# service test build so that the service it starts again runs under Wine.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
made=$(bash scripts/package-windows.sh build-win-svc build-win/packages-next \
  "$(awk -F. '{print $1 "." $2 "." $3 + 1}' <<<"$version")")
mapfile -t newer <<<"$made"
phase "packaged: ${packages[*]}"

# A fresh Wine prefix with a persistent server of its own: each Wine start
# then takes milliseconds instead of seconds, and services live until stopped.
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/hollenby-wine.XXXXXX)
export WINEDEBUG=-all
unset DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true # this prefix's server only
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# The prefix is made first and its start-up processes left to finish: a
# service created while they still run can vanish from the service manager.
timeout 120 wineboot --init >/dev/null 2>&1 </dev/null
timeout 60 wineserver -w
wineserver -p >/dev/null 2>&1 </dev/null
# The first Wine program brings up the prefix's system processes; they keep
# its standard handles, so it gets none that a test harness waits on.
timeout 60 wine cmd /c exit 0 >/dev/null 2>&1 </dev/null
phase "Wine prefix $WINEPREFIX ready"

# First, while the prefix has never seen Hollenby.
bash tests/windows/msi_test.sh "${packages[0]}" "${newer[0]}" "${packages[1]}" build-win-svc/hollenby.exe \
  "$linux_build/tools/fake_cloud" build-win/tests/windows/command_recorder.exe
phase "package and installer tests passed under Wine"

# A test program that Wine fails to start under a full load (no output at
# all, not even GoogleTest's first line) gets one more try.
ctest --test-dir build-win -j "$jobs" --output-on-failure --no-tests=error --timeout 300 \
  --repeat until-pass:2
phase "unit tests passed under Wine"

bash tests/windows/wine_test.sh build-win/hollenby.exe build-win-svc/hollenby.exe "$linux_build/tools/fake_cloud" \
  build-win/tests/windows/service_control.exe
phase "console and service tests passed under Wine"

bash tests/windows/openssl_config_test.sh build-win/hollenby.exe build-win/tests/windows/openssl_probe.exe \
  build-win/tests/windows/marker.dll "$linux_build/tools/fake_cloud"
phase "planted OpenSSL configuration test passed under Wine"
echo "test-windows: the Windows leg took $((SECONDS - leg_started)) s"
