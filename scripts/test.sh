#!/usr/bin/env bash
# Command two: install what is missing, build, and run every test: static
# checks, the unit and integration suites, the same suites under ASan/UBSan,
# a bounded run of every fuzz target, the benchmark with tiny counts, and the
# big-endian MIPS build with its tests under qemu-user. Needs root (the
# integration tests create network namespaces).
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
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

stage "static checks"
scripts/static-checks.sh build

stage "tests"
ctest --test-dir build -j"$par" --output-on-failure --timeout 900

if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
    stage "tests under ASan/UBSan"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZAVUPNP_SANITIZE=ON >/dev/null
    cmake --build build-asan -j"$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir build-asan -j"$par" --output-on-failure --timeout 900
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    stage "fuzzing (${FUZZ_SECONDS:-20} s per target)"
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZAVUPNP_FUZZ=ON -DZAVUPNP_TESTS=OFF >/dev/null
    cmake --build build-fuzz -j"$jobs" --target fuzz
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
