"""Local control commands of the real daemon: attach and detach over
127.0.0.1:40100+index, seen through the documents that each interface serves
and the relay socket that an attachment opens; and junk on the control
sockets (random bytes, NUL bytes, datagrams of 8192 bytes and up to the
largest UDP payload, half commands), all of it ignored: an attached device
stays attached, a detached one detached, a subscriber gets no event from it,
and the daemon keeps its descriptors. (The notify command: test_gena.py.)"""

import random
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S

RELAY_PORT_BASE = 40040
NOT_FOUND = H.short_error("404 Not Found")
SERVICE = G.SERVICE
LARGEST_UDP = 65507

# Commands that name no device (or are no command): none may change anything.
NAMELESS = [
    b"WFADevice",
    b"wfadevice.xml",
    b"/WFADevice.xml",
    b" WFADevice.xml",
    b"WFADevice.xml ",
    b"WFADevice.xml\r",
    b"WFADevice.xml\r\n",
    b"WFADevice.xml\x00",
    b"WFADevice.xml\x00\n",
    b"WFADevice.xm",
    b"",
]


def bad_commands(word):
    upper = word.upper()
    title = word.capitalize()
    cmds = [word + b" " + name for name in NAMELESS]
    cmds += [upper + b" WFADevice.xml", title + b" WFADevice.xml", word + b"\tWFADevice.xml",
             word + b"WFADevice.xml", word, b"", b"x" * 9000]
    return cmds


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


class ControlTest(unittest.TestCase):
    def setUp(self):
        self.lab = L.Lab.for_test(self, lans=2)
        self.daemon = self.lab.start_daemon()

    def documents(self, index):
        """(device, service) replies of LAN index: 'served', or the raw reply."""
        out = []
        for path, want in ((H.DEVICE_PATH, None), (H.SERVICE_PATH, H.expected_service_description())):
            reply = H.get(self.lab, index, path)
            if reply.startswith(b"HTTP/1.1 200 OK\r\n"):
                _, _, doc = reply.partition(b"\r\n\r\n")
                if want is None:
                    want = H.expected_device_description()
                    doc = H.normalise_device_description(doc)
                self.assertEqual(doc, want, f"LAN {index} {path}")
                out.append("served")
            else:
                out.append(reply)
        return tuple(out)

    def assert_served(self, index, served):
        expected = ("served", "served") if served else (NOT_FOUND, NOT_FOUND)
        self.assertEqual(self.documents(index), expected, f"LAN {index}")

    def relay_ports(self):
        return sorted(s.local_port for s in self.lab.udp_sockets()
                      if s.local_ip == "127.0.0.1" and RELAY_PORT_BASE <= s.local_port < RELAY_PORT_BASE + 40)

    def settle(self):
        """Returns once every datagram sent so far to LAN 0's control socket
        has been handled: the daemon reads one per pass per socket and handles
        LAN 1 before LAN 0 in a pass, so a command to LAN 1 sent afterwards
        and seen done implies LAN 0's earlier one is done too (LAN 1's state
        is restored afterwards)."""
        was = H.served(self.lab, 1)
        H.control(self.lab, 1, b"detach WFADevice.xml" if was else b"attach WFADevice.xml")
        H.wait_served(self.lab, 1, not was)
        H.control(self.lab, 1, b"attach WFADevice.xml" if was else b"detach WFADevice.xml")
        H.wait_served(self.lab, 1, was)

    def assert_clean_stop(self):
        # Under the sanitizers a leak or fault left by the commands shows here.
        self.assertEqual(self.daemon.stop(), 0, self.daemon.describe())
        self.assertNotIn("Sanitizer", self.daemon.stderr)

    def test_attach_and_detach_act_on_the_receiving_interface_only(self):
        self.assert_served(0, False)
        self.assert_served(1, False)
        self.assertEqual(self.relay_ports(), [])

        H.attach(self.lab, 0, b"attach WFADevice.xml")
        self.assert_served(0, True)
        self.assert_served(1, False)
        self.assertEqual(self.relay_ports(), [RELAY_PORT_BASE])

        H.attach(self.lab, 1, b"attach WFADevice.xml\n")
        self.assert_served(1, True)
        self.assertEqual(self.relay_ports(), [RELAY_PORT_BASE, RELAY_PORT_BASE + 1])

        # Attaching again opens nothing new (settle() reopens LAN 1's relay
        # sockets, so the descriptors are counted, not compared).
        fds = len(self.daemon.open_fds())
        H.control(self.lab, 0, b"attach WFADevice.xml\nanything after the line")
        self.settle()
        self.assertEqual(len(self.daemon.open_fds()), fds)
        self.assertEqual(self.relay_ports(), [RELAY_PORT_BASE, RELAY_PORT_BASE + 1])
        self.assert_served(0, True)

        H.detach(self.lab, 0, b"detach WFADevice.xml")
        self.assert_served(0, False)
        self.assert_served(1, True)
        self.assertEqual(self.relay_ports(), [RELAY_PORT_BASE + 1])

        # A second detach changes nothing.
        H.control(self.lab, 0, b"detach WFADevice.xml")
        self.settle()
        self.assert_served(0, False)
        self.assert_served(1, True)

        H.detach(self.lab, 1, b"detach WFADevice.xml\n")
        self.assert_served(1, False)
        self.assertEqual(self.relay_ports(), [])

        # And the device can be attached again, by a datagram longer than
        # the daemon reads.
        H.attach(self.lab, 0, b"attach WFADevice.xml\n" + b"y" * 9000)
        self.assert_served(0, True)
        self.assert_clean_stop()

    def test_commands_that_name_no_device_change_nothing(self):
        for cmd in bad_commands(b"attach"):
            with self.subTest(cmd=cmd[:40]):
                H.control(self.lab, 0, cmd)
                self.settle()
                attached = H.served(self.lab, 0)
                if attached:  # undo, so that one fault fails one case only
                    H.detach(self.lab, 0)
                self.assertFalse(attached)

        H.attach(self.lab, 0)
        notify = [b"notify", b"notify *", b"notify * urn:schemas-wifialliance-org:service:WFAWLANConfig",
                  b"notify * urn:schemas-wifialliance-org:service:WFAWLANConfig\n",
                  b"notify * urn:schemas-wifialliance-org:service:WFAWLANConfig\nWLANEvent=AAAA\n\n\n"]
        for cmd in bad_commands(b"detach") + notify:
            with self.subTest(cmd=cmd[:40]):
                H.control(self.lab, 0, cmd)
                self.settle()
                attached = H.served(self.lab, 0)
                if not attached:
                    H.attach(self.lab, 0)
                self.assertTrue(attached)
        self.assert_served(0, True)
        self.assert_clean_stop()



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
