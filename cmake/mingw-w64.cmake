# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and
# std::mutex work) against the libraries scripts/deps-windows builds, and runs what it builds
# (tests, tools) under Wine.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
#
# KELMORA_WINDOWS_DEPS is the library prefix; by default build/windows-deps, which
# scripts/deps-windows links to the prefix it built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KELMORA_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KELMORA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELMORA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KELMORA_MINGW}-windres)
set(CMAKE_AR ${KELMORA_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KELMORA_MINGW}-ranlib CACHE FILEPATH "")

if(NOT KELMORA_WINDOWS_DEPS)
  get_filename_component(KELMORA_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" REALPATH)
endif()
set(KELMORA_WINDOWS_DEPS "${KELMORA_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows libraries (scripts/deps-windows)")
# try_compile projects load this file again; they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELMORA_WINDOWS_DEPS)

# Libraries and headers come from the prefix and MinGW's own sysroot (zlib from
# libz-mingw-w64-dev), never from the Linux system; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH "${KELMORA_WINDOWS_DEPS}" /usr/${KELMORA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's files; they name absolute paths and every static dependency.
set(ENV{PKG_CONFIG_LIBDIR} "${KELMORA_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The GCC, C++ and winpthread runtimes linked into each program, so no toolchain DLL ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# zlib is MinGW's static one (libz-mingw-w64-dev also installs an import library for a DLL that
# is not shipped); scripts/deps-windows copies it into the prefix.
set(ZLIB_LIBRARY "${KELMORA_WINDOWS_DEPS}/lib/libz.a" CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR "${KELMORA_WINDOWS_DEPS}/include" CACHE PATH "")

# Tests and tools run under Wine, without its debugging chatter, in the build folder's own Wine
# prefix (made on the first run), which never asks to install Mono or Gecko, with the prefix's
# server kept between one program and the next (under-wine says why).
find_program(KELMORA_WINE wine)
if(KELMORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
      WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d ${CMAKE_CURRENT_LIST_DIR}/under-wine ${KELMORA_WINE})
endif()
