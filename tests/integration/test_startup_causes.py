"""Start-up says why: a failed start names its step, interface and error
on standard error before "UPnP init failed"; an interface left out, and a
setting that does not fit the settings snapshot, are named once per start."""

import contextlib
import signal
import socket
import unittest

import lab as L

JOIN_LIMIT_HINT = "; the kernel allows net.ipv4.igmp_max_memberships joins per socket (20 by default)"
SNAPSHOT_FULL = "left out: the settings snapshot is full (512 bytes, 64 entries)"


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


if __name__ == "__main__":
    unittest.main()
