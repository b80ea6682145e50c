"""Interfaces that go down or away while the daemon serves them: no crash,
no busy loop (the periodic advertisements run every pass here, so sends on
the lost interface fail every second), the other interface keeps serving,
and a restart brings up what exists. (An interface that comes back without a
restart: test_lan_follow.)"""

import signal
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S

# Advertise on every pass: every second a send on each interface.
EVERY_PASS = {"upnp_ad_time": "2"}


def lan_sockets(lab, daemon, index):
    """Local ports of the daemon's sockets that belong to LAN index."""
    lan = lab.lan(index)
    out = []
    for s in lab.router_sockets():
        if daemon.pid not in s.pids:
            continue
        if s.local_ip == lan.ip or (s.local_ip == "127.0.0.1" and s.local_port in (40040 + index, 40100 + index)):
            out.append((s.proto, s.local_port))
    return sorted(out)


def post(lab, index, text):
    L.control_send(lab, index, f"notify * {G.SERVICE}\nWLANEvent={S.b64(text)}\n")


def recreate(lab, index):
    # Built as the lab built it at the start.
    lan = lab.lan(index)
    lab._make_lan(lan)
    lab._wait_carrier(lan)


class InterfaceLoss(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = F.Scenarios({
            "down and up": cls.down_and_up,
            "deleted, restart, back": cls.deleted_restart_back,
            "the only one deleted": cls.only_one_deleted,
        })

    @classmethod
    def two_lans_subscribed_on_lan1(cls, t):
        """A daemon attached on two LANs, with a subscriber on LAN 1."""
        lab = F.new_lab(cls, lans=2, nvram=EVERY_PASS)
        daemon = lab.start_daemon()
        F.attach(lab, 0)
        F.attach(lab, 1)
        rx = G.EventReceiver(lab, lab.client_ip(1))
        cls.addClassCleanup(rx.close)
        t.assertEqual(G.subscribe(lab, 1, rx.url("/cb")).status, 200)
        return lab, daemon, rx

    @classmethod
    def down_and_up(cls, t):
        lab, daemon, rx = cls.two_lans_subscribed_on_lan1(t)
        rx.wait_events(1)
        fds = F.fd_table(daemon)

        lab.ip(lab.router_ns, "link", "set", "lan1", "down")
        post(lab, 1, b"over a link that is down")  # its subscriber is unreachable now
        F.assert_serves(t, lab, 0)
        F.assert_paced(t, daemon, what="LAN 1 down")
        F.assert_serves(t, lab, 0)

        lab.ip(lab.router_ns, "link", "set", "lan1", "up")
        lab._wait_carrier(lab.lan(1))
        L.wait_until(lambda: H.served(lab, 1), 10, message="LAN 1 serving again")
        F.assert_serves(t, lab, 1)
        # The subscription survived; the event posted while down was lost.
        post(lab, 1, b"back")
        events = rx.wait_events(2)
        t.assertEqual(events[-1].properties(), [("WLANEvent", S.b64(b"back"))])
        G.barrier(lab, 1)  # the delivery's connection is closed
        F.assert_same_fds(t, daemon, fds, "the link going down and up")
        F.stop_clean(t, lab, daemon)

    @classmethod
    def deleted_restart_back(cls, t):
        lab, daemon, rx = cls.two_lans_subscribed_on_lan1(t)
        fds = F.fd_table(daemon)
        lan1 = lan_sockets(lab, daemon, 1)
        t.assertEqual(lan1, [("tcp", 1780), ("udp", 40041), ("udp", 40101)])

        lab.ip(lab.router_ns, "link", "del", "lan1")
        # The daemon follows: LAN 1 keeps its control socket and relay pair
        # for its return, and loses its HTTP socket with its address.
        lost = ("zavupnp: LAN 1 (lan1) not served: interface probe failed: No such device; "
                "served again when it is back\n")
        daemon.wait_for_output(lost, stream="stderr")
        t.assertEqual(lan_sockets(lab, daemon, 1), [("udp", 40041), ("udp", 40101)])
        post(lab, 1, b"to a subscriber behind a deleted link")
        F.assert_serves(t, lab, 0)
        F.assert_paced(t, daemon, what="LAN 1 deleted")
        t.assertEqual(len(F.fd_table(daemon)), len(fds) - 1, "descriptors after the deletion")

        # A restart brings up LAN 0 alone.
        daemon.signal(signal.SIGUSR1)
        daemon.wait_ready(count=2)
        gone = lost + "zavupnp: LAN 1 (lan1) skipped: interface probe failed: No such device\n"
        t.assertEqual(daemon.stderr, gone)
        t.assertEqual(lab.pid_from_file(), daemon.pid)
        F.attach(lab, 0)
        F.assert_serves(t, lab, 0)
        t.assertEqual(lan_sockets(lab, daemon, 1), [])
        sockets = [f for f in F.fd_shape(F.fd_table(daemon)) if f == "socket"]
        # LAN 1's HTTP and control sockets and its relay pair are gone.
        t.assertEqual(len(sockets), F.fd_shape(fds).count("socket") - 4)
        F.assert_paced(t, daemon, seconds=2, what="after the restart")

        # Back again, and the next restart serves both.
        recreate(lab, 1)
        daemon.signal(signal.SIGUSR1)
        daemon.wait_ready(count=3)
        F.attach(lab, 0)
        F.attach(lab, 1)
        F.assert_serves(t, lab, 0)
        F.assert_serves(t, lab, 1)
        F.assert_same_fd_shape(t, daemon, fds)
        F.stop_clean(t, lab, daemon, stderr=gone)

    @classmethod
    def only_one_deleted(cls, t):
        lab = F.new_lab(cls)
        daemon = lab.start_daemon()
        F.attach(lab, 0)
        lab.ip(lab.router_ns, "link", "del", "lan0")
        lost = ("zavupnp: LAN 0 (lan0) not served: interface probe failed: No such device; "
                "served again when it is back\n")
        daemon.wait_for_output(lost, stream="stderr")
        L.control_send(lab, 0, "detach WFADevice.xml")
        L.control_send(lab, 0, "attach WFADevice.xml")
        S.settle(0.5)  # no HTTP left to confirm the commands by
        F.assert_paced(t, daemon, seconds=2, what="the only LAN deleted")
        t.assertTrue(daemon.alive())
        # Nothing left to serve: the restart fails, and the daemon ends for
        # its supervisor to start it again.
        daemon.signal(signal.SIGUSR1)
        t.assertEqual(daemon.wait(), 1, daemon.describe())
        t.assertIn(L.INIT_FAILED, daemon.stdout)
        t.assertEqual(daemon.stderr, lost + "zavupnp: LAN 0 (lan0) skipped: interface probe failed: No such device\n"
                                            "zavupnp: interface probe failed: no LAN interface came up\n")
        t.assertIsNone(lab.read_pid_file())

    def test_link_down_and_up(self):
        self.runs.result("down and up")

    def test_deleted_then_restart_serves_what_exists(self):
        self.runs.result("deleted, restart, back")

    def test_only_interface_deleted_then_restart_stops(self):
        self.runs.result("the only one deleted")


if __name__ == "__main__":
    unittest.main()
