# SPDX-License-Identifier: BSD-2-Clause
# Shared part of the Debian cross toolchains: the including file sets
# ZAVUPNP_TRIPLE (GNU triplet of the compiler and its sysroot), the CMake
# processor name and ZAVUPNP_QEMU (the qemu-user program for the target).
#
# Compilers are Debian's g++-<triplet> packages; target programs (gtest
# discovery, ctest) run through qemu-user with the target's libraries from
# /usr/<triplet>, so no binfmt_misc registration on the host is needed.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ZAVUPNP_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZAVUPNP_TRIPLE}-g++)

# Search headers and libraries only in the target's tree, programs only on
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZAVUPNP_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Libraries of the target that the cross sysroot lacks (libcrypto, for the
# stand-in's ap mode): Debian's packages for the architecture, unpacked in
# their multiarch layout (usr/lib/<triplet>, usr/include/<triplet>) by
# scripts/cross-test.sh. Unpacked, not installed: a multiarch install must
# have the host's own version of the package, which a target without the
# security archive (mipsel) cannot match.
set(ZAVUPNP_TARGET_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build-deps/${ZAVUPNP_TRIPLE}" CACHE PATH
    "Root of the target's unpacked Debian packages")
set(CMAKE_LIBRARY_ARCHITECTURE ${ZAVUPNP_TRIPLE})
get_filename_component(_zav_deps "${ZAVUPNP_TARGET_DEPS}" ABSOLUTE)
if(IS_DIRECTORY "${_zav_deps}")
  list(APPEND CMAKE_FIND_ROOT_PATH ${_zav_deps})
endif()
# pkg-config reads the target's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${_zav_deps}/usr/lib/${ZAVUPNP_TRIPLE}/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_zav_deps}")

# Without it the unit tests cannot be listed at build time: build with
# -DZAVUPNP_TESTS=OFF then.
find_program(ZAVUPNP_QEMU_PATH ${ZAVUPNP_QEMU})
if(ZAVUPNP_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZAVUPNP_QEMU_PATH} -L /usr/${ZAVUPNP_TRIPLE})
else()
  message(WARNING "${ZAVUPNP_QEMU} not found (apt-get install qemu-user): the unit tests need it")
endif()

# The targets are 32-bit: ask glibc for a 64-bit time_t (and file offsets,
# which it requires with it), so the clock does not wrap in 2038.  None of
# the platform's library calls passes a time_t or an off_t.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
