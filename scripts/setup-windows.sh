#!/usr/bin/env bash
# Installs what the Windows cross build and its Wine tests need on Debian 12:
# the MinGW-w64 posix-thread compilers, Wine, and the tools that build the
# dependencies from Debian's source packages, and the packaging tools.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  cmake ninja-build make perl pkg-config dpkg-dev ca-certificates ccache python3 openssl
  # win32-thread GCC 12 has no std::thread or std::mutex: only the posix variant works
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  # SQLite's source tree makes its one-file form with generators built for
  # this machine and tclsh
  gcc tcl
  # header-only libraries and test sources, used as they are by the cross build
  nlohmann-json3-dev libfmt-dev googletest
  mosquitto-clients
  # the MSI (wixl; msiinfo reads its tables back in the tests) and the zip
  wixl msitools zip
)
# Without recommends: asio's pull in Boost, Wine's pull in fonts and desktop
# integration that a headless test run never uses.
norecommends=(libasio-dev wine wine64)

source "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"
install_missing setup-windows
