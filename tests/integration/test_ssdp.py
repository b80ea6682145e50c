"""SSDP on the wire: the alive and byebye messages of an attachment, their
period, TTL and interface, and the answers (or silence) an M-SEARCH gets,
seen by a group listener and searchers in the client namespace; a real
SSDP client finding the device; and advertisement periods at the ends of the
integer range, which run without undefined arithmetic (run this file against
the sanitizer build to see that). (Which searches are answered, from where:
test_ssdp_access.py.)"""

import shutil
import signal
import socket
import subprocess
import time
import unittest

import fault_support as F
import lab as L
import ssdp_support as S

ATTACH = b"attach " + S.DESCRIPTION.encode()
DETACH = b"detach " + S.DESCRIPTION.encode()


class AdvertisementTest(unittest.TestCase):
    def start(self, lans=1, nvram=None):
        lab = L.Lab.for_test(self, lans=lans, nvram=nvram)
        daemon = lab.start_daemon()
        listener = S.Listener(lab, indexes=[lan.index for lan in lab.lans])
        self.addCleanup(listener.close)
        return lab, daemon, listener

    def test_attach_and_detach_send_their_messages_in_order(self):
        lab, daemon, listener = self.start()
        ip = lab.router_ip(0)
        uuid = S.device_uuid()
        L.control_send(lab, 0, ATTACH)
        alive = listener.gather(4, source=ip)
        self.assertEqual([d.data for d in alive],
                         [S.alive_text(ip, 1780, 300, nt, usn) for nt, usn in S.targets(uuid)])
        self.assertEqual([d.ttl for d in alive], [4] * 4)

        L.control_send(lab, 0, DETACH)
        bye = listener.gather(4, source=ip)
        self.assertEqual([d.data for d in bye], [S.byebye_text(nt, usn) for nt, usn in S.targets(uuid)])
        self.assertEqual(len(S.BYEBYE_HEADER), 65)
        self.assertEqual([d.ttl for d in bye], [4] * 4)
        self.assertEqual(daemon.stop(), 0)

    def test_port_80_and_server_settings(self):
        lab, _daemon, listener = self.start(nvram={"upnp_port": "80", "os_name": "Router OS",
                                                    "os_version": "9.9"})
        ip = lab.router_ip(0)
        L.control_send(lab, 0, ATTACH)
        alive = listener.gather(4, source=ip)
        self.assertEqual([d.data for d in alive],
                         [S.alive_text(ip, 80, 300, nt, usn, server="Router OS/9.9")
                          for nt, usn in S.targets(S.device_uuid())])
        searcher = S.Searcher(lab, lab.client_ip(0))
        self.addCleanup(searcher.close)
        searcher.send(S.msearch("upnp:rootdevice"))
        got = searcher.responses(1)
        self.assertEqual(len(got), 1)
        self.assertIn(f"\r\nLocation: http://{ip}/WFADevice.xml\r\n".encode(), got[0])
        self.assertIn(b"\r\nServer: POSIX UPnP/1.0 Router OS/9.9\r\n", got[0])

    def test_period_repeats_and_zero_stops(self):
        # Both labs run at once, so the waits overlap.
        repeating, _d1, listen_repeat = self.start(nvram={"upnp_ad_time": "3"})
        silent, _d2, listen_silent = self.start(nvram={"upnp_ad_time": "0"})
        uuid = S.device_uuid()
        L.control_send(repeating, 0, ATTACH)
        L.control_send(silent, 0, ATTACH)
        attached = time.monotonic()

        ip = repeating.router_ip(0)
        rounds = listen_repeat.gather(12, timeout=30, source=ip)
        one_round = [S.alive_text(ip, 1780, 3, nt, usn) for nt, usn in S.targets(uuid)]
        self.assertEqual([d.data for d in rounds], one_round * 3)

        ip = silent.router_ip(0)
        first = listen_silent.gather(4, source=ip)
        self.assertEqual([d.data for d in first],
                         [S.alive_text(ip, 1780, 0, nt, usn) for nt, usn in S.targets(uuid)])
        later = listen_silent.gather(None, timeout=max(0.0, attached + 6 - time.monotonic()), source=ip)
        self.assertEqual(later, [])

    def test_each_interface_sends_its_own(self):
        lab, _daemon, listener = self.start(lans=2)
        uuid = S.device_uuid()
        for index in (0, 1):
            L.control_send(lab, index, ATTACH)
        got = listener.gather(8)
        self.assertEqual(len(got), 8, got)
        for index in (0, 1):
            ip = lab.router_ip(index)
            mine = [d for d in got if listener.lan_of(d) == index]
            self.assertEqual([d.data for d in mine],
                             [S.alive_text(ip, 1780, 300, nt, usn) for nt, usn in S.targets(uuid)],
                             f"LAN {index}")
            self.assertEqual({d.src[0] for d in mine}, {ip})
            self.assertEqual([d.ttl for d in mine], [4] * 4)

        # Processes on the router itself hear them too: multicast loopback
        # stays on, though the daemon reads its own copies back.
        local = lab.router_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(local.close)
        local.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        local.bind((S.GROUP, S.PORT))
        for index in (0, 1):
            mreq = socket.inet_aton(S.GROUP) + socket.inet_aton(lab.router_ip(index))
            local.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        L.control_send(lab, 1, DETACH)
        bye = [d.data for d in S._gather(local, 4, 10.0, lambda d: d.src[0] == lab.router_ip(1))]
        self.assertEqual(bye, [S.byebye_text(nt, usn) for nt, usn in S.targets(uuid)])
        # The LAN's hosts hear the same; taken here, so that the gather below
        # waits for the alive messages of the attach and not for these.
        self.assertEqual([d.data for d in listener.gather(4, source=lab.router_ip(1))], bye)
        L.control_send(lab, 1, ATTACH)
        listener.gather(4, source=lab.router_ip(1))

        # A search on LAN 1 is answered there, with LAN 1's address.
        searcher = S.Searcher(lab, lab.client_ip(1))
        self.addCleanup(searcher.close)
        searcher.send(S.msearch("upnp:rootdevice"))
        answers = searcher.responses(1)
        self.assertEqual(len(answers), 1)
        self.assertIn(f"\r\nLocation: http://{lab.router_ip(1)}:1780/WFADevice.xml\r\n".encode(), answers[0])


class MSearchTest(unittest.TestCase):
    """One daemon with WFADevice attached on LAN 0 serves every search here."""

    OUTSIDE = "10.99.0.2"  # a client address outside every LAN subnet

    @classmethod
    def setUpClass(cls):
        cls.lab = L.Lab()
        cls.lab.setup()
        cls.addClassCleanup(cls.lab.close)
        lab = cls.lab
        cls.daemon = lab.start_daemon()
        cls.ip = lab.router_ip(0)
        cls.uuid = S.device_uuid()
        L.control_send(lab, 0, ATTACH)

        def answered():
            s = S.Searcher(lab, lab.client_ip(0))
            try:
                s.send(S.msearch("upnp:rootdevice"))
                return s.responses(1, timeout=1.0)
            finally:
                s.close()
        L.wait_until(answered, timeout=15, message="the attached device to answer a search")

    @classmethod
    def tearDownClass(cls):
        # After every search above the daemon still stops cleanly (under the
        # sanitizers: without a report or a leak).
        status = cls.daemon.stop()
        if status != 0:
            raise AssertionError(f"daemon exited with {status}\n{cls.daemon.describe()}")

    def searcher(self, ip=None):
        s = S.Searcher(self.lab, ip or self.lab.client_ip(0))
        self.addCleanup(s.close)
        return s

    def expected(self, got, rows):
        """The exact responses for rows of targets(), with each one's Date."""
        self.assertEqual(len(got), len(rows), got)
        t = S.targets(self.uuid)
        return [S.response_text(self.ip, 1780, 300, S.date_of(raw), *t[row]) for raw, row in zip(got, rows)]

    def test_search_all_gets_four_responses_in_order(self):
        s = self.searcher()
        s.send(S.msearch("ssdp:all"))
        got = s.responses(4)
        self.assertEqual(len(got), 4, got)
        for raw in got:
            self.assertTrue(S.date_is_now(S.date_of(raw)), raw)
        self.assertEqual(got, self.expected(got, [0, 1, 2, 3]))
        self.assertEqual(s.responses(None, 0.5), [])  # and no more

    def test_each_target_gets_its_one_response(self):
        cases = [
            ("upnp:rootdevice", 2),
            (f"uuid:{self.uuid}", 1),
            (f"{S.SERVICE_TYPE}:1", 3),
            (f"{S.DEVICE_TYPE}:1", 0),
        ]
        searchers = []
        for st, _row in cases:
            s = self.searcher()
            s.send(S.msearch(st))
            searchers.append(s)
        for (st, row), s in zip(cases, searchers):
            with self.subTest(st=st):
                got = s.responses(1)
                self.assertEqual(got, self.expected(got, [row]))
        time.sleep(0.5)
        for (st, _row), s in zip(cases, searchers):
            self.assertEqual(s.pending(), [], st)

    def test_unanswered_searches_and_notifies(self):
        host, man = "239.255.255.250:1900", '"ssdp:discover"'
        cases = [
            ("type without version", S.msearch(S.DEVICE_TYPE)),
            ("device type version 2", S.msearch(f"{S.DEVICE_TYPE}:2")),
            ("service type version 2", S.msearch(f"{S.SERVICE_TYPE}:2")),
            ("HOST with another port", S.msearch("ssdp:all", host="239.255.255.250:1901")),
            ("HOST with a trailing blank", S.msearch("ssdp:all", host=host + " ")),
            ("MAN without quotes", S.msearch("ssdp:all", man="ssdp:discover")),
            ("MX missing", S.msearch("ssdp:all", mx=None)),
            ("MX 0", S.msearch("ssdp:all", mx="0")),
            ("MX with trailing letters", S.msearch("ssdp:all", mx="2s")),
            ("ST missing", S.msearch(None)),
            ("URI not *", S.msearch("ssdp:all").replace(b"M-SEARCH * ", b"M-SEARCH / ")),
            ("another device's NOTIFY",
             b"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
             b"LOCATION: http://192.168.10.2:49152/desc.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
             b"SERVER: Linux/5 UPnP/1.0 Other/1\r\nUSN: uuid:1234::upnp:rootdevice\r\n\r\n"),
        ]
        sent = []
        for what, data in cases:
            s = self.searcher()
            s.send(data)
            sent.append((what, s))
        # The outside address sits on the LAN's wire, and the router has a
        # route back to it, so an answer to it would arrive if one were sent.
        # (Only for this test: other clients would pick it as their address.)
        lab = self.lab
        peer = f"{self.OUTSIDE}/32", "dev", lab.lan(0).peer_name
        lab.ip(lab.client_ns, "addr", "add", *peer)
        self.addCleanup(lab.ip, lab.client_ns, "addr", "del", *peer)
        lab.ip(lab.router_ns, "route", "add", f"{self.OUTSIDE}/32", "dev", lab.lan(0).name)
        self.addCleanup(lab.ip, lab.router_ns, "route", "del", f"{self.OUTSIDE}/32")
        for st in ("ssdp:all", "upnp:rootdevice"):
            s = self.searcher(self.OUTSIDE)
            s.send(S.msearch(st))
            sent.append((f"{st} from outside the LAN subnets", s))
        # The way back to the outside address works: a silence there means something.
        probe = self.lab.router_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(probe.close)
        probe.sendto(b"probe", (self.OUTSIDE, sent[-1][1].port))

        time.sleep(2.0)  # one wait for every case
        for what, s in sent[:-1]:
            self.assertEqual(s.pending(), [], what)
        self.assertEqual(sent[-1][1].pending(), [b"probe"], sent[-1][0])

        # Still answering after all of that.
        s = self.searcher()
        s.send(S.msearch("ssdp:all"))
        self.assertEqual(len(s.responses(4)), 4)

    def test_searches_among_queued_notifies_are_answered(self):
        # NOTIFYs are passed over in the turn that reads them; the searches
        # queued between them are each still answered once. The daemon is
        # stopped while they queue up (few enough to fit the socket's
        # receive buffer).
        notify = S.byebye_text("upnp:rootdevice", "uuid:1234::upnp:rootdevice")
        flood = self.searcher()
        first, second = self.searcher(), self.searcher()
        self.daemon.signal(signal.SIGSTOP)
        try:
            for s in (first, second):
                for _ in range(60):
                    flood.send(notify)
                s.send(S.msearch("ssdp:all"))
        finally:
            self.daemon.signal(signal.SIGCONT)
        for s in (first, second):
            got = s.responses(4)
            self.assertEqual(got, self.expected(got, [0, 1, 2, 3]))
        time.sleep(0.5)
        self.assertEqual((first.pending(), second.pending(), flood.pending()), ([], [], []))

    def test_a_real_client_finds_the_device(self):
        target = f"{S.DEVICE_TYPE}:1"
        iface = self.lab.lan(0).peer_name
        if shutil.which("gssdp-discover"):
            argv = ["gssdp-discover", "-i", iface, "--timeout=3", "--target", target]
        elif _gssdp_python():
            argv = ["/usr/bin/python3", "-c", S.GSSDP_BROWSE, iface, target, "5"]
        else:
            self.skipTest("no GSSDP client (apt-get install gssdp-tools, or python3-gi gir1.2-gssdp-1.6)")
        res = self.lab.client_run(argv, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn(f"http://{self.ip}:1780/WFADevice.xml", res.stdout, res.stdout + res.stderr)
        self.assertIn(f"uuid:{self.uuid}::{target}", res.stdout)


def _gssdp_python():
    """Whether the system Python has the GSSDP bindings (Debian python3-gi
    and gir1.2-gssdp-1.6): the client used where gssdp-discover is missing."""
    if not shutil.which("/usr/bin/python3"):
        return False
    res = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('GSSDP', '1.6')"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return res.returncode == 0



class AdvertisementPeriodAtTheEnds(unittest.TestCase):
    def test_int_min_and_int_max_run_without_undefined_arithmetic(self):
        for value in ("-2147483648", "2147483647", "-99999999999"):
            with self.subTest(upnp_ad_time=value):
                lab = L.Lab.for_test(self, nvram={"upnp_ad_time": value})
                daemon = lab.start_daemon()
                F.attach(lab)
                fds = F.fd_table(daemon)
                time.sleep(2.5)  # a few timer passes
                F.assert_serves(self, lab)
                F.assert_same_fds(self, daemon, fds, "the timer passes")
                # A sanitizer report would be on standard error.
                F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
