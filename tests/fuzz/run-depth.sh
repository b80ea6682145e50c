#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Fuzzing at depth: every built fuzz_* target at once, for TOTAL_SECONDS of
# wall time, each with its share of the cores (libFuzzer fork mode, one
# worker process per core of the share), on a scratch copy of its seed
# corpus. Then what the run found is merged into a fresh minimized corpus,
# the coverage of that corpus is measured, and a table of executions,
# coverage (cov/ft, seeds -> minimized corpus), corpus size and findings is
# printed with a total. Fails on any crash, leak, timeout, OOM or sanitizer
# report; the inputs are kept in BUILD_DIR/fuzz-depth-artifacts/<target>/.
#
#   tests/fuzz/run-depth.sh TOTAL_SECONDS [BUILD_DIR] [--update-corpus] [--jobs N]
#
#   BUILD_DIR          default: build-fuzz beside tests/ (configured with
#                      CC=clang CXX=clang++ -DZAVUPNP_FUZZ=ON, target fuzz built)
#   --update-corpus    replace tests/fuzz/corpus/<target>/ by the minimized corpus
#   --jobs N           cores to use (default: all, nproc)
#   FUZZ_WEIGHTS       relative core shares of targets, e.g. "gena=2 value=1";
#                      they override DEFAULT_WEIGHTS, and a target named in
#                      neither has weight 1
#
# The targets that take an HTTP connection per input (gena, http, soap) get
# more of the cores by default: they are 3 to 20 times slower per input
# than control, ssdp and value (gena delivers every event over a real TCP
# connection to its sink) and keep finding features long after those three
# have levelled off.
#
# The minimized corpus is the hand-written (named) seeds of the tree, kept
# whole because they carry the cases someone meant, including the long
# inputs that set the fuzzer's max_len, plus libFuzzer's -merge=1 of
# everything the run found into that fresh directory: only inputs with new
# features, the smallest preferred. It is held to MAX_FILES files and
# MAX_BYTES bytes per target (FUZZ_MAX_FILES, FUZZ_MAX_BYTES): CI's bounded
# run and every later depth run replay the whole corpus before they fuzz, and
# the tree should stay small. Past the cap the merge is redone on edge
# coverage alone (no hit-count buckets) and filled up to the cap with the
# smallest further inputs of the full merge; only if the edges alone were
# too big would the largest added inputs be left out. The table says when
# the cap acted ("capped: edges+", "capped: edges,cut").
#
# cov/ft are libFuzzer's figures for a replay of the corpus (its INITED line),
# in size order, for the seeds and for the minimized corpus. A target that
# keeps engine state from input to input (control: the attachment) reaches
# on replay only part of what its inputs reached while they were found.
# FUZZ_KEEP_SCRATCH=1 keeps the scratch directory.
set -u

DEFAULT_WEIGHTS="gena=3 http=2 soap=2"
MAX_FILES=${FUZZ_MAX_FILES:-300}
MAX_BYTES=${FUZZ_MAX_BYTES:-1048576}

usage() {
    echo "usage: $0 TOTAL_SECONDS [BUILD_DIR] [--update-corpus] [--jobs N]" >&2
    exit 2
}

total=""
build=""
update=0
jobs=$(nproc)
while [ $# -gt 0 ]; do
    case $1 in
    --update-corpus) update=1 ;;
    --jobs)
        [ $# -ge 2 ] || usage
        jobs=$2
        shift
        ;;
    -*) usage ;;
    *)
        if [ -z "$total" ]; then total=$1
        elif [ -z "$build" ]; then build=$1
        else usage
        fi
        ;;
    esac
    shift
done
if ! [[ $total =~ ^[0-9]+$ ]] || [ "$total" -eq 0 ]; then usage; fi
if ! [[ $jobs =~ ^[0-9]+$ ]] || [ "$jobs" -eq 0 ]; then usage; fi

here=$(cd "$(dirname "$0")" && pwd)
build=${build:-$here/../../build-fuzz}
# shellcheck source=fuzz_env.sh source-path=SCRIPTDIR
. "$here/fuzz_env.sh"
fuzz_setup "$build"
artifacts_root=$build/fuzz-depth-artifacts

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zavupnp-fuzz-depth.XXXXXX")
pids=()
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    if [ "${FUZZ_KEEP_SCRATCH:-0}" = 1 ]; then echo "scratch kept in $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Core shares: largest remainder of jobs * weight / sum, at least one each.
declare -A weight workers
sum=0
for exe in "${targets[@]}"; do
    name=$(basename "$exe")
    name=${name#fuzz_}
    w=1
    for pair in $DEFAULT_WEIGHTS ${FUZZ_WEIGHTS:-}; do
        [ "${pair%%=*}" = "$name" ] && w=${pair#*=}
    done
    if ! [[ $w =~ ^[0-9]+$ ]] || [ "$w" -eq 0 ]; then echo "fuzz: bad weight for $name: $w" >&2; exit 2; fi
    weight[$name]=$w
    sum=$((sum + w))
done
given=0
declare -A remainder
for name in "${!weight[@]}"; do
    share=$((jobs * weight[$name]))
    workers[$name]=$((share / sum))
    remainder[$name]=$((share % sum))
    given=$((given + workers[$name]))
done
while [ "$given" -lt "$jobs" ]; do
    best=""
    for name in "${!weight[@]}"; do
        if [ -z "$best" ] || [ "${remainder[$name]}" -gt "${remainder[$best]}" ]; then best=$name; fi
    done
    workers[$best]=$((workers[$best] + 1))
    remainder[$best]=-1
    given=$((given + 1))
done
for name in "${!weight[@]}"; do
    [ "${workers[$name]}" -ge 1 ] || workers[$name]=1
done

# The longest input a target is given: as in libFuzzer's own default, at
# least 4096 bytes and at least the longest seed.
max_len_of() {
    local n=4096 f s
    for f in "$1"/*; do
        s=$(stat -c %s "$f")
        [ "$s" -gt "$n" ] && n=$s
    done
    echo "$n"
}

# The hand-written seeds of a corpus: every file not named by the SHA-1 of
# its content, as libFuzzer names the inputs it adds.
named_seeds() {
    local f
    [ -d "$1" ] || return 0
    for f in "$1"/*; do
        [[ $(basename "$f") =~ ^[0-9a-f]{40}$ ]] || echo "$f"
    done
}

# "files bytes" of a directory.
size_of() {
    find "$1" -type f -printf '%s\n' | awk '{s += $1; n++} END {print n + 0, s + 0}'
}

# "cov ft files bytes" of a corpus directory, as libFuzzer counts them.
measure() {
    local exe=$1 dir=$2 max_len=$3 line
    line=$("$exe" -runs=0 -shuffle=0 -max_len="$max_len" "$dir" 2>&1 | grep -E '^#[0-9]+[[:space:]]+INITED' | tail -n 1)
    local cov ft files bytes
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
    files=$(find "$dir" -type f | wc -l)
    bytes=$(find "$dir" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    echo "${cov:-?} ${ft:-?} $files $bytes"
}

echo "== fuzzing at depth: ${total}s wall on $jobs cores, ${#targets[@]} targets"
start=$(date +%s)
for exe in "${targets[@]}"; do
    target=$(basename "$exe")
    name=${target#fuzz_}
    work=$scratch/$name
    mkdir -p "$work/corpus"
    if [ -d "$here/corpus/$name" ]; then
        cp -- "$here/corpus/$name"/* "$work/corpus/" 2>/dev/null
    fi
    max_len=$(max_len_of "$work/corpus")
    echo "$max_len" >"$work/max_len"
    rm -rf "${artifacts_root:?}/$name"
    mkdir -p "$artifacts_root/$name"
    echo "   $target: ${workers[$name]} workers, max_len $max_len"
    # Fork mode: the parent hands out jobs and merges what they find into
    # the scratch corpus; -ignore_crashes keeps it going after a finding
    # (the job's input is saved and its report copied into the log).
    (cd "$work" && exec timeout -k 30 $((total + 300)) "$exe" -fork="${workers[$name]}" \
        -max_total_time="$total" -timeout=10 -max_len="$max_len" -ignore_crashes=1 \
        -artifact_prefix="$artifacts_root/$name/" -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1) &
    pids+=($!)
done
status=()
for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    status[i]=$?
done
pids=()
wall=$(($(date +%s) - start))

echo "== merging and measuring"
failed=0
summary=()
total_execs=0
for i in "${!targets[@]}"; do
    exe=${targets[$i]}
    target=$(basename "$exe")
    name=${target#fuzz_}
    work=$scratch/$name
    log=$work/log
    max_len=$(cat "$work/max_len")
    seeds=$here/corpus/$name

    last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1)
    execs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$last")
    counts=$(sed -n 's|.* oom/timeout/crash: \([0-9]*/[0-9]*/[0-9]*\).*|\1|p' <<<"$last")
    IFS=/ read -r ooms timeouts crashes <<<"${counts:-0/0/0}"
    findings=("$artifacts_root/$name"/crash-* "$artifacts_root/$name"/leak-* "$artifacts_root/$name"/timeout-*
              "$artifacts_root/$name"/oom-*)
    reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|==[0-9]+==ERROR' "$log")

    # The minimized corpus: the named seeds, then a merge of everything the
    # run has into that fresh directory (only inputs with new features).
    min=$work/min
    fresh_corpus() {
        rm -rf "$1"
        mkdir -p "$1"
        named_seeds "$seeds" | while read -r f; do cp -- "$f" "$1/"; done
    }
    fresh_corpus "$min"
    "$exe" -merge=1 -timeout=10 -max_len="$max_len" "$min" "$work/corpus" >"$work/merge.log" 2>&1
    merge_rc=$?
    read -r files bytes < <(size_of "$min")
    capped=""
    if [ "$files" -gt "$MAX_FILES" ] || [ "$bytes" -gt "$MAX_BYTES" ]; then
        # Too big: every edge first, then as many of the full merge's
        # further inputs as the cap holds, the smallest first.
        capped="edges+"
        full=$work/full
        mv "$min" "$full"
        fresh_corpus "$min"
        "$exe" -merge=1 -use_counters=0 -timeout=10 -max_len="$max_len" "$min" "$work/corpus" \
            >>"$work/merge.log" 2>&1
        merge_rc=$((merge_rc | $?))
        read -r files bytes < <(size_of "$min")
        while read -r size path; do
            [ -e "$min/$(basename "$path")" ] && continue
            if [ $((files + 1)) -gt "$MAX_FILES" ] || [ $((bytes + size)) -gt "$MAX_BYTES" ]; then break; fi
            cp -- "$path" "$min/"
            files=$((files + 1))
            bytes=$((bytes + size))
        done < <(find "$full" -type f -printf '%s %p\n' | sort -n)
        # The edges alone too big: leave out the largest inputs they added.
        while read -r files bytes < <(size_of "$min") && { [ "$files" -gt "$MAX_FILES" ] || [ "$bytes" -gt "$MAX_BYTES" ]; }; do
            capped="edges,cut"
            largest=$(find "$min" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -printf '%s %p\n' |
                sort -n | tail -n 1 | cut -d' ' -f2-)
            [ -n "$largest" ] || break
            rm -f -- "$largest"
        done
    fi
    if [ "$merge_rc" -ne 0 ]; then
        reports=$((reports + 1))
        cp -- "$work/merge.log" "$artifacts_root/$name/merge.log"
    fi
    reports=$((reports + $(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:' "$work/merge.log")))

    cov0=- ft0=-
    [ -d "$seeds" ] && read -r cov0 ft0 _ _ < <(measure "$exe" "$seeds" "$max_len")
    read -r cov ft files bytes < <(measure "$exe" "$min" "$max_len")

    st=ok
    if [ "${status[$i]}" -ne 0 ] || [ ${#findings[@]} -ne 0 ] || [ "$reports" -ne 0 ] ||
        [ "${crashes:-0}" -ne 0 ] || [ "${timeouts:-0}" -ne 0 ] || [ "${ooms:-0}" -ne 0 ] || [ -z "$execs" ]; then
        st=FAILED
        failed=1
        cp -- "$log" "$artifacts_root/$name/log"
        echo "-- $target failed (exit ${status[$i]}); log and inputs in $artifacts_root/$name"
        grep -E -m 20 'ERROR|runtime error|SUMMARY|Test unit written' "$log"
    fi
    total_execs=$((total_execs + ${execs:-0}))
    rate=$(( ${execs:-0} / (wall > 0 ? wall : 1) ))
    line=$(printf '%-14s %-6s workers=%-2s execs=%-11s exec/s=%-7s cov=%s->%s ft=%s->%s corpus=%s files/%s bytes%s crashes=%s timeouts=%s ooms=%s' \
        "$target" "$st" "${workers[$name]}" "${execs:-?}" "$rate" "$cov0" "$cov" "$ft0" "$ft" "$files" "$bytes" \
        "${capped:+ (capped: $capped)}" "${crashes:-?}" "${timeouts:-?}" "${ooms:-?}")
    summary+=("$line")

    if [ "$update" -eq 1 ] && [ "$st" = ok ]; then
        dest=$here/corpus/$name
        mkdir -p "$dest"
        find "$dest" -maxdepth 1 -type f -delete
        cp -- "$min"/* "$dest/"
    fi
    rmdir "$artifacts_root/$name" 2>/dev/null
done
rmdir "$artifacts_root" 2>/dev/null

echo "== fuzz depth summary (${wall}s wall, $jobs cores)"
printf '%s\n' "${summary[@]}"
printf 'total          execs=%s in %ss on %s cores (%s exec/s)\n' "$total_execs" "$wall" "$jobs" \
    "$((total_execs / (wall > 0 ? wall : 1)))"
if [ "$update" -eq 1 ]; then
    if [ "$failed" -eq 0 ]; then echo "corpora in $here/corpus updated"; else echo "corpora of failed targets left as they were"; fi
fi
exit $failed
