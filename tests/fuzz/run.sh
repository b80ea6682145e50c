#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs every built fuzz_* target for a bounded time on a scratch copy of its
# seed corpus (the corpus in the tree never grows), and fails on any crash,
# leak or sanitizer report.
#
#   tests/fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR]
#
# Defaults: 60 seconds, the build-fuzz directory beside tests/. Findings are
# kept in $FUZZ_ARTIFACTS (default: BUILD_DIR/fuzz-artifacts/<target>/).
set -u

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
build=${2:-$here/../../build-fuzz}

if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: $0 [SECONDS_PER_TARGET] [BUILD_DIR]" >&2
    exit 2
fi
# shellcheck source=fuzz_env.sh source-path=SCRIPTDIR
. "$here/fuzz_env.sh"
fuzz_setup "$build"
artifacts_root=${FUZZ_ARTIFACTS:-$build/fuzz-artifacts}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zavupnp-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=0
summary=()
for exe in "${targets[@]}"; do
    target=$(basename "$exe")
    name=${target#fuzz_}
    work=$scratch/$name
    mkdir -p "$work/corpus"
    seeds=$here/corpus/$name
    if [ -d "$seeds" ]; then
        cp -- "$seeds"/* "$work/corpus/" 2>/dev/null
    fi
    artifacts=$artifacts_root/$name
    rm -rf "$artifacts"
    mkdir -p "$artifacts"
    log=$work/log

    echo "== $target: ${seconds}s"
    "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -artifact_prefix="$artifacts/" "$work/corpus" >"$log" 2>&1
    rc=$?

    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$log" | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    findings=("$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*)
    reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|==[0-9]+==ERROR' "$log")

    status=ok
    if [ "$rc" -ne 0 ] || [ ${#findings[@]} -ne 0 ] || [ "$reports" -ne 0 ]; then
        status=FAILED
        failed=1
        cp -- "$log" "$artifacts/log"
        echo "-- $target failed (exit $rc); log and inputs in $artifacts"
        grep -E -m 20 'ERROR|runtime error|SUMMARY|Test unit written' "$log"
    fi
    line=$(printf '%-28s %-6s execs=%s cov=%s ft=%s crashes=%d' \
        "$target" "$status" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${#findings[@]}")
    echo "$line"
    summary+=("$line")
    rmdir "$artifacts" 2>/dev/null
done

rmdir "$artifacts_root" 2>/dev/null

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
exit $failed
