"""The daemon follows the interfaces of the LANs it serves: an address that
moves, an interface deleted and made again (a bridge rebuilt). It takes the
LAN's HTTP socket and group membership to the new address and announces the
new Location, with the device still attached (no new attach), and says so in
one line on standard error. Changes to other interfaces, and to a served one
that change nothing, cost no re-open; a burst of notices ends in one
re-probe.

The router namespace allows the SSDP socket one group membership per LAN, so
a membership that the daemon failed to leave shows at the next join."""

import re
import signal
import time
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S
import ssdp_support as P

# The bound the daemon keeps, from a change to searches answered at the new address.
FOLLOW_WITHIN = 3.0
DEVICE_ST = P.DEVICE_TYPE + ":1"


def served_at(lan, ip):
    return f"zavupnp: LAN {lan.index} ({lan.name}) now served at {ip}\n"


def not_served(lan, why):
    return f"zavupnp: LAN {lan.index} ({lan.name}) not served: {why}; served again when it is back\n"


def locations(responses):
    return {m.group(1) for r in responses for m in [re.search(rb"\r\nLocation: (\S+)\r\n", r)] if m}


def location(ip):
    return f"http://{ip}:{L.DEFAULT_HTTP_PORT}/{H.DEVICE_NAME}".encode()


def new_lab(test, **kw):
    lab = L.Lab.for_test(test, **kw)
    lab.router_sysctl("net.ipv4.igmp_max_memberships", len(lab.lans))
    return lab


def wait_line(test, daemon, text, since, timeout=FOLLOW_WITHIN):
    """Waits for a line on standard error that the daemon writes when it has
    followed a change made at `since` (monotonic), within FOLLOW_WITHIN."""
    daemon.wait_for_output(text, timeout=max(0.0, since + timeout - time.monotonic()), stream="stderr")


def assert_found_at(test, lab, index=0):
    """A search from the LAN is answered with the LAN's current address."""
    searcher = P.Searcher(lab, lab.client_ip(index))
    try:
        searcher.send(P.msearch(DEVICE_ST))
        responses = searcher.responses(1)
    finally:
        searcher.close()
    test.assertEqual(locations(responses), {location(lab.router_ip(index))}, responses)


def assert_announced(test, listener, ip):
    """The alive messages of the device, sent from ip with its Location."""
    if L.EMULATOR:
        return  # qemu-user cannot set IP_MULTICAST_IF: an emulated daemon multicasts nothing
    alive = listener.gather(4, source=ip, match=lambda d: b"NTS: ssdp:alive" in d.data)
    test.assertEqual(len(alive), 4, alive)
    test.assertEqual(locations(d.data for d in alive), {location(ip)})


def http_listeners(lab, daemon):
    return sorted((s.local_ip, s.local_port) for s in lab.tcp_listeners() if daemon.pid in s.pids)


def daemon_lines(daemon):
    return [line + "\n" for line in daemon.stderr.splitlines() if not line.startswith("zavupnp trace: ")]


class AddressMoves(unittest.TestCase):
    def test_followed_there_and_back(self):
        lab = new_lab(self)
        lan = lab.lan(0)
        daemon = lab.start_daemon()
        F.attach(lab)
        rx = G.receiver(self, lab, lab.client_ip(0))
        self.assertEqual(G.subscribe(lab, 0, rx.url("/cb")).status, 200)
        rx.wait_events(1)
        listener = P.Listener(lab)
        self.addCleanup(listener.close)
        fds = F.fd_table(daemon)
        said = []
        for n, addr in enumerate(("192.168.10.7/24", "192.168.10.1/24"), start=1):
            with self.subTest(addr):
                ip = addr.split("/")[0]
                since = time.monotonic()
                lab.set_lan_address(0, addr)
                wait_line(self, daemon, served_at(lan, ip), since)
                assert_found_at(self, lab)
                assert_announced(self, listener, ip)
                # No attach was sent: the description is served at once.
                self.assertTrue(H.served(lab, 0))
                self.assertEqual(http_listeners(lab, daemon), [(ip, L.DEFAULT_HTTP_PORT)])
                # The subscription is kept with the attachment.
                G.post(lab, 0, ["WLANEvent=" + S.b64(b"moved %d" % n)])
                self.assertEqual(rx.wait_events(n + 1)[-1].properties(), [("WLANEvent", S.b64(b"moved %d" % n))])
                # The address is removed and then added: on a busy machine
                # the daemon may see the two apart, and then says that the
                # LAN was without its address in between.
                new = daemon_lines(daemon)[len(said):]
                gap = not_served(lan, "interface probe failed: Cannot assign requested address")
                self.assertIn(new, ([served_at(lan, ip)], [gap, served_at(lan, ip)]))
                said += new
        F.assert_serves(self, lab)
        F.assert_same_fd_shape(self, daemon, fds, "the moves")
        F.stop_clean(self, lab, daemon, stderr="".join(said))


class InterfaceRemade(unittest.TestCase):
    def test_bridge_rebuilt(self):
        lab = new_lab(self, lans=[L.Lan(0, hosts=2)])
        lan = lab.lan(0)
        daemon = lab.start_daemon()
        F.attach(lab)
        listener = P.Listener(lab)
        self.addCleanup(listener.close)
        fds = F.fd_table(daemon)

        lab.delete_lan(0)
        gone = not_served(lan, "interface probe failed: No such device")
        daemon.wait_for_output(gone, stream="stderr")
        self.assertEqual(http_listeners(lab, daemon), [])
        since = time.monotonic()
        lab.recreate_lan(0)
        wait_line(self, daemon, served_at(lan, lan.ip), since)
        assert_found_at(self, lab)
        assert_announced(self, listener, lan.ip)
        self.assertIn(P.GROUP, lab.multicast_groups(lan.name))
        self.assertTrue(H.served(lab, 0))
        F.assert_serves(self, lab)
        F.assert_same_fd_shape(self, daemon, fds, "the rebuild")
        F.stop_clean(self, lab, daemon, stderr=gone + served_at(lan, lan.ip))


class LinkState(unittest.TestCase):
    @unittest.skipIf(L.EMULATOR, "qemu-user cannot set IP_MULTICAST_IF: an emulated daemon multicasts nothing")
    def test_alive_again_when_the_link_is_back(self):
        # A cable pulled and plugged back, or a bridge whose address came
        # before its link: what was announced meanwhile did not leave.
        lab = new_lab(self)
        lan = lab.lan(0)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        F.attach(lab)
        listener = P.Listener(lab)
        self.addCleanup(listener.close)
        fds = F.fd_table(daemon)
        lab.ip(lab.router_ns, "link", "set", lan.name, "down")
        daemon.wait_for_output(f" unchanged at {lan.ip}, link down\n", stream="stderr")
        lab.ip(lab.router_ns, "link", "set", lan.name, "up")
        lab._wait_carrier(lan)
        assert_announced(self, listener, lan.ip)
        self.assertIn(f" unchanged at {lan.ip}, link up\n", daemon.stderr)
        self.assertEqual(daemon_lines(daemon), [])
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the link down and up")
        S.stop_clean(daemon)


class Notices(unittest.TestCase):
    """The daemon is held (SIGSTOP) while the changes are made, so that it
    finds their notices queued together, as after a burst."""

    def setUp(self):
        self.lab = new_lab(self, lans=2)
        self.daemon = self.lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        F.attach(self.lab, 0)
        F.attach(self.lab, 1)

    def held(self, change):
        self.daemon.signal(signal.SIGSTOP)
        try:
            change()
        finally:
            self.daemon.signal(signal.SIGCONT)

    def reprobes(self):
        return re.findall(r"^zavupnp trace: iface (\S+) notices=(\d+) (.*)$", self.daemon.stderr, re.M)

    def test_gone_and_back_in_one_burst(self):
        lab, daemon = self.lab, self.daemon
        lan = lab.lan(0)
        fds = F.fd_table(daemon)

        def remake():
            for _ in range(2):
                lab.delete_lan(0)
                lab.recreate_lan(0)
        self.held(remake)
        daemon.wait_for_output(served_at(lan, lan.ip), stream="stderr")
        # One re-probe for all of it, of that LAN only; the kernel dropped
        # the membership with the link, so the LAN was brought up anew.
        (name, notices, outcome), = self.reprobes()
        self.assertEqual((name, outcome), (lan.name, f"-> served at {lan.ip}"))
        self.assertGreater(int(notices), 1)
        self.assertEqual(daemon_lines(daemon), [served_at(lan, lan.ip)])
        self.assertIn(P.GROUP, lab.multicast_groups(lan.name))
        assert_found_at(self, lab)
        F.assert_serves(self, lab, 0)
        F.assert_serves(self, lab, 1)
        F.assert_same_fd_shape(self, daemon, fds, "the burst")
        S.stop_clean(daemon)

    def test_other_interfaces_and_no_change_cost_no_reopen(self):
        lab, daemon = self.lab, self.daemon
        fds = F.fd_table(daemon)

        def elsewhere():
            # Another interface comes and goes with addresses, and a served
            # one changes something that does not matter here.
            r = lab.router_ns
            lab.ip(r, "link", "add", "other0", "type", "veth", "peer", "name", "other1")
            lab.ip(r, "addr", "add", "10.99.0.1/24", "dev", "other0")
            lab.ip(r, "link", "set", "other0", "up")
            lab.ip(r, "addr", "add", "10.99.1.1/24", "dev", "other0")
            lab.ip(r, "addr", "flush", "dev", "other0")
            lab.ip(r, "link", "del", "other0")
            lab.ip(r, "link", "set", "lan1", "mtu", "1400")
        self.held(elsewhere)
        L.wait_until(self.reprobes, L.START_TIMEOUT, message=lambda: daemon.describe())
        (name, _notices, outcome), = self.reprobes()
        self.assertEqual((name, outcome), ("lan1", f"unchanged at {lab.router_ip(1)}"))
        self.assertEqual(daemon_lines(daemon), [])
        F.assert_serves(self, lab, 0)
        F.assert_serves(self, lab, 1)
        # The same sockets throughout: nothing was opened again.
        F.assert_same_fds(self, daemon, fds, "the changes")
        S.stop_clean(daemon)


if __name__ == "__main__":
    unittest.main()
