"""Clients that stall: no client holds the others out, and every wait for
one ends.

A connection that sends nothing waits beside the loop (up to 5 seconds from
its accept, 32 at most, the longest-held giving way) while others are
served, and a request still incomplete 1 second after its accept is closed
once another connection waits. What another client sees is the time its GET
takes; what the daemon does is close the stalling connection without a
reply and say so in the trace. After each scenario a GET and an action are
answered and no descriptor is left behind. With nobody else waiting, one
request still has 5 seconds for each receive and 10 from its accept.
FAULTS_VERBOSE=1 prints the times measured."""

import time
import unittest

import fault_support as F
import http_support as H
import lab as L
import soap_support as S

IDLE_WAIT = 5       # a silent connection's time from its accept
CONTENDED = 1.0     # a request's time from its accept while another waits
HELD_MAX = 32       # silent connections held at once
TRICKLE_GAP = 2.0   # a byte every 2 seconds, within the 5 of each receive
REQUEST_WAIT = 10   # a request's time from its accept while nobody else waits
ALONE_TRICKLE_GAP = 4.0  # within the 5 s of each receive: only the request's deadline can end it
TWENTY_BOUND = 15   # twenty tricklers: the GET behind them answered within this
SLACK = 2.0         # over the daemon's own limits, for a loaded or sanitizer build
TRICKLE_FIRST = b"GET /WFADevice.xml HTTP/1.1\r\n"
TRICKLE_REST = b"X-Slow: " + b"a" * 40


def timed_get(t, lab):
    start = time.monotonic()
    reply = H.get(lab, 0, H.DEVICE_PATH, timeout=60)
    elapsed = time.monotonic() - start
    t.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
    return elapsed


def trace_count(daemon, text):
    return sum(1 for line in daemon.stderr.splitlines() if text in line)


def closing(fn):
    """A scenario that closes its clients (the checker's cleanups) at its end."""
    def run(t):
        try:
            return fn(t)
        finally:
            t.doCleanups()
    return run


class Stalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = F.Scenarios({name: closing(fn) for name, fn in {
            "one idle": lambda t: cls.idle(t, 1),
            "ten idle": lambda t: cls.idle(t, 10),
            "held full": cls.held_full,
            "one trickler": lambda t: cls.tricklers(t, 1),
            "twenty tricklers": lambda t: cls.tricklers(t, 20),
        }.items()})

    # -- 1. a connection costs nothing until it speaks

    @classmethod
    def idle(cls, t, count):
        lab, daemon, fds = F.served_lab(cls)
        idle = L.idle_clients(t, lab, 0, count)
        opened = time.monotonic()
        F.wait_accepted(lab, daemon, fds, count)
        answered = timed_get(t, lab)
        t.assertLess(answered, CONTENDED, f"the GET behind {count} idle connections took {answered:.2f}s")
        # Each is closed without a reply at its deadline, not before.
        for s in idle:
            t.assertIsNotNone(L.closed_without_reply(s, IDLE_WAIT + SLACK), "an idle connection was kept or answered")
        closed = time.monotonic() - opened
        t.assertGreaterEqual(closed, IDLE_WAIT - 0.5)
        L.wait_until(lambda: trace_count(daemon, "sent nothing within 5 s of its accept: connection closed") == count,
                     5, message=daemon.stderr)
        F.report("stalls", f"GET behind {count} idle connections answered after", answered)
        F.assert_serves(t, lab)
        F.assert_same_fds(t, daemon, fds, f"{count} idle connections")
        return answered

    @classmethod
    def held_full(cls, t):
        lab, daemon, fds = F.served_lab(cls)
        idle = L.idle_clients(t, lab, 0, HELD_MAX)
        F.wait_accepted(lab, daemon, fds, HELD_MAX)
        # One more: the longest-held gives way at once, the others stay.
        newest = L.idle_clients(t, lab, 0, 1)
        t.assertIsNotNone(L.closed_without_reply(idle[0], SLACK), "the longest-held connection was kept")
        t.assertIn("silent, gave way to a newer connection (32 held at most): connection closed", daemon.stderr)
        t.assertEqual(len(F.fd_table(daemon)), len(fds) + HELD_MAX)
        answered = timed_get(t, lab)
        t.assertLess(answered, CONTENDED)
        for s in idle[1:] + newest:
            t.assertIsNotNone(L.closed_without_reply(s, IDLE_WAIT + SLACK))
        F.assert_serves(t, lab)
        F.assert_same_fds(t, daemon, fds, "a full table of idle connections")
        return answered

    # -- 2. a trickling request gives way to the others

    @classmethod
    def tricklers(cls, t, count):
        lab, daemon, fds = F.served_lab(cls)
        slow = [L.TricklingClient(t, lab, 0, TRICKLE_FIRST, TRICKLE_REST, TRICKLE_GAP) for _ in range(count)]
        F.wait_accepted(lab, daemon, fds, 1)
        answered = timed_get(t, lab)
        bound = CONTENDED + SLACK if count == 1 else TWENTY_BOUND
        t.assertLess(answered, bound, f"the GET behind {count} tricklers took {answered:.2f}s")
        for c in slow:
            t.assertIsNotNone(c.wait_closed(), "a trickler was never closed")
            t.assertEqual(c.data, b"", "a trickler got a reply")
        # The first gave way one second after its accept; the GET was waiting.
        first = min(c.closed_at for c in slow) - slow[0].opened
        t.assertGreaterEqual(first, CONTENDED - 0.1)
        t.assertLess(first, CONTENDED + SLACK)
        t.assertGreaterEqual(trace_count(daemon, "request not complete 1000 ms after its accept while another "
                                                 "connection waits: connection closed"), 1)
        F.report("stalls", f"GET behind {count} trickler(s) answered after", answered)
        F.assert_serves(t, lab)
        F.assert_same_fds(t, daemon, fds, f"{count} tricklers")
        return answered

    def test_a_get_behind_one_idle_connection_is_answered_at_once(self):
        self.runs.result("one idle")

    def test_a_get_behind_ten_idle_connections_is_answered_at_once(self):
        self.runs.result("ten idle")

    def test_past_32_idle_connections_the_longest_held_gives_way(self):
        self.runs.result("held full")

    def test_a_trickler_gives_way_one_second_after_its_accept(self):
        self.runs.result("one trickler")

    def test_a_get_behind_twenty_tricklers_is_answered_within_15_seconds(self):
        self.runs.result("twenty tricklers")


class RequestDeadline(unittest.TestCase):
    """With nobody else waiting, a request has 10 seconds from its accept to
    arrive, however it trickles in (with another connection waiting it has
    1: Stalls)."""

    @classmethod
    def setUpClass(cls):
        cls.runs = F.Scenarios({
            "headers trickle": lambda t: cls.trickle(t, b"GET /WFADevice.xml HTTP/1.1\r\n", b"X-Slow: abcdefgh"),
            "body trickles": lambda t: cls.trickle(
                t, S.request("192.168.10.1:1780", "x" * 40, f'"{S.SERVICE}:1#GetDeviceInfo"')[:-20],
                b"abcdefghijklmnopqrst"),
        })

    @classmethod
    def trickle(cls, t, first, rest):
        lab, daemon, fds = F.served_lab(cls)
        slow = L.TricklingClient(t, lab, 0, first, rest, ALONE_TRICKLE_GAP)
        held = slow.wait_closed(REQUEST_WAIT * 3)
        slow.close()
        t.assertIsNotNone(held, "the trickling connection was never closed")
        t.assertEqual(slow.data, b"", "closed without a reply")
        t.assertRegex(daemon.stderr, r"zavupnp trace: http \S+ peer=\S+ request deadline passed \(10 s\)")
        t.assertLess(held, REQUEST_WAIT + SLACK, f"the trickler held the daemon {held:.1f}s")
        F.report("request deadline", f"{first.split(b' ')[0].decode()} trickling alone: closed after", held)
        F.still_serving(t, lab, daemon, fds, "the trickling client")
        return held

    def test_trickled_headers_are_cut_at_the_request_deadline(self):
        self.runs.result("headers trickle")

    def test_a_trickled_body_is_cut_at_the_request_deadline(self):
        self.runs.result("body trickles")


class SlowClientTest(unittest.TestCase):
    """Clients that stop sending are closed after 5 seconds without a reply.
    Each case has a daemon of its own, so the waits run side by side."""

    WAIT = 5.0

    def slow_case(self, first_bytes):
        with L.Lab(lans=1) as lab:
            lab.start_daemon()
            s = H.connect(lab, 0, timeout=20)
            try:
                if first_bytes:
                    s.sendall(first_bytes)
                start = time.monotonic()
                data, _ = H.recv_all(s, timeout=20)
                elapsed = time.monotonic() - start
            finally:
                s.close()
            # The daemon is free again and answers the next client.
            after = L.http_request(lab, lab.router_ip(0), H.HTTP_PORT, b"GET /x HTTP/1.1\r\n\r\n")
            return data, elapsed, after

    def test_silent_and_stalled_clients_are_closed_without_reply(self):
        cases = [
            ("silent", b""),
            ("stops in the header block", b"GET /x HTTP/1.1\r\nHost: 192.168.10.1\r\n"),
            ("stops in the body", b"POST /nothing HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + b"b" * 40),
        ]
        results = H.run_concurrently([lambda raw=raw: self.slow_case(raw) for _, raw in cases])
        for (name, _), (data, elapsed, after) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(data, b"")
                self.assertGreaterEqual(elapsed, self.WAIT - 0.5)
                self.assertEqual(after, H.short_error("404 Not Found"))


if __name__ == "__main__":
    unittest.main()
