#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) and cppcheck over the daemon, the
# platform stand-ins and the tools, warnings as errors.
#   scripts/static-checks.sh [BUILD_DIR]   (needs its compile_commands.json)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cd "$top"
sources=(upnp/*.cpp upnp/linux/*.cpp upnp/wfa_device/*.cpp platform/*.cpp tools/wps_standin/*.cpp)

echo "clang-tidy: ${#sources[@]} files"
clang-tidy -p "$build" --quiet "${sources[@]}"

echo "cppcheck"
cppcheck --enable=warning,performance,portability --std=c++20 --language=c++ \
    --inline-suppr --quiet --error-exitcode=1 \
    -I upnp -I upnp/linux -I upnp/wfa_device -I platform/include \
    upnp platform tools
echo "static checks clean"
