"""What a start brings up, and what it says. Every LAN named in the settings
snapshot that can be served gets its HTTP socket (at the port setting), its
control socket and the SSDP group; an interface that cannot be served is
skipped with one line, and so is a LAN index whose loopback ports meet
those of one already up; a start that brings up nothing, or whose socket is
taken, fails and says which step failed, where and why, before "UPnP init
failed". An interface left out, a setting that does not fit the snapshot
and a lan_hwaddr that gives no MAC address (the UUID then comes from six
zero bytes, the same on every such router) are each named once per start."""

import contextlib
import signal
import socket
import unittest

import fault_support as F
import http_support as H
import lab as L

JOIN_LIMIT_HINT = "; the kernel allows net.ipv4.igmp_max_memberships joins per socket (20 by default)"
SNAPSHOT_FULL = "left out: the settings snapshot is full (512 bytes, 64 entries)"
ZERO = "00:00:00:00:00:00"


def assert_start_fails(t, lab, msg=""):
    d = lab.start_daemon(wait_ready=False)
    status = d.wait()
    t.assertIn(L.INIT_FAILED, d.stdout, f"{msg}\n{d.describe()}")
    t.assertNotIn(L.READY, d.stdout, msg)
    t.assertEqual(status, 1, f"{msg}\n{d.describe()}")  # the engine did not come up
    t.assertIsNone(lab.read_pid_file(), f"{msg}: pid file left behind")


def failed_start(test, lab):
    """Start a daemon that must fail; its standard error."""
    d = lab.start_daemon(wait_ready=False)
    test.assertEqual(d.wait(), 1, d.describe())  # the engine did not come up
    test.assertEqual(d.stdout, L.INIT_FAILED + "\n", d.describe())
    test.assertIsNone(lab.read_pid_file())
    return d.stderr


def restart(daemon, count):
    daemon.signal(signal.SIGUSR1)
    daemon.wait_ready(count=count)


def hwaddr_line(why):
    return f"zavupnp: setting lan_hwaddr {why}: the device UUID comes from six zero bytes\n"


class InterfaceTest(unittest.TestCase):
    def test_http_port_setting(self):
        for value, expect in ((None, L.DEFAULT_HTTP_PORT), ("18090", 18090), ("abc", "kernel")):
            with self.subTest(upnp_port=value):
                lab = L.Lab.for_test(self, nvram={"upnp_port": value} if value else None)
                ip = lab.router_ip(0)
                d = lab.start_daemon()
                ports = H.listener_ports(lab, ip)
                self.assertEqual(len(ports), 1, lab.tcp_listeners())
                if expect == "kernel":
                    self.assertNotIn(ports[0], (0, L.DEFAULT_HTTP_PORT))
                else:
                    self.assertEqual(ports[0], expect)
                self.assertTrue(H.reachable(lab, ip, ports[0]))
                self.assertEqual(d.stop(), 0)

    def test_sockets_of_two_interfaces(self):
        lab = L.Lab.for_test(self, lans=2)
        d = lab.start_daemon()
        socks = [s for s in lab.router_sockets() if s.state != "TIME-WAIT"]
        for s in socks:
            self.assertEqual(s.pids, [d.pid], f"socket not the daemon's: {s}")
        tcp = sorted((s.local_ip, s.local_port) for s in socks if s.proto == "tcp")
        udp = sorted((s.local_ip, s.local_port) for s in socks if s.proto == "udp")
        self.assertEqual(tcp, [("192.168.10.1", L.DEFAULT_HTTP_PORT), ("192.168.11.1", L.DEFAULT_HTTP_PORT)])
        self.assertEqual(udp, [("0.0.0.0", L.SSDP_PORT), ("127.0.0.1", 40100), ("127.0.0.1", 40101)])
        for s in socks:
            if s.proto == "tcp":
                self.assertEqual(s.state, "LISTEN")
                self.assertGreaterEqual(s.backlog, 10, s)
        for lan in lab.lans:
            self.assertIn(L.SSDP_GROUP, lab.multicast_groups(lan.name), lan)
        for lan in lab.lans:
            self.assertTrue(H.reachable(lab, lan.ip, L.DEFAULT_HTTP_PORT))
        self.assertEqual(d.stop(), 0)
        for lan in lab.lans:
            self.assertNotIn(L.SSDP_GROUP, lab.multicast_groups(lan.name), lan)

    def test_unusable_interface_is_skipped(self):
        # LAN 0 cannot be served; LAN 1 still comes up alone.
        cases = {
            "zero MAC": {"mac": "00:00:00:00:00:00"},
            "no such interface": {"missing": True},
            "no address": {"addr": None},
            "not named in NVRAM": {"nvram": False},
        }
        for case, spec in cases.items():
            with self.subTest(case=case):
                lab = L.Lab.for_test(self, lans=[dict(spec, index=0), {"index": 1}])
                d = lab.start_daemon()
                socks = lab.router_sockets()
                tcp = sorted((s.local_ip, s.local_port) for s in socks if s.proto == "tcp" and s.state == "LISTEN")
                udp = sorted((s.local_ip, s.local_port) for s in socks if s.proto == "udp")
                self.assertEqual(tcp, [("192.168.11.1", L.DEFAULT_HTTP_PORT)])
                self.assertEqual(udp, [("0.0.0.0", L.SSDP_PORT), ("127.0.0.1", 40101)])
                self.assertIn(L.SSDP_GROUP, lab.multicast_groups("lan1"))
                if not spec.get("missing"):
                    self.assertNotIn(L.SSDP_GROUP, lab.multicast_groups("lan0"))
                self.assertEqual(d.stop(), 0)

    def test_start_fails_without_usable_interface(self):
        cases = {
            "zero MAC only": dict(lans=[{"mac": "00:00:00:00:00:00"}]),
            "missing only": dict(lans=[{"missing": True}]),
            "no address only": dict(lans=[{"addr": None}]),
            "no lan_ifname": dict(nvram={"lan_ifname": None}),
            # A name of 16 characters names no Linux interface, not even the
            # one that its first 15 characters name.
            "name of 16 characters": dict(lans=[{"name": "lan0-fifteen-ch"}],
                                          nvram={"lan_ifname": "lan0-fifteen-chX"}),
        }
        for case, kw in cases.items():
            with self.subTest(case=case):
                assert_start_fails(self, L.Lab.for_test(self, **kw), case)

    def test_start_fails_when_a_port_is_taken(self):
        # Sockets held in the router namespace without SO_REUSEADDR block the
        # daemon's bind even though it sets SO_REUSEADDR itself.
        cases = {
            "HTTP": (socket.SOCK_STREAM, ("192.168.10.1", L.DEFAULT_HTTP_PORT)),
            "SSDP": (socket.SOCK_DGRAM, ("0.0.0.0", L.SSDP_PORT)),
            "control": (socket.SOCK_DGRAM, ("127.0.0.1", L.CONTROL_PORT_BASE)),
        }
        for case, (kind, addr) in cases.items():
            with self.subTest(port=case):
                lab = L.Lab.for_test(self)
                blocker = lab.router_socket(socket.AF_INET, kind)
                self.addCleanup(blocker.close)
                blocker.bind(addr)
                if kind == socket.SOCK_STREAM:
                    blocker.listen(1)
                assert_start_fails(self, lab, case)


class FailedStart(unittest.TestCase):
    def test_port_already_taken(self):
        # Each socket the start opens, taken first by the test in the router
        # namespace (without SO_REUSEADDR, so the daemon's bind is refused).
        cases = (
            ("SSDP", socket.SOCK_DGRAM, lambda lab: ("0.0.0.0", L.SSDP_PORT),
             "zavupnp: SSDP socket failed: Address already in use\n"),
            ("HTTP", socket.SOCK_STREAM, lambda lab: (lab.router_ip(0), L.DEFAULT_HTTP_PORT),
             "zavupnp: HTTP socket failed on lan0 (LAN 0): Address already in use\n"),
            ("control", socket.SOCK_DGRAM, lambda lab: ("127.0.0.1", L.CONTROL_PORT_BASE),
             "zavupnp: control socket failed on lan0 (LAN 0): Address already in use\n"),
        )
        for name, kind, where, line in cases:
            with self.subTest(name), contextlib.ExitStack() as stack:
                lab = L.Lab.for_test(self)
                s = stack.enter_context(lab.router_socket(socket.AF_INET, kind))
                s.bind(where(lab))
                if kind == socket.SOCK_STREAM:
                    s.listen(1)
                self.assertEqual(failed_start(self, lab), line)

    def test_missing_interface(self):
        # Named in NVRAM, no such link: skipped; with nothing else, the start fails.
        lab = L.Lab.for_test(self, lans=[L.Lan(0, missing=True)])
        self.assertEqual(failed_start(self, lab),
                         "zavupnp: LAN 0 (lan0) skipped: interface probe failed: No such device\n"
                         "zavupnp: interface probe failed: no LAN interface came up\n")

    def test_no_interface_named(self):
        lab = L.Lab.for_test(self, nvram={"lan_ifname": None})
        self.assertEqual(failed_start(self, lab),
                         "zavupnp: settings snapshot failed: it names no LAN interface (lan_ifname, lan<N>_ifname)\n")

    def test_join_limit_of_the_kernel(self):
        # The kernel's default of 20 memberships per socket: LANs 0 to 19 come
        # up, the 21st join is refused, and the start fails there.
        lab = L.Lab.for_test(self, lans=21)
        limit = lab.run_in_router(["sysctl", "-n", "net.ipv4.igmp_max_memberships"]).stdout.strip()
        self.assertEqual(limit, "20")
        self.assertEqual(failed_start(self, lab),
                         "zavupnp: multicast join failed on lan20 (LAN 20): No buffer space available"
                         + JOIN_LIMIT_HINT + "\n")


class LeftOut(unittest.TestCase):
    def test_interfaces_skipped_once_per_start(self):
        lab = L.Lab.for_test(self, lans=[L.Lan(0), L.Lan(1, mac="00:00:00:00:00:00"), L.Lan(2, addr=None)])
        d = lab.start_daemon()
        lines = ("zavupnp: LAN 1 (lan1) skipped: its MAC address is all zero\n"
                 "zavupnp: LAN 2 (lan2) skipped: interface probe failed: Cannot assign requested address\n")
        self.assertEqual(d.stderr, lines)
        restart(d, 2)
        self.assertEqual(d.stderr, lines * 2)

    def test_setting_left_out_of_a_full_snapshot(self):
        # LAN 0 exists; 40 more names fill the 512 bytes. Those that fit are
        # probed and skipped, the rest are left out, each named once per start.
        names = {f"lan{i}_ifname": f"nolan{i}" for i in range(1, 41)}
        lab = L.Lab.for_test(self, nvram=names)
        d = lab.start_daemon()
        first = d.stderr
        lines = first.splitlines()
        left = [ln for ln in lines if ln.endswith(SNAPSHOT_FULL)]
        skipped = [ln for ln in lines if " skipped: " in ln]
        self.assertEqual(len(left) + len(skipped), 40, first)
        self.assertEqual(left[0], f"zavupnp: setting lan{len(skipped) + 1}_ifname " + SNAPSHOT_FULL)
        self.assertEqual(left[-1], "zavupnp: setting lan40_ifname " + SNAPSHOT_FULL)
        self.assertEqual(skipped[0], "zavupnp: LAN 1 (nolan1) skipped: interface probe failed: No such device")
        # What did fit is exactly the text the snapshot holds.
        used = len("lan_hwaddr=" + L.DEFAULT_HWADDR + "\n") + len("lan0_ifname=lan0\n")
        used += sum(len(f"lan{i}_ifname=nolan{i}\n") for i in range(1, len(skipped) + 1))
        nxt = len(f"lan{len(skipped) + 1}_ifname=nolan{len(skipped) + 1}\n")
        self.assertLessEqual(used + 1, 512)
        self.assertGreater(used + nxt + 1, 512)
        restart(d, 2)
        self.assertEqual(d.stderr, first * 2)


class LoopbackPorts(unittest.TestCase):
    """Index i listens on 40100+i and 40040+i and sends to 40000+i: indexes
    40, 60 and 100 apart meet. The later one is skipped with one line."""

    def test_an_index_whose_ports_meet_those_of_one_up_is_skipped(self):
        for other in (40, 60, 100):
            with self.subTest(other=other):
                lab = L.Lab.for_test(self, lans=[{"index": 0}, {"index": other}])
                daemon = lab.start_daemon()
                self.assertEqual(daemon.stderr,
                                 f"zavupnp: LAN {other} (lan{other}) skipped: its loopback ports meet those of LAN 0\n")
                # LAN 0 is served and attachable on 40100; the other has no socket at all.
                F.attach(lab, 0)
                fds = F.fd_table(daemon)
                ours = [(s.local_ip, s.local_port) for s in lab.router_sockets() if daemon.pid in s.pids]
                self.assertIn(("127.0.0.1", 40100), ours)
                self.assertIn(("127.0.0.1", 40040), ours)
                self.assertNotIn(("127.0.0.1", 40100 + other), ours)
                self.assertNotIn((lab.router_ip(other), L.DEFAULT_HTTP_PORT), ours)
                F.assert_serves(self, lab, 0)
                F.assert_same_fds(self, daemon, fds, "serving LAN 0")
                self.assertEqual(daemon.stop(), 0, daemon.describe())
                self.assertEqual(daemon.stderr.count("\n"), 1, daemon.describe())

    def test_indexes_whose_ports_do_not_meet_are_both_served(self):
        lab = L.Lab.for_test(self, lans=[{"index": 0}, {"index": 39}])
        daemon = lab.start_daemon()
        for index in (0, 39):
            F.attach(lab, index)
            F.assert_serves(self, lab, index)
        F.stop_clean(self, lab, daemon)


class LanHwaddr(unittest.TestCase):
    CASES = [
        # value (None: unset), the line, the MAC the UUID is made from
        (None, hwaddr_line("is not set"), ZERO),
        ("", hwaddr_line("is not a MAC address"), ZERO),
        ("zz:11:22:33:44:55", hwaddr_line("is not a MAC address"), ZERO),
        ("02:00:00:00:00", hwaddr_line("is not a MAC address"), ZERO),
        (ZERO, hwaddr_line("is not a MAC address"), ZERO),
        ("02:00:5E:10:00:01", "", "02:00:5e:10:00:01"),
    ]

    def test_said_once_per_engine_start(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        said = ""
        starts = 1
        for value, expected, mac in self.CASES:
            with self.subTest(value=value):
                if value is None:
                    lab.nvram_unset("lan_hwaddr")
                else:
                    lab.nvram_set("lan_hwaddr", value)
                for _ in range(2):
                    starts += 1
                    daemon.signal(signal.SIGUSR1)
                    daemon.wait_ready(count=starts)
                    said += expected
                    self.assertEqual(daemon.stderr, said, daemon.describe())
                F.attach(lab)
                self.assertIn(f"<UDN>uuid:{H.device_uuid(mac)}</UDN>".encode(), H.get(lab, 0, H.DEVICE_PATH))
        fds = F.fd_table(daemon)
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the requests")
        F.stop_clean(self, lab, daemon, stderr=said)


if __name__ == "__main__":
    unittest.main()
