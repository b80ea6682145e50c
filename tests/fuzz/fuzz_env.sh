# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash
# Sourced by run.sh and run-depth.sh: the build directory, its fuzz targets
# and the sanitizer settings both runs share.
#
# fuzz_setup BUILD_DIR sets $build to its absolute path and $targets to every
# executable fuzz_* in it, or exits with 2 when there is none.

# Sanitizer reports end the run; leaks are checked at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

fuzz_setup() {
    if [ ! -d "$1" ]; then
        echo "fuzz: no build directory $1" >&2
        exit 2
    fi
    build=$(cd "$1" && pwd)
    shopt -s nullglob
    targets=()
    local exe
    for exe in "$build"/fuzz_* "$build"/tests/fuzz/fuzz_*; do
        [ -f "$exe" ] && [ -x "$exe" ] && targets+=("$exe")
    done
    if [ ${#targets[@]} -eq 0 ]; then
        echo "fuzz: no fuzz_* targets in $build (configure with -DZAVUPNP_FUZZ=ON and build target fuzz)" >&2
        exit 2
    fi
}
