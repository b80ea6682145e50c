"""The LANs while the daemon serves them: the interfaces it follows, the
ones it loses, and many at once.

It follows an address that moves and an interface deleted and made again (a
bridge rebuilt): it takes the LAN's HTTP socket and group membership to the
new address and announces the new Location, with the device still attached
(no new attach), and says so in one line on standard error. Changes to
other interfaces, and to a served one that change nothing, cost no re-open;
a burst of notices ends in one re-probe. The router namespace allows the
SSDP socket one group membership per LAN, so a membership that the daemon
failed to leave shows at the next join.

An interface that goes down or away: no crash, no busy loop (the periodic
advertisements run every pass there, so sends on the lost interface fail
every second), the other interface keeps serving, and a restart brings up
what exists. And more LANs than the kernel's default join limit of 20: with
the router namespace's net.ipv4.igmp_max_memberships raised, 24 LANs are
served at once, each with its own address, and a control command acts on
its own LAN alone."""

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
# Advertise on every pass: every second a send on each interface.
EVERY_PASS = {"upnp_ad_time": "2"}
LANS = 24
ATTACH = b"attach " + P.DESCRIPTION.encode()
DETACH = b"detach " + P.DESCRIPTION.encode()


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


# --------------------------------------------------------------------------
# Followed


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


# --------------------------------------------------------------------------
# Lost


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


# --------------------------------------------------------------------------
# Many


class TwentyFourLans(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab = L.Lab(lans=LANS)
        cls.addClassCleanup(lab.close)
        lab.setup()
        lab.router_sysctl("net.ipv4.igmp_max_memberships", LANS + 8)
        cls.daemon = lab.start_daemon()

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop()
        if status != 0:
            raise AssertionError(f"daemon exited with {status}\n{cls.daemon.describe()}")

    def search(self, index):
        """Responses to ssdp:all from LAN index's client address."""
        s = P.Searcher(self.lab, self.lab.client_ip(index))
        self.addCleanup(s.close)
        s.send(P.msearch("ssdp:all"))
        return s

    def served(self):
        return [i for i in range(LANS) if H.served(self.lab, i)]

    def test_each_lan_served_alone_then_all(self):
        lab = self.lab
        self.assertEqual(self.daemon.stderr, "")
        self.assertEqual(self.served(), [])
        # attach on one LAN's control port: that LAN alone serves and answers.
        H.attach(lab, 17)
        self.assertEqual(self.served(), [17])
        quiet = [self.search(i) for i in range(LANS) if i != 17]
        self.assertEqual(len(self.search(17).responses(4)), 4)
        time.sleep(0.5)  # one wait for all the searches that must go unanswered
        self.assertEqual([s.pending() for s in quiet], [[]] * (LANS - 1))

        for i in range(LANS):
            if i != 17:
                H.control(lab, i, ATTACH)
        for i in range(LANS):
            H.wait_served(lab, i, True)
        searches = [self.search(i) for i in range(LANS)]
        for i, s in enumerate(searches):
            with self.subTest(lan=i):
                ip = lab.router_ip(i)
                got = s.responses(4)
                self.assertEqual(len(got), 4, got)
                self.assertEqual({L.header(L.parse_http_response(r)[2], "location") for r in got},
                                 {f"http://{ip}:1780/{P.DESCRIPTION}"})
                # The description, from the socket on the LAN's own address.
                status, _, _, body = L.parse_http_response(H.get(lab, i, "/" + P.DESCRIPTION))
                self.assertEqual(status, 200)
                self.assertIn(b"<deviceType>urn:schemas-wifialliance-org:device:WFADevice:1</deviceType>", body)

        # detach on one LAN's control port: the others go on serving.
        H.detach(lab, 5)
        self.assertEqual(self.served(), [i for i in range(LANS) if i != 5])


if __name__ == "__main__":
    unittest.main()
