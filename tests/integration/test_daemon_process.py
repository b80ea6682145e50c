"""The process around the engine: pid file, command line, signals, restart
with fresh settings, and the sockets every interface gets at start-up."""

import os
import signal
import socket
import unittest

import lab as L

STARTED = "upnp/linux/linux_main: UPnP has been started"


def socket_fds(daemon):
    return sorted(t for t in daemon.open_fds() if t.startswith("socket:"))


class DaemonCase(unittest.TestCase):
    def make_lab(self, **kw):
        return L.Lab.for_test(self, **kw)

    def assert_start_fails(self, lab, msg=""):
        d = lab.start_daemon(wait_ready=False)
        status = d.wait()
        self.assertIn(L.INIT_FAILED, d.stdout, f"{msg}\n{d.describe()}")
        self.assertNotIn(L.READY, d.stdout, msg)
        self.assertEqual(status, 1, f"{msg}\n{d.describe()}")  # the engine did not come up
        self.assertIsNone(lab.read_pid_file(), f"{msg}: pid file left behind")


class PidFileTest(DaemonCase):
    def test_second_start_is_refused(self):
        # A pid file left behind is taken over: see test_pid_file.
        lab = self.make_lab()
        first = lab.start_daemon()
        before = os.stat(lab.pid_file)
        content = lab.read_pid_file()
        second = lab.start_daemon(wait_ready=False)
        self.assertEqual(second.wait(), 255, second.describe())
        self.assertEqual(second.stderr.count(STARTED), 1, second.describe())
        self.assertNotIn(L.READY, second.stdout)
        after = os.stat(lab.pid_file)
        self.assertEqual(lab.read_pid_file(), content)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertTrue(first.alive())
        self.assertEqual(lab.pid_from_file(), first.pid)

    def test_run_in_router_sees_pid_file(self):
        lab = self.make_lab()
        d = lab.start_daemon()
        res = lab.run_in_router(["cat", L.PID_FILE])
        self.assertEqual(res.stdout, f"{d.pid}\n")


class CommandLineTest(DaemonCase):
    CASES = [
        # args, detached, usage line expected
        (["-W", "value", "-D"], True, False),
        (["-w", "-x", "-d"], True, False),       # any case; -W eats the next word
        (["--bogus"], False, True),
        (["-x", "-y", "zz"], False, True),       # several: one usage line
        (["-W", "-D"], False, False),            # -D is -W's value here
    ]

    def test_arguments(self):
        for args, detached, usage in self.CASES:
            with self.subTest(args=args):
                lab = self.make_lab()
                d = lab.start_daemon(args, detach=detached)
                usage_line = f"usage: {d.prog} -D\n"
                self.assertEqual(d.stderr.count(usage_line), 1 if usage else 0, d.describe())
                if not usage:
                    self.assertNotIn("usage:", d.stderr)
                self.assertEqual(lab.read_pid_file(), f"{d.pid}\n")
                if detached:
                    self.assertEqual(d.popen.wait(L.STOP_TIMEOUT), 0)
                    self.assertNotEqual(d.pid, d.popen.pid)
                else:
                    self.assertEqual(d.pid, d.popen.pid)
                self.assertTrue(d.alive())
                self.assertEqual(d.stop(), 0, d.describe())
                self.assertIsNone(lab.read_pid_file())


class SignalTest(DaemonCase):
    def test_stop_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                lab = self.make_lab()
                d = lab.start_daemon()
                d.signal(sig)
                self.assertEqual(d.wait(), 0, d.describe())
                self.assertIsNone(lab.read_pid_file())
                self.assertEqual([s for s in lab.router_sockets() if s.state != "TIME-WAIT"], [])

    def test_sigusr1_restarts_with_current_settings(self):
        lab = self.make_lab()
        ip = lab.router_ip(0)
        d = lab.start_daemon()
        pid = d.pid
        self.assertEqual(listener_ports(lab, ip), [L.DEFAULT_HTTP_PORT])
        fds = socket_fds(d)
        for n, port in enumerate((18080, 18081), start=2):
            lab.nvram_set("upnp_port", str(port))
            d.signal(signal.SIGUSR1)
            d.wait_ready(count=n)
            L.wait_until(lambda: listener_ports(lab, ip) == [port], 5,
                         message=lambda: f"listener on {port}: {lab.tcp_listeners()}")
            self.assertEqual(d.pid, pid)
            self.assertTrue(d.alive())
            self.assertEqual(lab.pid_from_file(), pid)
            self.assertEqual(len(socket_fds(d)), len(fds), "sockets leaked across restart")
            self.assertTrue(connect(lab, ip, port))
        self.assertEqual(d.stop(), 0)


def listener_ports(lab, ip):
    return sorted(s.local_port for s in lab.tcp_listeners() if s.local_ip == ip)


def connect(lab, ip, port):
    s = lab.client_socket()
    try:
        s.settimeout(5)
        s.connect((ip, port))
        return True
    finally:
        s.close()


class InterfaceTest(DaemonCase):
    def test_http_port_setting(self):
        for value, expect in ((None, L.DEFAULT_HTTP_PORT), ("18090", 18090), ("abc", "kernel")):
            with self.subTest(upnp_port=value):
                lab = self.make_lab(nvram={"upnp_port": value} if value else None)
                ip = lab.router_ip(0)
                d = lab.start_daemon()
                ports = listener_ports(lab, ip)
                self.assertEqual(len(ports), 1, lab.tcp_listeners())
                if expect == "kernel":
                    self.assertNotIn(ports[0], (0, L.DEFAULT_HTTP_PORT))
                else:
                    self.assertEqual(ports[0], expect)
                self.assertTrue(connect(lab, ip, ports[0]))
                self.assertEqual(d.stop(), 0)

    def test_sockets_of_two_interfaces(self):
        lab = self.make_lab(lans=2)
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
            self.assertTrue(connect(lab, lan.ip, L.DEFAULT_HTTP_PORT))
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
                lab = self.make_lab(lans=[dict(spec, index=0), {"index": 1}])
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
                self.assert_start_fails(self.make_lab(**kw), case)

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
                lab = self.make_lab()
                blocker = lab.router_socket(socket.AF_INET, kind)
                self.addCleanup(blocker.close)
                blocker.bind(addr)
                if kind == socket.SOCK_STREAM:
                    blocker.listen(1)
                self.assert_start_fails(lab, case)


if __name__ == "__main__":
    unittest.main()
