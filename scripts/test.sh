#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Command two: install what is missing, build, and run every test: static
# checks, the unit and integration suites, the same suites under ASan/UBSan,
# a bounded run of every fuzz target, the benchmark with tiny counts, and the
# big-endian MIPS build with its tests under qemu-user. Needs root (the
# integration tests create network namespaces). Every build is a preset of
# CMakePresets.json (warnings are errors in all of them).
#
#   scripts/test.sh            everything
#   FUZZ_SECONDS=N             seconds per fuzz target (default 20)
#   SKIP_SANITIZE=1 / SKIP_FUZZ=1 / SKIP_BENCH=1 / SKIP_CROSS=1   leave those stages out
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
# The integration tests mostly wait on sockets and protocol timers: run more
# of them at once than there are cores.
par=$(( jobs * 3 ))

"$top/scripts/setup.sh"

stage() { printf '\n==== %s ====\n' "$*"; }

stage "build"
cmake --preset relwithdebinfo >/dev/null
cmake --build --preset relwithdebinfo -j"$jobs"

stage "static checks"
scripts/static-checks.sh build

stage "tests"
ctest --preset relwithdebinfo -j"$par"

if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
    stage "tests under ASan/UBSan"
    cmake --preset asan >/dev/null
    cmake --build --preset asan -j"$jobs"
    ctest --preset asan -j"$par"
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    stage "fuzzing (${FUZZ_SECONDS:-20} s per target)"
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j"$jobs"
    tests/fuzz/run.sh "${FUZZ_SECONDS:-20}" build-fuzz
fi

if [ "${SKIP_BENCH:-0}" != 1 ]; then
    stage "benchmark, tiny counts (it runs; figures are not judged)"
    bench/run.sh --quick
fi

if [ "${SKIP_CROSS:-0}" != 1 ]; then
    stage "big-endian MIPS build under qemu-user"
    scripts/cross-test.sh mips --quick
fi

stage "all tests passed"
