# SPDX-License-Identifier: BSD-2-Clause
"""Subscription expiry in the real daemon. The expiry pass runs every 30
seconds from the engine's start, so every case shares one daemon and one
wait: short, negative, zero, default, long and infinite timeouts on three
interfaces, all subscribed right after the start and checked once the first
pass is over. The pass publishes the counts it lowered, down to 0 where the
last subscription expired.
"""

import time
import unittest

import fault_support as F
import gena_support as G
import lab as L

# The first pass comes 30 seconds after the engine's start, at the next turn
# of the dispatch loop (which waits up to 1 second), on a clock of whole seconds.
FIRST_PASS_DONE = 30 + 1 + 1 + 1


class ExpiryTest(unittest.TestCase):
    def test_expired_subscriptions_go_at_the_next_pass(self):
        lab = L.Lab.for_test(self, lans=3, nvram={"upnp_sub_timeout": "2"})
        daemon = lab.start_daemon()
        started = time.monotonic()
        for index in range(3):
            G.attach(lab, index)
        fds = F.fd_table(daemon)
        # Two requesters on LAN 0: one holds at most 4 subscriptions.
        rx0 = G.receiver(self, lab, lab.lan(0).peer_ip)
        rx0b = G.receiver(self, lab, G.add_client_addresses(lab, 0, 1)[0])
        rx1 = G.receiver(self, lab, lab.lan(1).peer_ip)
        rx2 = G.receiver(self, lab, lab.lan(2).peer_ip)

        def sub(index, rx, name, timeout):
            reply = G.subscribe(lab, index, rx.url("/" + name), timeout, source=rx.ip)
            self.assertEqual(reply.status, 200, reply)
            return reply.sid

        gone = {
            "short": sub(0, rx0, "short", "Second-1"),
            "negative": sub(0, rx0, "negative", "Second--5"),
            "zero": sub(0, rx0, "zero", "Second-0"),        # the setting's 2 seconds
            "default": sub(0, rx0b, "default", None),        # likewise
            "lan1-short": (1, sub(1, rx1, "lan1-short", "Second-1")),
            "lan2-short": (2, sub(2, rx2, "lan2-short", "Second-1")),
        }
        kept = {
            "long": sub(0, rx0b, "long", "Second-600"),
            "infinite": sub(0, rx0b, "infinite", "Second-infinite"),
            "lan1-long": (1, sub(1, rx1, "lan1-long", "Second-600")),
        }
        rx0.wait_events(3)
        rx0b.wait_events(3)
        rx1.wait_events(2)
        rx2.wait_events(1)
        counts = lambda: tuple(G.subc_num(lab, i) for i in range(3))  # noqa: E731
        self.assertEqual(counts(), ("6", "2", "1"))

        # Expired but not yet removed: still in place, still receiving.
        time.sleep(3)
        self.assertLess(time.monotonic() - started, 25, "too slow to see the state before the pass")
        G.post(lab, 0, ["WLANEvent=AQID"])
        self.assertEqual(sorted(e.path for e in rx0.wait_events(6)[3:] + rx0b.wait_events(6)[3:]),
                         ["/default", "/infinite", "/long", "/negative", "/short", "/zero"])

        time.sleep(max(0.0, FIRST_PASS_DONE - (time.monotonic() - started)))
        G.barrier(lab)
        # The pass publishes what it removed, down to 0 on LAN 2.
        self.assertEqual(counts(), ("2", "1", "0"))
        G.post(lab, 0, ["WLANEvent=BAUG"])
        self.assertEqual(sorted(e.path for e in rx0b.wait_events(8)[6:]), ["/infinite", "/long"])
        self.assertEqual((len(rx0.events), len(rx0b.events)), (6, 8))

        for name, sid in gone.items():
            index, sid = sid if isinstance(sid, tuple) else (0, sid)
            with self.subTest(gone=name):
                self.assertEqual(G.renew(lab, index, sid).status, 412)
        for name, sid in kept.items():
            index, sid = sid if isinstance(sid, tuple) else (0, sid)
            with self.subTest(kept=name):
                self.assertEqual(G.renew(lab, index, sid).status, 200)
        G.barrier(lab)
        self.assertEqual(counts(), ("2", "1", "0"))
        for index in range(3):
            F.assert_serves(self, lab, index)
        F.assert_same_fds(self, daemon, fds, "the expiry pass")


if __name__ == "__main__":
    unittest.main()
