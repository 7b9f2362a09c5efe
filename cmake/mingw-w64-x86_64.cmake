# Cross build for 64-bit Windows with the MinGW-w64 posix-thread compilers
# (the win32-thread variant of GCC 12 has no std::thread or std::mutex).
#
# HOLLENBY_WIN_DEPS (cache variable or environment) names the prefix that
# scripts/windows-deps.sh filled with expat, OpenSSL, libcurl, SQLite,
# simdjson, GoogleTest and links to the header-only libraries; packages are looked up
# there and in the MinGW runtime only, never in the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

if(NOT HOLLENBY_WIN_DEPS AND DEFINED ENV{HOLLENBY_WIN_DEPS})
  set(HOLLENBY_WIN_DEPS "$ENV{HOLLENBY_WIN_DEPS}" CACHE PATH "Prefix of the Windows dependencies")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HOLLENBY_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${HOLLENBY_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (FindCURL asks it first) must not answer with the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${HOLLENBY_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs to
# ship (under Wine a missing DLL shows only as exit code 53).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test executables run under Wine (CTest, and configure-time checks).
find_program(HOLLENBY_WINE wine)
if(HOLLENBY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HOLLENBY_WINE})
endif()
