#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs with apt-get whatever the build, the demo and the tests need and
# this machine lacks. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
    build-essential cmake make g++ python3
    libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
    clang llvm libclang-rt-dev
    iproute2 util-linux procps curl
    gssdp-tools python3-gi gir1.2-gssdp-1.6 valgrind
    clang-tidy cppcheck strace shellcheck wpasupplicant
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
