"""Junk on the local control sockets: random bytes, NUL bytes, datagrams of
8192 bytes and up to the largest UDP payload, and half commands. All of it
is ignored: an attached device stays attached, a detached one detached, a
subscriber gets no event from it, and the daemon keeps its descriptors."""

import random
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S

SERVICE = G.SERVICE
LARGEST_UDP = 65507


def junk():
    rnd = random.Random(20240611)  # fixed: a failure names the same bytes every run

    def noise(n):
        return bytes(rnd.randrange(256) for _ in range(n))

    out = [noise(rnd.randrange(1, 300)) for _ in range(20)]
    out += [word + noise(rnd.randrange(1, 200)) for word in (b"attach ", b"detach ", b"notify ", b"notify * ")
            for _ in range(3)]
    out += [
        b"\0", b"\0" * 7, b"\0" * 8192,
        b"attach\0WFADevice.xml", b"attach \0WFADevice.xml", b"notify *\0" + SERVICE.encode() + b"\nWLANEvent=AAAA",
        b"x" * 8192, b"x" * 8193, noise(LARGEST_UDP), b"notify * " + b"y" * (LARGEST_UDP - 9),
        b"attach", b"attach ", b"detach", b"detach ", b"notify", b"notify ", b"notify *", b"notify * ",
        b"notify * svc", b"notify * " + SERVICE.encode(), b"notify * " + SERVICE.encode() + b"\n",
        b"notify  " + SERVICE.encode() + b"\n", b"notify * svc\nWLANEvent=AAAA\n",
        b"detach WFADevice.xm", b"attach WFADevice.xm", b"detach WFADevice.xml.", b"attach WFADevice.xmlx",
    ]
    return out


def drain(t, lab, index, queued, served):
    """One GET per queued datagram, and one more: the daemon reads at most
    one control datagram of an interface per pass, and every GET is served
    in a pass of its own, so by the last reply every datagram has been
    read. Every reply shows the device still in the state it was."""
    for n in range(queued + 1):
        t.assertEqual(H.served(lab, index), served, f"LAN {index} after {n} passes")


class ControlJunk(unittest.TestCase):
    def test_junk_changes_nothing(self):
        lab = L.Lab.for_test(self, lans=2)
        daemon = lab.start_daemon()
        G.attach(lab, 0)  # LAN 1 stays detached
        rx = G.receiver(self, lab, lab.client_ip(0))
        sub = G.subscribe(lab, 0, rx.url("/cb"))
        self.assertEqual(sub.status, 200, sub)
        rx.wait_events(1)
        self.assertEqual(G.subc_num(lab, 0), "1")
        fds = F.fd_table(daemon)

        datagrams = junk()
        for d in datagrams:
            L.control_send(lab, 1, d)
            L.control_send(lab, 0, d)
        drain(self, lab, 1, len(datagrams), False)
        drain(self, lab, 0, len(datagrams), True)
        self.assertEqual(len(rx.events), 1, rx.events)

        # The subscription is as it was: renewable under its SID, counted
        # once, and the next post is its first event after the initial one.
        renewed = G.renew(lab, 0, sub.sid)
        self.assertEqual((renewed.status, renewed.sid), (200, sub.sid), renewed)
        G.post(lab, 0, ["WLANEvent=" + S.b64(b"after the junk")])
        events = rx.wait_events(2)
        self.assertEqual([(e.seq, e.properties()) for e in events[1:]],
                         [(1, [("WLANEvent", S.b64(b"after the junk"))])])
        self.assertEqual(G.subc_num(lab, 0), "1")

        F.assert_serves(self, lab, 0)
        self.assertFalse(H.served(lab, 1))
        F.assert_same_fds(self, daemon, fds, "the junk commands")
        F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
