#!/usr/bin/env bash
# Builds the Windows (x86_64-w64-mingw32) dependencies from Debian's source
# packages: expat, OpenSSL, libcurl with the OpenSSL backend, SQLite and
# simdjson and libdeflate, all static, plus GoogleTest from Debian's googletest
# sources and links to the header-only libraries (asio, nlohmann/json, {fmt}).
#
# The result is cached outside the checkout, one directory per set of
# versions and build recipe; a warm run does nothing but print the path.
# Prints the prefix (for HOLLENBY_WIN_DEPS) on standard output; progress goes
# to standard error, the build output to a log file beside the cache.
#
#   HOLLENBY_WIN_DEPS_CACHE   cache root (default /var/cache/hollenby-win-deps)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${HOLLENBY_WIN_DEPS_CACHE:-/var/cache/hollenby-win-deps}

# Bump when the way the libraries are built changes.
recipe=4
# Preferred versions; another one that apt-cache showsrc lists is taken when a
# preferred one cannot be fetched (the cache keeps the preferred key then, and
# records what was built in VERSIONS).
declare -A want=(
  [expat]=2.5.0-1+deb12u2
  [openssl]=3.0.20-1~deb12u2
  [curl]=7.88.1-10+deb12u15
  [sqlite3]=3.40.1-2+deb12u2
  [simdjson]=3.0.1-1
  [libdeflate]=1.14-1
)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
key="r${recipe}-expat_${want[expat]}-openssl_${want[openssl]}-curl_${want[curl]}-sqlite3_${want[sqlite3]}-simdjson_${want[simdjson]}-libdeflate_${want[libdeflate]}-gtest_${gtest_version}"
prefix="$root/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

say() { echo "windows-deps: $*" >&2; }
mkdir -p "$root"
exec 9>"$root/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then # built by a concurrent run meanwhile
  echo "$prefix"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  say "the dependencies are not built yet and fetching their sources needs root"
  exit 1
fi

mingw=x86_64-w64-mingw32
toolchain="$here/cmake/mingw-w64-x86_64.cmake"
jobs=$(($(nproc) < 2 ? $(nproc) : 2))
work=$(mktemp -d "$root/work.XXXXXX")
chmod 755 "$work" # apt fetches as _apt
log="$root/$key.log"
src_list=/etc/apt/sources.list.d/hollenby-deb-src.sources
: >"$log"

cleanup() {
  local status=$?
  rm -rf "$work"
  if [ -f "$src_list" ]; then
    rm -f "$src_list"
    apt-get update -qq >/dev/null 2>&1 || true
  fi
  if [ $status -ne 0 ]; then
    say "failed; the last lines of $log:"
    tail -n 30 "$log" >&2
  fi
}
trap cleanup EXIT

# Runs a build step with its output in the log.
step() { "$@" >>"$log" 2>&1; }

# apt-get source needs deb-src entries: a temporary file made from the
# existing deb entries, removed again (with an update) on the way out.
enable_deb_src() {
  local from
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*\bdeb\b.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list"
  else
    from=/etc/apt/sources.list
    src_list=/etc/apt/sources.list.d/hollenby-deb-src.list
    grep -E '^deb ' "$from" | sed 's/^deb /deb-src /' >"$src_list"
  fi
  apt-get update -qq >>"$log" 2>&1
}

# Fetches and unpacks a source package into $work/<name>; echoes the version.
fetch() {
  local name=$1 version
  local candidates=()
  mapfile -t candidates < <(apt-cache showsrc "$name" | awk '/^Version:/ {print $2}' | sort -Vru)
  candidates=("${want[$name]}" "${candidates[@]}")
  for version in "${candidates[@]}"; do
    rm -rf "$work/get" && mkdir -p "$work/get" && chown _apt "$work/get" 2>/dev/null || true
    if (cd "$work/get" && apt-get source -qq --download-only "$name=$version") >>"$log" 2>&1; then
      (cd "$work/get" && dpkg-source -q -x ./*.dsc "$work/$name") >>"$log" 2>&1
      echo "$version"
      return 0
    fi
    say "$name $version could not be fetched; trying another version"
  done
  say "no version of $name could be fetched"
  return 1
}

build_expat() {
  local dir="$work/expat/expat"
  step cmake -S "$dir" -B "$work/expat-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DHOLLENBY_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF
  # Debian's backported fixes test "#if XML_DTD == 1"; CMake defines it empty.
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$work/expat-build/expat_config.h"
  step cmake --build "$work/expat-build" -j "$jobs"
  step cmake --install "$work/expat-build"
}

# OpenSSL reads its configuration file, engines and provider modules from
# directories fixed at build time. A Windows path that only administrators
# can write: the build prefix would read as C:\var\cache\..., a folder any
# local user may create, and a configuration planted there would load a DLL
# into the service. Beyond that nothing is read: no configuration file unless
# a program asks for one, no engines, and no DLL loading at all (Hollenby
# uses only the built-in providers).
openssl_windir="C:/Program Files/Common Files/Hollenby"

build_openssl() {
  local dir="$work/openssl"
  # CC gets the cross prefix: x86_64-w64-mingw32-gcc-posix.
  (cd "$dir" && step perl Configure mingw64 --cross-compile-prefix=$mingw- CC=gcc-posix \
    no-shared no-tests no-autoload-config no-engine no-module no-dso \
    --prefix="$prefix" --libdir=lib)
  # Set for make: Configure takes a drive-letter --openssldir for a relative
  # one and puts the prefix before it. They only name places; install_dev
  # installs nothing there.
  local dirs=(OPENSSLDIR="$openssl_windir/ssl" ENGINESDIR="$openssl_windir/engines-3"
    MODULESDIR="$openssl_windir/ossl-modules")
  (cd "$dir" && step make -j "$jobs" "${dirs[@]}" build_libs && step make "${dirs[@]}" install_dev)
}

build_curl() {
  local dir="$work/curl"
  # LIBS: configure links its checks against the static libcrypto. Without
  # --disable-openssl-auto-load-config libcurl asks OpenSSL to read its
  # configuration file itself.
  (cd "$dir" && step ./configure --host=$mingw CC=$mingw-gcc-posix --prefix="$prefix" \
    --disable-shared --enable-static --with-openssl="$prefix" --without-schannel \
    --without-zlib --without-brotli --without-zstd --without-libidn2 --without-nghttp2 \
    --without-libpsl --without-librtmp --without-libssh2 --without-libgsasl --disable-ldap \
    --disable-manual --disable-docs --without-ca-bundle --without-ca-path \
    --disable-openssl-auto-load-config \
    LIBS="-lcrypt32 -lws2_32 -lbcrypt")
  (cd "$dir" && step make -j "$jobs" -C lib && step make -C lib install && step make -C include install &&
    step make install-pkgconfigDATA)
}

# SQLite builds from its canonical tree through the amalgamation, one C file:
# a native configure makes the generators (lemon, tclsh scripts) and
# sqlite3.c, which the cross compiler then builds into a static library.
# Serialized threading as in Debian's own build; no extension DLLs are ever
# loaded; double-quoted strings are identifiers only, never literals.
sqlite_options=(-DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0)

build_sqlite() {
  local gen="$work/sqlite3-gen"
  mkdir -p "$gen"
  (cd "$gen" && step "$work/sqlite3/configure" --disable-tcl --disable-readline --disable-shared &&
    step make -j "$jobs" sqlite3.c)
  step $mingw-gcc-posix -O2 "${sqlite_options[@]}" -c "$gen/sqlite3.c" -o "$gen/sqlite3.o"
  step $mingw-ar rcs "$prefix/lib/libsqlite3.a" "$gen/sqlite3.o"
  install -m 644 "$gen/sqlite3.h" "$gen/sqlite3ext.h" "$prefix/include/"
}

# config_version FILE VERSION MAJOR: a CMake package version file that
# answers any request for that major version.
config_version() {
  cat >"$1" <<EOF
set(PACKAGE_VERSION "$2")
if(PACKAGE_FIND_VERSION_MAJOR STREQUAL "" OR PACKAGE_FIND_VERSION_MAJOR EQUAL $3)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
endif()
EOF
}

# simdjson from the one-file form its sources ship (singleheader/), with
# its SSE4.2 and portable kernels only: MinGW's GCC does not align the stack
# for 32-byte AVX values (GCC bug 54412), so an AVX value the compiler
# spills in the AVX2 or AVX-512 kernels may fault on some machine. Its users
# compile with the same choice (the CMake package below says so).
simdjson_options=(-DSIMDJSON_IMPLEMENTATION_HASWELL=0 -DSIMDJSON_IMPLEMENTATION_ICELAKE=0)

build_simdjson() {
  local dir="$work/simdjson/singleheader" out="$work/simdjson-build" cm="$prefix/lib/cmake/simdjson"
  mkdir -p "$out" "$cm"
  # Release form, with no build-machine path left in its strings.
  step $mingw-g++-posix -O2 -DNDEBUG -std=c++17 -ffile-prefix-map="$work/"= "${simdjson_options[@]}" \
    -c "$dir/simdjson.cpp" -o "$out/simdjson.o"
  step $mingw-ar rcs "$prefix/lib/libsimdjson.a" "$out/simdjson.o"
  install -m 644 "$dir/simdjson.h" "$prefix/include/"
  cat >"$cm/simdjsonConfig.cmake" <<EOF
if(NOT TARGET simdjson::simdjson)
  add_library(simdjson::simdjson STATIC IMPORTED)
  set_target_properties(simdjson::simdjson PROPERTIES
    IMPORTED_LOCATION "\${CMAKE_CURRENT_LIST_DIR}/../../libsimdjson.a"
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS "SIMDJSON_IMPLEMENTATION_HASWELL=0;SIMDJSON_IMPLEMENTATION_ICELAKE=0")
endif()
EOF
  local version=${got[simdjson]%%-*}
  config_version "$cm/simdjsonConfigVersion.cmake" "$version" "${version%%.*}"
}

# libdeflate's own Makefile knows MinGW; only the static library is made,
# and its pkg-config file is written here, as the Linux package has one.
build_libdeflate() {
  local dir="$work/libdeflate"
  (cd "$dir" && step make -j "$jobs" CC=$mingw-gcc-posix AR=$mingw-ar \
    STATIC_LIB=libdeflate.a libdeflate.a)
  install -m 644 "$dir/libdeflate.a" "$prefix/lib/"
  install -m 644 "$dir/libdeflate.h" "$prefix/include/"
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: ${got[libdeflate]}
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
EOF
}

build_gtest() {
  # Win32 threading inside GoogleTest, as its users see it: mixing in its
  # pthread build would give the two sides different internal types.
  step cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DHOLLENBY_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=ON
  step cmake --build "$work/gtest-build" -j "$jobs"
  step cmake --install "$work/gtest-build"
}

# Header-only libraries, used from Debian's packages as they are. Links to
# just these keep /usr/include off the cross include path.
header_only() {
  local inc="$prefix/include" cm="$prefix/lib/cmake"
  ln -sfn /usr/include/asio "$inc/asio"
  ln -sfn /usr/include/asio.hpp "$inc/asio.hpp"
  ln -sfn /usr/include/nlohmann "$inc/nlohmann"
  ln -sfn /usr/include/fmt "$inc/fmt"
  local json_version
  json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | sed 's/-.*//')
  mkdir -p "$cm/nlohmann_json" "$cm/fmt"
  cat >"$cm/nlohmann_json/nlohmann_jsonConfig.cmake" <<'EOF'
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
EOF
  config_version "$cm/nlohmann_json/nlohmann_jsonConfigVersion.cmake" "$json_version" 3
  # {fmt} header-only: Debian ships its compiled part for Linux only.
  cat >"$cm/fmt/fmtConfig.cmake" <<'EOF'
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
EOF
}

started=$SECONDS
say "building into $prefix (log: $log)"
rm -rf "$prefix" # a build that did not finish has no .complete mark
mkdir -p "$prefix/include" "$prefix/lib"
enable_deb_src
declare -A got
for name in expat openssl curl sqlite3 simdjson libdeflate; do got[$name]=$(fetch "$name"); done
rm -f "$src_list"
apt-get update -qq >>"$log" 2>&1 || true

say "expat ${got[expat]}" && build_expat
say "OpenSSL ${got[openssl]}" && build_openssl
say "curl ${got[curl]}" && build_curl
say "SQLite ${got[sqlite3]}" && build_sqlite
say "simdjson ${got[simdjson]}" && build_simdjson
say "libdeflate ${got[libdeflate]}" && build_libdeflate
say "GoogleTest $gtest_version" && build_gtest
header_only
for name in expat openssl curl sqlite3 simdjson libdeflate; do echo "$name ${got[$name]}"; done >"$prefix/VERSIONS"
echo "googletest $gtest_version" >>"$prefix/VERSIONS"
touch "$prefix/.complete"
say "done in $((SECONDS - started)) s"
echo "$prefix"
