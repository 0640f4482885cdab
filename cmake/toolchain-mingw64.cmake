# Cross-building for 64-bit Windows with Debian's mingw-w64 compilers (the POSIX
# thread variant, which std::thread needs), against a prefix of Windows libraries
# (scripts/windows-sysroot) given as ZELK_WINDOWS_SYSROOT.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zelk_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zelk_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zelk_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_zelk_host}-windres)
set(CMAKE_AR ${_zelk_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_zelk_host}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${_zelk_host}-objdump CACHE FILEPATH "")

# Passed on to try_compile projects, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELK_WINDOWS_SYSROOT)
if(NOT ZELK_WINDOWS_SYSROOT AND DEFINED ENV{ZELK_WINDOWS_SYSROOT})
  set(ZELK_WINDOWS_SYSROOT "$ENV{ZELK_WINDOWS_SYSROOT}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_zelk_host})
if(ZELK_WINDOWS_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ZELK_WINDOWS_SYSROOT}")
  list(APPEND CMAKE_PREFIX_PATH "${ZELK_WINDOWS_SYSROOT}")
  set(OPENSSL_ROOT_DIR "${ZELK_WINDOWS_SYSROOT}")
  # pkg-config looks only at the Windows libraries, never at the host's.
  set(ENV{PKG_CONFIG_LIBDIR} "${ZELK_WINDOWS_SYSROOT}/lib/pkgconfig:/usr/${_zelk_host}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's build tools (moc, rcc, uic) are the host's own Qt of the same version.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

# CTest runs the Windows test programs under Wine (tests/wine/run sets WINEPREFIX).
find_program(ZELK_WINE wine)
if(ZELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZELK_WINE}")
endif()
