#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Command one: build the daemon and run a registrar's whole session with it
# in a lab of network namespaces (router and client, one veth LAN), with the
# stand-in WPS process beside the daemon. Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/setup.sh"
cmake --preset relwithdebinfo >/dev/null
cmake --build build -j"$(nproc)" --target zavupnp nvram wps-standin
exec python3 "$top/scripts/demo.py"
