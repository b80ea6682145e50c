# SPDX-License-Identifier: BSD-2-Clause
# GoogleTest for the unit tests.  A native build uses the installed package;
# a cross build compiles Debian's sources (package googletest, in
# /usr/src/googletest) for the target, since no target build of the library
# is installed.  Either way the tests link GTest::gtest and GTest::gtest_main.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

set(ZAVUPNP_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${ZAVUPNP_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "cross build: no GoogleTest sources in ${ZAVUPNP_GTEST_SOURCE_DIR} (apt-get install googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${ZAVUPNP_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Not our code: our warning set, -Werror included, does not apply to it.
target_compile_options(gtest PRIVATE -w -Wno-error)
target_compile_options(gtest_main PRIVATE -w -Wno-error)
