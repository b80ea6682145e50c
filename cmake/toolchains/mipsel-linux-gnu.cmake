# SPDX-License-Identifier: BSD-2-Clause
# Cross build for mipsel-linux-gnu (little-endian), Debian's g++-mipsel-linux-gnu; programs of the
# build run under qemu-mipsel.
#   cmake -S . -B build-<target> -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(ZAVUPNP_TRIPLE mipsel-linux-gnu)
set(ZAVUPNP_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
