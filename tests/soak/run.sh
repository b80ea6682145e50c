#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The soak: builds the daemon and the stand-ins if needed (build-soak), then
# runs COUNT requests (default 10^6) of every kind against it in a namespace
# lab of its own, printing the daemon's RSS, Private_Dirty and descriptors at
# the start, after every tenth of the run and at the end, and a verdict.
# Needs root (network namespaces).
#
#   tests/soak/run.sh [COUNT] [--memcheck] [--workers N] [--segments N] [--seed N]
#
#   --memcheck         the daemon under valgrind memcheck (try COUNT 2000)
#   SOAK_BUILD=DIR     build directory (default build-soak beside tests/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${SOAK_BUILD:-$top/build-soak}

if [ "$(id -u)" -ne 0 ]; then
    echo "soak: needs root (it builds network namespaces)" >&2
    exit 2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" --preset relwithdebinfo -B "$build" -DZAVUPNP_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target zavupnp nvram wps-standin -j"$(nproc)" >/dev/null

exec python3 "$here/soak.py" --build "$build" "$@"
