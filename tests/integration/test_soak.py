# SPDX-License-Identifier: BSD-2-Clause
"""The soak and the memcheck run, with small counts (tests/soak/run.sh runs
the long soak). Both drive the real daemon in a two-LAN lab with every
request kind from several registrars at once (tests/soak/soak.py):

- soak: no request error, descriptors as at the start and RSS and
  anonymous memory flat after the warm-up at every quiet point, exit 0 on
  SIGTERM;
- memcheck: the same mix with the daemon under valgrind memcheck; no invalid
  access, no leak and no descriptor left open when it stops on SIGTERM.

ZAVUPNP_SOAK_COUNT and ZAVUPNP_MEMCHECK_COUNT change the counts.
"""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))

import soak  # noqa: E402
import lab as L  # noqa: E402

SOAK_COUNT = int(os.environ.get("ZAVUPNP_SOAK_COUNT", "50000"))
MEMCHECK_COUNT = int(os.environ.get("ZAVUPNP_MEMCHECK_COUNT", "5000"))


class Soak(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")

    def check(self, res, memcheck=False):
        lines = []
        soak.report(res, memcheck, out=lines.append, series=True)
        text = "\n".join(lines)
        print(text, file=sys.stderr)
        self.assertTrue(res.ok, text)

    def test_mixed_load_leaves_memory_and_descriptors_flat(self):
        self.check(soak.run(L.BUILD, SOAK_COUNT, segments=5, log=lambda s: None))

    def test_mixed_load_under_memcheck(self):
        if shutil.which("valgrind") is None:
            self.skipTest("valgrind is not installed")
        if soak.sanitized_build(L.BUILD):
            self.skipTest("valgrind cannot run a sanitizer build")
        self.check(soak.run(L.BUILD, MEMCHECK_COUNT, memcheck=True, segments=3, log=lambda s: None), True)


if __name__ == "__main__":
    unittest.main()
