# Cross-build for 32-bit ARM Linux with hard float (armv7: older Pis, most ARM NVRs; not the
# ARMv6 Pi Zero and Pi 1) with Debian's cross compiler and the target's libraries installed
# through dpkg multiarch (libssl-dev:armhf and so on).
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VRQND_CROSS_TRIPLE arm-linux-gnueabihf)
# A 64-bit time_t, so the "pin" time, log dates and file times stay right after January 2038
# (glibc 2.34 and later; the flag pair must go together).
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
