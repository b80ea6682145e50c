#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Performance and footprint benchmark of the daemon.
#
#   bench/run.sh            stable figures (a few minutes)
#   bench/run.sh --quick    tiny counts: only shows that everything runs
#   bench/run.sh --profile  also print the callgrind profiles of GET, GetAPSettings, PutMessage, M-SEARCH
#
# Builds a Release daemon in build-release (the preset release) and the
# bench's own load client and floor server in build-bench, then measures
# inside network namespaces of its own (needs root, iproute2, valgrind) and
# prints a Markdown table. The full run also builds the daemon for mips,
# mipsel and armhf (their presets), with the toolchain's segment alignment
# and with 4 KiB, in build-bench/sizes/ for the size table
# (Debian's g++-<triplet>, which scripts/cross-test.sh installs; a missing
# one makes its rows say so); --quick leaves the cross builds out.
# The table, the callgrind dumps and the profiles are kept in
# build-bench/results/.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
log=build-bench/build.log
mkdir -p build-bench

build() {
    if ! "$@" >>"$log" 2>&1; then
        echo "bench: build failed: $*" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
}

: >"$log"
echo "[bench] building (log: $log)" >&2
build cmake --preset release
build cmake --build --preset release -j "$jobs"
build cmake -S bench -B build-bench -DCMAKE_BUILD_TYPE=Release
build cmake --build build-bench -j "$jobs"

exec python3 bench/bench.py --build "$root/build-release" --bench-build "$root/build-bench" \
    --command "bench/run.sh${*:+ $*}" "$@"
