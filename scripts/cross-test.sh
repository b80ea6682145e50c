#!/usr/bin/env bash
# Cross-build zavupnp for a router target and run its tests under qemu-user.
#
#   scripts/cross-test.sh mips|mipsel|armhf [--quick]
#
#   mips    mips-linux-gnu, big-endian      build-mips
#   mipsel  mipsel-linux-gnu, little-endian build-mipsel
#   armhf   arm-linux-gnueabihf             build-armhf
#
# Installs what is missing (scripts/setup.sh, Debian's g++-<triplet>,
# qemu-user, the googletest sources, shellcheck) and unpacks the target's
# libcrypto (below), cross-builds the daemon, the tools and the unit tests
# with the target's preset (CMakePresets.json: Release, 4 KiB segment
# alignment, cmake/toolchains/<triplet>.cmake), runs the unit tests through
# the emulator (ctest --preset <target>), and then the integration tests
# with the target's zavupnp, nvram and wps-standin started under qemu-user in
# network namespaces (lab.py reads ZAVUPNP_EMULATOR and ZAVUPNP_TARGET_ENDIAN).
# Needs root, like scripts/test.sh.
#
# The stand-in's ap mode links libcrypto statically. For mipsel and armhf it
# is Debian's libssl-dev of that architecture (dpkg --add-architecture),
# downloaded and unpacked into build-deps/<triplet>, where the toolchain file
# looks: installing it beside the host's would need the host's libssl3 and
# libc6 at the target's exact versions (Multi-Arch: same), an upgrade or a
# downgrade of this machine's own. Debian 12 has no big-endian mips
# architecture, so the mips stand-in is built without ap.
#
# Left out under emulation, whatever the mode: the tests of SSDP alive and
# byebye messages. qemu-user 7.2 does not implement the IP_MULTICAST_IF
# socket option, so an emulated daemon cannot multicast at all; the native
# suite covers them. M-SEARCH answers are unicast and are tested. And
# test_soak: its memory figures would be the emulator's, and valgrind has no
# build for the target here. And test_registration: its registrar is this
# machine's wpa_supplicant, and the registration's byte order is the WPS
# protocol's own, not the target's (it skips itself under an emulator too).
#
# --quick is the bounded run for CI on the big-endian target (about 2.5
# minutes on 2 cores, the build included): the unit tests (byte order of
# MD5, typed values, UUIDs and the relay header) and every integration file
# but two more. Those exercise the emulated binaries: the process, its start
# and its signals, the LANs, HTTP, descriptions, control commands, SOAP
# through the relay, the relay header both ways and its waits, GENA
# delivery, SSDP searches, the trace, descriptors running out, the NVRAM
# store and its tool, and the stand-in WPS process. Left out:
# test_gena_expiry (it waits out 30-second expiry passes and tests nothing
# byte-order dependent that test_gena does not) and test_install (the staged
# layout, the same for every target). Integration files run in parallel:
# they mostly wait on sockets.
set -euo pipefail

usage() {
    echo "usage: $0 mips|mipsel|armhf [--quick]" >&2
    exit 2
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
target=$1
quick=0
if [ $# -eq 2 ]; then
    [ "$2" = --quick ] || usage
    quick=1
fi
# arch: Debian's architecture of the target, for its libcrypto (none: mips).
case "$target" in
mips) triplet=mips-linux-gnu qemu=qemu-mips endian=big arch= ;;
mipsel) triplet=mipsel-linux-gnu qemu=qemu-mipsel endian=little arch=mipsel ;;
armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm endian=little arch=armhf ;;
*) usage ;;
esac

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build="$top/build-$target"
jobs=$(nproc)
started=$(date +%s)

stage() { printf '\n==== %s (%ds) ====\n' "$*" "$(($(date +%s) - started))"; }

stage "install what is missing"
"$top/scripts/setup.sh"
missing=()
for p in "g++-$triplet" qemu-user googletest shellcheck; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "cross-test: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

deps="$top/build-deps/$triplet"
if [ -z "$arch" ]; then
    echo "cross-test: Debian 12 has no big-endian mips architecture, so no libcrypto for it: wps-standin is built without ap"
elif [ ! -f "$deps/usr/lib/$triplet/libcrypto.a" ]; then
    echo "cross-test: unpacking libssl-dev:$arch into $deps"
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
    apt-get update -qq
    debs=$(mktemp -d)
    (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "libssl-dev:$arch")
    # Unpacked beside and then moved, so an interrupted run leaves no half tree.
    rm -rf "$deps" "$deps.new"
    mkdir -p "$deps.new"
    dpkg-deb -x "$debs"/libssl-dev_*.deb "$deps.new"
    mv "$deps.new" "$deps"
    rm -rf "$debs"
fi

stage "cross-build for $triplet"
cmake --preset "$target" >/dev/null
cmake --build --preset "$target" -j"$jobs"
for bin in zavupnp nvram wps-standin; do
    # Nothing but libc (and its loader) at run time on the router.
    if readelf -d "$build/$bin" | grep NEEDED | grep -Ev '\[(libc\.so\.6|ld[-.].*)\]'; then
        echo "cross-test: $bin needs more than libc" >&2
        exit 1
    fi
done

emulator="$qemu -L /usr/$triplet"
export ZAVUPNP_BUILD="$build" ZAVUPNP_EMULATOR="$emulator" ZAVUPNP_TARGET_ENDIAN="$endian"
export PYTHONDONTWRITEBYTECODE=1

stage "unit tests under $qemu"
# The preset leaves out the SSDP unit tests that expect multicast messages
# (see above).
unit=passed
ctest --preset "$target" -j"$jobs" || unit=failed

stage "integration tests under $qemu"
cd "$top/tests/integration"
modules=()
for f in test_*.py; do
    m=${f%.py}
    case "$m" in test_soak | test_registration) continue ;; esac
    if [ "$quick" = 1 ]; then
        case "$m" in test_gena_expiry | test_install) continue ;; esac
    fi
    modules+=("$m")
done
# Test ids left out under emulation (see above).
exclude='^test_ssdp\.AdvertisementTest\.'
# One module, less the excluded test ids; exit status 0 when all passed.
runner='
import re, sys, unittest
module, exclude = sys.argv[1], sys.argv[2]
def tests(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from tests(t)
        else:
            yield t
kept = [t for t in tests(unittest.defaultTestLoader.loadTestsFromName(module))
        if not re.search(exclude, t.id())]
result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(kept))
sys.exit(0 if result.wasSuccessful() else 1)
'
logs="$build/cross-test"
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for m in "${modules[@]}"; do
    timeout 600 python3 -c "$runner" "$m" "$exclude" >"$logs/$m.log" 2>&1 &
    pids+=($!)
done
failed=()
passed=0
for i in "${!modules[@]}"; do
    m=${modules[$i]}
    if wait "${pids[$i]}"; then
        passed=$((passed + 1))
        echo "ok      $m  ($(grep -E '^Ran ' "$logs/$m.log" || true))"
    else
        failed+=("$m")
        echo "FAILED  $m  (log: $logs/$m.log)"
    fi
done
for m in "${failed[@]}"; do
    printf '\n---- %s ----\n' "$m"
    tail -n 60 "$logs/$m.log"
done

stage "done"
echo "unit tests: $unit"
echo "integration: ${passed} passed, ${#failed[@]} failed"
[ "$unit" = passed ] && [ ${#failed[@]} -eq 0 ]
