# Cross-builds for 64-bit Windows with Debian's mingw-w64, posix thread model
# (std::thread needs it). The libraries come from scripts/windows-deps:
#
#   cmake -G Ninja -S . -B build/windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DTESSAVINE_WINDOWS_DEPS="$(scripts/windows-deps --print-prefix)"
#
# Only that prefix is searched for libraries, headers and packages, so no
# library of the Linux host can end up in a Windows link.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSAVINE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSAVINE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSAVINE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSAVINE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TESSAVINE_MINGW_TRIPLE}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${TESSAVINE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "Archive indexer")

# try_compile projects read this file again without the caller's cache, so
# the prefix is handed on to them explicitly.
set(TESSAVINE_WINDOWS_DEPS "" CACHE PATH
    "Prefix with the cross-built Windows libraries (printed by scripts/windows-deps)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSAVINE_WINDOWS_DEPS)

# The mingw-w64 sysroot stays a root: pkg_check_modules(IMPORTED_TARGET)
# looks up ws2_32, crypt32 and the other import libraries there.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSAVINE_MINGW_TRIPLE})
# pkg-config reads the prefix's own .pc files only, never the host's (which
# would bring -I/usr/include and Linux libraries); without a prefix it reads
# the sysroot's, which finds nothing.
if(TESSAVINE_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TESSAVINE_WINDOWS_DEPS}")
  set(ENV{PKG_CONFIG_LIBDIR} "${TESSAVINE_WINDOWS_DEPS}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${TESSAVINE_MINGW_TRIPLE}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Tools (compilers, pkg-config, wine) come from the host; everything a target
# links or includes comes from the roots above only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the cross-built programs through Wine, by scripts/wine-run,
# which starts again a program Wine failed to start at all. Debian's `wine`
# wrapper picks wine64 and sets WINELOADER; a plain wine64 is the fallback.
# Passing -DCMAKE_CROSSCOMPILING_EMULATOR= (empty) turns this off.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TESSAVINE_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(TESSAVINE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run;${TESSAVINE_WINE}"
        CACHE STRING "Runs the cross-built programs")
  endif()
endif()
