"""Subscription expiry in the real daemon. The expiry pass runs every 30
seconds from the engine's start, so every case shares one daemon and one
wait: short, negative, zero, default, long and infinite timeouts on two
interfaces, all subscribed right after the start and checked once the first
pass is over.
"""

import time
import unittest

import gena_support as G
import lab as L

# The first pass comes 30 seconds after the engine's start, at the next turn
# of the dispatch loop (which waits up to 1 second), on a clock of whole seconds.
FIRST_PASS_DONE = 30 + 1 + 1 + 1


class ExpiryTest(unittest.TestCase):
    def test_expired_subscriptions_go_at_the_next_pass(self):
        lab = L.Lab.for_test(self, lans=2, nvram={"upnp_sub_timeout": "2"})
        lab.start_daemon()
        started = time.monotonic()
        G.attach(lab, 0)
        G.attach(lab, 1)
        rx0 = G.receiver(self, lab, lab.lan(0).peer_ip)
        rx1 = G.receiver(self, lab, lab.lan(1).peer_ip)

        def sub(index, rx, name, timeout):
            reply = G.subscribe(lab, index, rx.url("/" + name), timeout)
            self.assertEqual(reply.status, 200, reply)
            return reply.sid

        gone = {
            "short": sub(0, rx0, "short", "Second-1"),
            "negative": sub(0, rx0, "negative", "Second--5"),
            "zero": sub(0, rx0, "zero", "Second-0"),        # the setting's 2 seconds
            "default": sub(0, rx0, "default", None),         # likewise
            "lan1-short": (1, sub(1, rx1, "lan1-short", "Second-1")),
        }
        kept = {
            "long": sub(0, rx0, "long", "Second-600"),
            "infinite": sub(0, rx0, "infinite", "Second-infinite"),
            "lan1-long": (1, sub(1, rx1, "lan1-long", "Second-600")),
        }
        rx0.wait_events(6)
        rx1.wait_events(2)
        self.assertEqual((G.subc_num(lab, 0), G.subc_num(lab, 1)), ("6", "2"))

        # Expired but not yet removed: still in place, still receiving.
        time.sleep(3)
        self.assertLess(time.monotonic() - started, 25, "too slow to see the state before the pass")
        G.post(lab, 0, ["WLANEvent=AQID"])
        self.assertEqual(sorted(e.path for e in rx0.wait_events(12)[6:]),
                         ["/default", "/infinite", "/long", "/negative", "/short", "/zero"])

        time.sleep(max(0.0, FIRST_PASS_DONE - (time.monotonic() - started)))
        G.barrier(lab)
        # The pass removes without lowering the published counts.
        self.assertEqual((G.subc_num(lab, 0), G.subc_num(lab, 1)), ("6", "2"))
        G.post(lab, 0, ["WLANEvent=BAUG"])
        self.assertEqual(sorted(e.path for e in rx0.wait_events(14)[12:]), ["/infinite", "/long"])
        self.assertEqual(len(rx0.events), 14)

        for name, sid in gone.items():
            index, sid = sid if isinstance(sid, tuple) else (0, sid)
            with self.subTest(gone=name):
                self.assertEqual(G.renew(lab, index, sid).status, 412)
        for name, sid in kept.items():
            index, sid = sid if isinstance(sid, tuple) else (0, sid)
            with self.subTest(kept=name):
                self.assertEqual(G.renew(lab, index, sid).status, 200)
        # A renewal publishes the count as it now is.
        G.barrier(lab)
        self.assertEqual((G.subc_num(lab, 0), G.subc_num(lab, 1)), ("2", "1"))


if __name__ == "__main__":
    unittest.main()
