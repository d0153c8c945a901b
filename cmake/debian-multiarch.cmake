# Shared by the Linux cross toolchain files: VRQND_CROSS_TRIPLE names Debian's cross compiler
# (g++-TRIPLE) and the multiarch directory (/usr/lib/TRIPLE) that holds the target's libraries.
set(CMAKE_C_COMPILER ${VRQND_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VRQND_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VRQND_CROSS_TRIPLE})

# Libraries only from the target's multiarch directory (the host's live beside them in
# /usr/lib/x86_64-linux-gnu); arch-independent headers and CMake files from /usr as usual.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VRQND_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# ctest and GoogleTest's discovery run the target's programs under QEMU user emulation; the
# target's loader and libraries are where multiarch put them, so no sysroot is needed.
string(REGEX REPLACE "-.*" "" _vrqnd_qemu_arch ${VRQND_CROSS_TRIPLE})
if(_vrqnd_qemu_arch STREQUAL "aarch64")
  set(_vrqnd_qemu qemu-aarch64-static)
else()
  set(_vrqnd_qemu qemu-arm-static)
endif()
find_program(VRQND_QEMU ${_vrqnd_qemu})
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND VRQND_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VRQND_QEMU})
endif()
