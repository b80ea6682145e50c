"""Every wait ends, and no party gets what was meant for another: a late WPS
answer never reaches the next registrar, one action waits at most its 5
seconds however many stray datagrams the WPS process sends, one HTTP request
has 10 seconds from its accept to arrive while no other connection waits,
LAN indexes whose loopback ports
meet are not served on another LAN's socket, and advertisement periods at
the ends of the integer range run without undefined arithmetic (run this
file against the sanitizer build to see that).

Subscription limits, expiry counts and the control bytes refused in GENA
headers are in test_gena.py and test_gena_expiry.py.

Each scenario has a lab of its own and they run side by side; each ends by
checking that the daemon still answers a GET and an action and kept its
descriptors. FAULTS_VERBOSE=1 prints the times measured."""

import os
import sys
import time
import unittest

import fault_support as F
import lab as L
import soap_support as S
from test_relay import StandIn

RELAY_WAIT = 5
REQUEST_WAIT = 10
# Slack over the daemon's own limits for a loaded machine or a sanitizer build.
SLACK = 2.0
TRICKLE_GAP = 4.0  # within the 5 s of each receive: only the request's deadline can end it


def report(name, seconds):
    if os.environ.get("FAULTS_VERBOSE"):
        print(f"\n[reliability] {name}: {seconds:.2f}s", file=sys.stderr)


def timed_put(t, cp, data):
    start = time.monotonic()
    reply = cp.call("PutMessage", S.arg("NewInMessage", S.b64(data)))
    elapsed = time.monotonic() - start
    t.assertEqual(reply.status, 200, reply.raw)
    t.assertLess(elapsed, RELAY_WAIT + SLACK, f"PutMessage took {elapsed:.1f}s")
    return reply.out("NewOutMessage"), elapsed


def served_lab(owner, **kw):
    """A lab with the daemon up and WFADevice attached on LAN 0; (lab,
    daemon, descriptors)."""
    lab = F.new_lab(owner, **kw)
    # The trace on: the drops and deadlines below are each named in it.
    daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
    F.attach(lab)
    return lab, daemon, F.fd_table(daemon)


def still_serving(t, lab, daemon, fds, what):
    F.assert_serves(t, lab)
    F.assert_same_fds(t, daemon, fds, what)


class Reliability(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = F.Scenarios({
            "late answer, then the next registrar's own": cls.late_answer_then_own,
            "late answer, then the stand-in answers late again": cls.late_answer_standin,
            "strays every 1 s, answered": lambda t: cls.strays(t, "1000", answered=True),
            "strays every 1 s, unanswered": lambda t: cls.strays(t, "1000", answered=False),
            "strays every 20 ms, unanswered": lambda t: cls.strays(t, "20", answered=False),
            "headers trickle": lambda t: cls.trickle(t, b"GET /WFADevice.xml HTTP/1.1\r\n", b"X-Slow: abcdefgh"),
            "body trickles": lambda t: cls.trickle(
                t, S.request("192.168.10.1:1780", "x" * 40, f'"{S.SERVICE}:1#GetDeviceInfo"')[:-20],
                b"abcdefghijklmnopqrst"),
        })

    # -- 1. a late WPS answer never goes to the next registrar

    @classmethod
    def late_answer_then_own(cls, t):
        lab, daemon, fds = served_lab(cls)
        wps = S.WpsSide(lab, 0)
        try:
            cp = S.ControlPoint(lab, 0)
            # Registrar A: the WPS side takes its request and stays silent.
            call = F.background(lambda: timed_put(t, cp, b"M1 of registrar A"))
            t.assertEqual(wps.recv()[3], b"M1 of registrar A")
            t.assertEqual(call.result(S.CALL_TIMEOUT)[0], "")
            # Its answer comes once A has given up: stale for B.
            wps.answer(2, b"M2 for registrar A")
            S.settle()
            wps.answer_next(2, b"M2 for registrar B")
            t.assertEqual(timed_put(t, cp, b"M1 of registrar B")[0], S.b64(b"M2 for registrar B"))
            t.assertEqual(wps.recv()[3], b"M1 of registrar B")
            t.assertRegex(daemon.stderr, r"zavupnp trace: relay \S+ dropped a datagram of 42 bytes \(type 2\): stale")
        finally:
            wps.close()
        still_serving(t, lab, daemon, fds, "the late answer")

    @classmethod
    def late_answer_standin(cls, t):
        lab, daemon, fds = served_lab(cls)
        # Every answer comes a second after the registrar's wait has ended.
        standin = StandIn(lab, "--answer", f"2=echo,delay={(RELAY_WAIT + 1) * 1000}")
        cp = S.ControlPoint(lab, 0)
        t.assertEqual(timed_put(t, cp, b"M1 of registrar A")[0], "")
        t.assertEqual(bytes.fromhex(standin.event("sent")["payload"]), b"M1 of registrar A")
        # B asks once A's answer is waiting on the relay port: B gets nothing
        # rather than A's message.
        t.assertEqual(timed_put(t, cp, b"M1 of registrar B")[0], "")
        standin.proc.terminate()
        standin.proc.wait(10)
        still_serving(t, lab, daemon, fds, "the late answers")

    # -- 2. one action waits at most 5 seconds, strays or not

    @classmethod
    def strays(cls, t, period_ms, answered):
        lab, daemon, fds = served_lab(cls)
        args = ["--stray", f"3,{period_ms}"] + (["--answer", "2=echo"] if answered else [])
        standin = StandIn(lab, *args)
        standin.event("stray")  # they are flowing before the action starts
        cp = S.ControlPoint(lab, 0)
        out, elapsed = timed_put(t, cp, b"M1")
        t.assertEqual(out, S.b64(b"M1") if answered else "")
        report(f"PutMessage with strays every {period_ms} ms, {'answered' if answered else 'unanswered'}", elapsed)
        standin.proc.terminate()
        standin.proc.wait(10)
        still_serving(t, lab, daemon, fds, "the strays")
        return elapsed

    def test_a_late_answer_never_reaches_the_next_registrar(self):
        self.runs.result("late answer, then the next registrar's own")

    def test_a_late_answer_from_the_standin_leaves_the_next_registrar_empty(self):
        self.runs.result("late answer, then the stand-in answers late again")

    def test_strays_every_second_do_not_hold_an_answered_action(self):
        self.runs.result("strays every 1 s, answered")

    def test_strays_every_second_do_not_lengthen_the_wait(self):
        self.runs.result("strays every 1 s, unanswered")

    def test_a_flood_of_strays_does_not_lengthen_the_wait(self):
        self.runs.result("strays every 20 ms, unanswered")

    # -- 3. one request has 10 seconds to arrive while nobody else waits
    # (with another connection waiting it has 1: test_http_stalls.py)

    @classmethod
    def trickle(cls, t, first, rest):
        lab, daemon, fds = served_lab(cls)
        slow = L.TricklingClient(t, lab, 0, first, rest, TRICKLE_GAP)
        held = slow.wait_closed(REQUEST_WAIT * 3)
        slow.close()
        t.assertIsNotNone(held, "the trickling connection was never closed")
        t.assertEqual(slow.data, b"", "closed without a reply")
        t.assertRegex(daemon.stderr, r"zavupnp trace: http \S+ peer=\S+ request deadline passed \(10 s\)")
        t.assertLess(held, REQUEST_WAIT + SLACK, f"the trickler held the daemon {held:.1f}s")
        report(f"{first.split(b' ')[0].decode()} trickling alone: closed after", held)
        still_serving(t, lab, daemon, fds, "the trickling client")
        return held

    def test_trickled_headers_are_cut_at_the_request_deadline(self):
        self.runs.result("headers trickle")

    def test_a_trickled_body_is_cut_at_the_request_deadline(self):
        self.runs.result("body trickles")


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
