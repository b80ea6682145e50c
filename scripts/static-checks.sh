#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Static checks, every finding an error: shellcheck over every shell script
# of the tree, clang-tidy (the checks of .clang-tidy) and cppcheck over the
# daemon, the platform stand-ins and the tools, clang-format (.clang-format)
# over the C++ sources, and an SPDX line in every source file.
#   scripts/static-checks.sh [BUILD_DIR]   (needs its compile_commands.json)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cd "$top"
sources=(upnp/*.cpp upnp/linux/*.cpp upnp/wfa_device/*.cpp platform/*.cpp tools/wps_standin/*.cpp)

# Files of the tree, build trees and version control data left out.
tree_files() {
    find . \( -name .git -o -type d \( -name 'build*' -o -name __pycache__ \) \) -prune -o -type f -print |
        sed 's|^\./||' | sort
}

# Shell scripts: every file whose first line names a POSIX shell or bash.
scripts=()
while IFS= read -r f; do
    if head -n 1 "$f" | grep -Eq '^#![[:space:]]*(/usr)?/bin/(env[[:space:]]+)?(ba)?sh\b'; then
        scripts+=("$f")
    fi
done < <(tree_files)
# The discovery must see the scripts that matter, the procd one included.
for must in scripts/cross-test.sh packaging/procd/zavupnp.init; do
    printf '%s\n' "${scripts[@]}" | grep -qx "$must" || {
        echo "static-checks: $must was not found as a shell script" >&2
        exit 1
    }
done
echo "shellcheck: ${#scripts[@]} scripts"
# Every finding counts, notes included (unquoted expansions are notes); a
# script that means it says so with a "# shellcheck disable=" comment.
for f in "${scripts[@]}"; do
    if head -n 1 "$f" | grep -q '^#!/bin/sh /etc/rc.common'; then
        # rc.common scripts are POSIX sh, run by rc.common's shell, which
        # sources them and then reads their globals: shellcheck calls those
        # unused (SC2034).
        shellcheck -x --severity=style -s sh -e SC2034 "$f"
    else
        shellcheck -x --severity=style "$f"
    fi
done

# Every source file names its licence in an SPDX line near its top: C++,
# scripts, CMake, Python, the man pages and the packaging files.
# Documents, JSON and test data (corpora, stored answers) carry none.
unlabelled=()
while IFS= read -r f; do
    head -n 3 "$f" | grep -q 'SPDX-License-Identifier: BSD-2-Clause' || unlabelled+=("$f")
done < <(tree_files | grep -Ev '(^|/)(corpus|answers)/' |
    grep -E '\.(cpp|h|py|sh|cmake|[18]|init|service|nvram)$|(^|/)(CMakeLists\.txt|Makefile|run)$')
if [ ${#unlabelled[@]} -gt 0 ]; then
    printf 'static-checks: no SPDX line in %s\n' "${unlabelled[@]}" >&2
    exit 1
fi
echo "spdx: every source file"

# One house style: a file clang-format would change is a finding.
mapfile -t cxx < <(tree_files | grep -E '\.(cpp|h)$')
echo "clang-format: ${#cxx[@]} files"
clang-format --dry-run -Werror "${cxx[@]}"

echo "clang-tidy: ${#sources[@]} files"
# Its findings come on standard output. On standard error it counts, per
# file, the warnings in code outside the tree (system headers) that it then
# suppresses: that count says nothing and reads like a failure, so it is
# left out.
clang-tidy -p "$build" --quiet "${sources[@]}" 2> >(grep -Ev '^[0-9]+ warnings? generated\.$' >&2)

echo "cppcheck"
cppcheck --enable=warning,performance,portability --std=c++20 --language=c++ \
    --inline-suppr --quiet --error-exitcode=1 \
    -I upnp -I upnp/linux -I upnp/wfa_device -I platform/include \
    upnp platform tools
echo "static checks clean"
