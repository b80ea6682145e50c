"""Subscribers that accept the event connection and never answer, and ones
that never accept it. Each message to them costs the daemon its bounded
waits and no more: the daemon closes what it opened, keeps the silent
subscription, drops the one it could not reach twice in a row, and serves
the next request."""

import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S


class StuckSubscribers(unittest.TestCase):
    def test_silent_and_unaccepting_subscribers(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        G.attach(lab)
        ip = lab.client_ip(0)
        silent = G.receiver(self, lab, ip, mode="silent")
        unaccepting = G.receiver(self, lab, ip, mode="no-accept")
        answering = G.receiver(self, lab, ip)
        fds = F.fd_table(daemon)

        for rx in (silent, unaccepting, answering):
            reply = G.subscribe(lab, 0, rx.url("/cb"))
            self.assertEqual(reply.status, 200, reply)
            F.assert_serves(self, lab)
        silent.wait_closed(1)
        answering.wait_events(1)
        self.assertEqual(G.subc_num(lab, 0), "3")

        # A post reaches all three in turn, costing the waits of the two
        # stuck ones; a GET sent right after is served when that pass is done.
        L.control_send(lab, 0, f"notify * {G.SERVICE}\nWLANEvent={S.b64(b'posted')}\n")
        reply = H.get(lab, 0, H.DEVICE_PATH, timeout=30)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:100])

        G.barrier(lab)
        self.assertEqual([e.properties() for e in answering.events[1:]], [[("WLANEvent", S.b64(b"posted"))]])
        self.assertEqual([e.seq for e in silent.wait_events(2)], [0, 1])
        silent.wait_closed(2)  # the daemon gave up on the answer and closed
        # The unaccepting one, not reached on two deliveries in a row, is
        # dropped; the silent one took both connections and stays.
        self.assertEqual(G.subc_num(lab, 0), "2")
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the deliveries")
        F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
