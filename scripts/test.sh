#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the fuzz targets for a
# bounded time, the Windows build under Wine, then the whole suite through
# CTest on the Release build and again under AddressSanitizer and UBSan.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
jobs=$(nproc)

bash scripts/fuzz.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

# The Windows build, cross-compiled and run under Wine.
bash scripts/test-windows.sh

# A test that fails once gets one more try, as under Wine: with every test
# in parallel, a port a test has found free can still be taken by another's
# connection before its broker binds it (seen once in many runs). A test
# that fails twice fails the run, and ctest's output names every retry.
ctest --preset release -j "$jobs" --repeat until-pass:2

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" --repeat until-pass:2
