# SPDX-License-Identifier: BSD-2-Clause
# Cross build for mips-linux-gnu (big-endian), Debian's g++-mips-linux-gnu; programs of the
# build run under qemu-mips.
#   cmake -S . -B build-<target> -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR mips)
set(ZAVUPNP_TRIPLE mips-linux-gnu)
set(ZAVUPNP_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
