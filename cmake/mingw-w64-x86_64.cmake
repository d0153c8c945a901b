# Cross-build for 64-bit Windows with Debian's mingw-w64 toolchain (the posix flavour, which
# has std::thread). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VRQND_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VRQND_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VRQND_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VRQND_MINGW_PREFIX}-windres)

# Look for libraries and headers only in the mingw sysroot, never in the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${VRQND_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libstdc++/libgcc/winpthread DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the Windows programs under Wine: quiet, headless, with a prefix of the build's own.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDLLOVERRIDES=mscoree,mshtml=
          DISPLAY= /usr/lib/wine/wine64)
endif()
