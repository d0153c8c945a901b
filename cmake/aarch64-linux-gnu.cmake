# Cross-build for 64-bit ARM Linux (arm64: Raspberry Pi 4 and 5, ARM NVRs and gateways) with
# Debian's cross compiler and the target's libraries installed through dpkg multiarch
# (libssl-dev:arm64 and so on). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VRQND_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
