#!/usr/bin/env bash
# Command two: install what is missing, build, and run every test: the unit
# and integration suites, the same suites under ASan/UBSan, and a bounded run
# of every fuzz target. Needs root (the integration tests create network
# namespaces).
#
#   scripts/test.sh            everything
#   FUZZ_SECONDS=N             seconds per fuzz target (default 20)
#   SKIP_SANITIZE=1 / SKIP_FUZZ=1   leave those stages out
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

"$top/scripts/setup.sh"

stage() { printf '\n==== %s ====\n' "$*"; }

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

stage "static checks"
scripts/static-checks.sh build

stage "tests"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 900

if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
    stage "tests under ASan/UBSan"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZAVUPNP_SANITIZE=ON >/dev/null
    cmake --build build-asan -j"$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 900
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    stage "fuzzing (${FUZZ_SECONDS:-20} s per target)"
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZAVUPNP_FUZZ=ON -DZAVUPNP_TESTS=OFF >/dev/null
    cmake --build build-fuzz -j"$jobs" --target fuzz
    tests/fuzz/run.sh "${FUZZ_SECONDS:-20}" build-fuzz
fi

stage "all tests passed"
