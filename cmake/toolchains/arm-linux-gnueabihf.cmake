# SPDX-License-Identifier: BSD-2-Clause
# Cross build for arm-linux-gnueabihf (little-endian), Debian's g++-arm-linux-gnueabihf; programs of the
# build run under qemu-arm.
#   cmake -S . -B build-<target> -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZAVUPNP_TRIPLE arm-linux-gnueabihf)
set(ZAVUPNP_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
