"""Which answer a relaying action gets, and how long it waits for it.

The relay's answers carry no request identifier, so the daemon takes the
first datagram of the awaited type that arrives after it sent the request:
whatever waits on the answer port before a request is dropped as stale (a
late answer never reaches the next registrar), datagrams of another type are
skipped, a datagram shorter than the header ends the wait empty, and one
action waits at most its 5 seconds from the request, however many strays
the WPS process sends, with nothing listening, or with the WPS process
killed during the wait. A flood of datagrams of the awaited type can pass
for an answer, but never another registrar's message. Each scenario ends
with the daemon still answering a GET and an action with its descriptors
kept. FAULTS_VERBOSE=1 prints the times measured.

The registrar is in the client namespace; the WPS side is a test socket or
the stand-in `wps-standin` in the router namespace. (The exchange itself,
header and payload both ways: test_relay.py.)"""

import base64
import concurrent.futures
import os
import signal
import subprocess
import sys
import time
import unittest

import fault_support as F
import lab as L
import soap_support as S

RELAY_WAIT = 5
# Slack over the daemon's own limits for a loaded machine or a sanitizer build.
SLACK = 2.0
LARGEST_UDP = 65507  # largest UDP payload over IPv4
ROUNDS = 100       # calls per registrar
FLOOD_RATE = 47000  # datagrams a second
FLOOD_SECONDS = 120  # at most; stopped when the calls are done
FLOOD_PAYLOAD = b"flood"

# The flooder: its own process in the router namespace, paced in 1 ms
# batches, bounded in time and count.
FLOODER = r"""
import socket, struct, sys, time
order, port, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
payload = sys.argv[5].encode()
dgram = struct.pack(order + "I16sI", 2, b"127.0.0.1", len(payload)) + payload
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
batch, limit = rate // 1000, int(rate * seconds)
start = tick = time.monotonic()
sent = 0
print("flooding", flush=True)
while sent < limit and time.monotonic() - start < seconds:
    for _ in range(batch):
        try:
            s.sendto(dgram, ("127.0.0.1", port))
        except OSError:
            pass
    sent += batch
    tick += 0.001
    delay = tick - time.monotonic()
    if delay > 0:
        time.sleep(delay)
"""


def datagram(type_, payload=b""):
    return S.HEADER.pack(type_, b"127.0.0.1", len(payload)) + payload


def timed_call(t, cp, action, args=""):
    """One call, answered 200 within the relay's wait; (reply, seconds)."""
    start = time.monotonic()
    reply = cp.call(action, args)
    elapsed = time.monotonic() - start
    t.assertEqual(reply.status, 200, reply.raw)
    t.assertLess(elapsed, RELAY_WAIT + SLACK, f"{action} took {elapsed:.1f}s")
    return reply, elapsed


def timed_put(t, cp, data):
    """PutMessage of data within the relay's wait; (its out-value, seconds)."""
    reply, elapsed = timed_call(t, cp, "PutMessage", S.arg("NewInMessage", S.b64(data)))
    return reply.out("NewOutMessage"), elapsed


class RelayWaits(unittest.TestCase):
    """The cases that wait out the relay's 5 seconds. Each has a lab and a
    daemon of its own (a daemon serves one request at a time), and all run
    at once in setUpClass; the tests then look at what each one got."""

    @classmethod
    def setUpClass(cls):
        scenarios = {
            "silent_put_message_then_late_answer": cls.silent_put_message_then_late_answer,
            "silent_get_device_info": cls.silent_get_device_info,
            "other_type_does_not_lengthen_the_wait": cls.other_type_does_not_lengthen_the_wait,
        }
        cls.daemons = []
        prepared = {name: cls.prepare(name) for name in scenarios}
        cls.results = {}
        with concurrent.futures.ThreadPoolExecutor(len(scenarios)) as pool:
            futures = {name: pool.submit(run, *prepared[name]) for name, run in scenarios.items()}
            for name, future in futures.items():
                try:
                    cls.results[name] = future.result(timeout=120)
                except Exception as e:  # reported by the test of that scenario
                    cls.results[name] = e

    @classmethod
    def prepare(cls, name):
        lab = F.new_lab(cls)
        daemon = lab.start_daemon()
        S.attach(lab, 0)
        if name == "other_type_does_not_lengthen_the_wait":
            # 2 s after the request an answer of type 3, then 3.5 s later the
            # answer: past the deadline, which the first did not move.
            side = S.StandIn(lab, "--answer", "2=text:wrong-type,type=3,delay=2000",
                           "--answer", "2=text:after-restart,delay=3500")
        else:
            side = S.WpsSide(lab, 0)
            cls.addClassCleanup(side.close)
        cls.daemons.append(daemon)
        return lab, daemon, side

    @classmethod
    def tearDownClass(cls):
        for daemon in cls.daemons:
            S.stop_clean(daemon)

    def result(self, name):
        r = self.results[name]
        if isinstance(r, Exception):
            raise r
        return r

    @staticmethod
    def silent_put_message_then_late_answer(lab, daemon, wps):
        cp = S.ControlPoint(lab, 0)
        first = cp.call("PutMessage", S.arg("NewInMessage", S.b64(b"first")))
        sent = wps.recv()[:4]
        # The answer to the first call comes late: dropped before the next
        # request, which takes its own.
        wps.answer(2, b"late answer")
        S.settle()
        wps.answer_next(2, b"answer to the second")
        second = cp.call("PutMessage", S.arg("NewInMessage", S.b64(b"second")))
        return first, sent, second, wps.recv()[:4], daemon.alive()

    @staticmethod
    def silent_get_device_info(lab, daemon, wps):
        reply = S.ControlPoint(lab, 0).call("GetDeviceInfo")
        return reply, wps.recv()[:4], daemon.alive()

    @staticmethod
    def other_type_does_not_lengthen_the_wait(lab, daemon, standin):
        start = time.monotonic()
        reply = S.ControlPoint(lab, 0).call("PutMessage", S.arg("NewInMessage", S.b64(b"m")))
        elapsed = time.monotonic() - start
        return reply, elapsed, [standin.event("sent")["type"] for _ in range(2)], daemon.alive()

    def test_no_answer_leaves_put_message_empty_and_a_late_answer_never_reaches_the_next_call(self):
        first, sent, second, sent2, alive = self.result("silent_put_message_then_late_answer")
        self.assertEqual(first.status, 200, first.raw)
        self.assertEqual(first.body, S.response_body("PutMessage", [("NewOutMessage", "")]))
        self.assertEqual(sent[0], 2)
        self.assertEqual(second.out("NewOutMessage"), S.b64(b"answer to the second"))
        self.assertEqual(sent2[:1] + sent2[3:], (2, b"second"))
        self.assertTrue(alive)

    def test_no_answer_leaves_get_device_info_empty(self):
        reply, sent, alive = self.result("silent_get_device_info")
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertEqual(reply.body, S.response_body("GetDeviceInfo", [("NewDeviceInfo", "")]))
        self.assertEqual(sent[0], 3)
        self.assertTrue(alive)

    def test_an_answer_of_another_type_does_not_lengthen_the_wait(self):
        reply, elapsed, sent_types, alive = self.result("other_type_does_not_lengthen_the_wait")
        self.assertEqual(sent_types, ["3", "2"])
        self.assertEqual(reply.out("NewOutMessage"), "")
        self.assertLess(elapsed, RELAY_WAIT + SLACK, f"{elapsed:.1f}s")
        self.assertTrue(alive)


class LateAndStrayAnswers(unittest.TestCase):
    """Answers that come after the registrar's wait, and datagrams the WPS
    process sends unasked, each scenario with the trace on: the drops are
    named in it."""

    @classmethod
    def setUpClass(cls):
        cls.runs = F.Scenarios({
            "late answer, then the next registrar's own": cls.late_answer_then_own,
            "late answer, then the stand-in answers late again": cls.late_answer_standin,
            "strays every 1 s, answered": lambda t: cls.strays(t, "1000", answered=True),
            "strays every 1 s, unanswered": lambda t: cls.strays(t, "1000", answered=False),
            "strays every 20 ms, unanswered": lambda t: cls.strays(t, "20", answered=False),
        })

    # -- 1. a late WPS answer never goes to the next registrar

    @classmethod
    def late_answer_then_own(cls, t):
        lab, daemon, fds = F.served_lab(cls)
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
        F.still_serving(t, lab, daemon, fds, "the late answer")

    @classmethod
    def late_answer_standin(cls, t):
        lab, daemon, fds = F.served_lab(cls)
        # Every answer comes a second after the registrar's wait has ended.
        standin = S.StandIn(lab, "--answer", f"2=echo,delay={(RELAY_WAIT + 1) * 1000}")
        cp = S.ControlPoint(lab, 0)
        t.assertEqual(timed_put(t, cp, b"M1 of registrar A")[0], "")
        t.assertEqual(bytes.fromhex(standin.event("sent")["payload"]), b"M1 of registrar A")
        # B asks once A's answer is waiting on the relay port: B gets nothing
        # rather than A's message.
        t.assertEqual(timed_put(t, cp, b"M1 of registrar B")[0], "")
        standin.proc.terminate()
        standin.proc.wait(10)
        F.still_serving(t, lab, daemon, fds, "the late answers")

    # -- 2. one action waits at most 5 seconds, strays or not

    @classmethod
    def strays(cls, t, period_ms, answered):
        lab, daemon, fds = F.served_lab(cls)
        args = ["--stray", f"3,{period_ms}"] + (["--answer", "2=echo"] if answered else [])
        standin = S.StandIn(lab, *args)
        standin.event("stray")  # they are flowing before the action starts
        cp = S.ControlPoint(lab, 0)
        out, elapsed = timed_put(t, cp, b"M1")
        t.assertEqual(out, S.b64(b"M1") if answered else "")
        F.report("relay", f"PutMessage with strays every {period_ms} ms, "
                 f"{'answered' if answered else 'unanswered'}", elapsed)
        standin.proc.terminate()
        standin.proc.wait(10)
        F.still_serving(t, lab, daemon, fds, "the strays")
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


class SlowWps(unittest.TestCase):
    """The cases that wait out the relay, each in a lab of its own, all at once."""

    @classmethod
    def setUpClass(cls):
        cls.runs = F.Scenarios({
            "nothing listening, PutMessage": lambda t: cls.nothing_listening(t, "PutMessage"),
            "nothing listening, GetDeviceInfo": lambda t: cls.nothing_listening(t, "GetDeviceInfo"),
            "killed during PutMessage": cls.killed_during_put_message,
        })

    @classmethod
    def nothing_listening(cls, t, action):
        lab = F.new_lab(cls, lans=2)
        daemon = lab.start_daemon()
        F.attach(lab, 1)  # ports 40001 and 40041
        fds = F.fd_table(daemon)
        cp = S.ControlPoint(lab, 1)
        args = S.arg("NewInMessage", S.b64(b"to nobody")) if action == "PutMessage" else ""
        out = "NewOutMessage" if action == "PutMessage" else "NewDeviceInfo"
        t.assertEqual(timed_call(t, cp, action, args)[0].body, S.response_body(action, [(out, "")]))

        # A WPS process that comes up afterwards is heard at once.
        wps = S.WpsSide(lab, 1)
        try:
            wps.answer_next(2, b"now listening")
            t.assertEqual(timed_put(t, cp, b"again")[0], S.b64(b"now listening"))
            t.assertEqual(wps.recv()[3], b"again")
        finally:
            wps.close()
        F.assert_serves(t, lab, 1)
        F.assert_same_fds(t, daemon, fds)
        F.stop_clean(t, lab, daemon)

    @classmethod
    def killed_during_put_message(cls, t):
        lab = F.new_lab(cls)
        daemon = lab.start_daemon()
        F.attach(lab)
        fds = F.fd_table(daemon)
        cp = S.ControlPoint(lab, 0)
        # It would answer after 4 s; it is killed once the request is in.
        standin = S.StandIn(lab, "--answer", "2=text:too-late,delay=4000")
        with open(f"/proc/{standin.proc.pid}/cmdline", "rb") as f:
            t.assertIn(b"wps-standin", f.read())
        call = F.background(lambda: timed_call(t, cp, "PutMessage", S.arg("NewInMessage", S.b64(b"M1"))))
        t.assertEqual(standin.event("recv")["type"], "2")
        standin.proc.send_signal(signal.SIGKILL)
        standin.proc.wait(10)
        reply, _ = call.result(S.CALL_TIMEOUT)
        t.assertEqual(reply.body, S.response_body("PutMessage", [("NewOutMessage", "")]))

        # The next WPS process is the one answering.
        S.StandIn(lab, "--answer", "2=echo")
        t.assertEqual(timed_put(t, cp, b"M3")[0], S.b64(b"M3"))
        F.assert_serves(t, lab)
        F.assert_same_fds(t, daemon, fds)
        F.stop_clean(t, lab, daemon)

    def test_nothing_listening_put_message_answers_empty(self):
        self.runs.result("nothing listening, PutMessage")

    def test_nothing_listening_get_device_info_answers_empty(self):
        self.runs.result("nothing listening, GetDeviceInfo")

    def test_wps_killed_during_put_message(self):
        self.runs.result("killed during PutMessage")


class QueuedJunk(unittest.TestCase):
    """Datagrams of every kind the WPS side may send. Each row's datagrams are
    first queued while no action waits, together with an answer of the
    awaited type (all of it stale, dropped before the request), then sent
    again once the request is in; one call of the row's action takes what
    the row expects, and none waits for the deadline."""

    BIG = bytes(i & 0xFF for i in range(LARGEST_UDP - S.HEADER.size))

    ROWS = [
        # (name, datagrams, action, expected out-value)
        ("unknown and other types are skipped",
         [datagram(0, b"zero"), datagram(5, b"five"), datagram(0xFFFFFFFF, b"max"), datagram(1, b"one"),
          datagram(4, b"four"), datagram(3, b"three"), datagram(2, b"the answer")],
         "PutMessage", b"the answer"),
        ("a burst of wrong types, then the answer",
         [datagram(7, bytes([n]) * 40) for n in range(50)] + [datagram(2, b"after the burst")],
         "PutMessage", b"after the burst"),
        ("largest datagram of an unknown type is skipped",
         [datagram(9, BIG), datagram(2, b"small")], "PutMessage", b"small"),
        ("largest datagram of the awaited type is cut", [datagram(2, BIG)], "PutMessage", BIG[:1024]),
        ("an empty datagram is no answer", [b"", datagram(2, b"next")], "PutMessage", b"next"),
        # Shorter than the header: it ends the wait with an empty value; the
        # answer behind it is stale for the next call.
        ("one byte", [b"\x02", datagram(2, b"behind one byte")], "PutMessage", b""),
        ("23 bytes", [datagram(2)[:23], datagram(2, b"behind 23 bytes")], "PutMessage", b""),
        ("GetDeviceInfo skips the PutMessage answer",
         [datagram(2, b"for PutMessage"), datagram(3, b"device info")], "GetDeviceInfo", b"device info"),
        ("and PutMessage then takes its own", [datagram(2, b"fresh")], "PutMessage", b"fresh"),
    ]

    def test_junk_is_dropped_or_skipped_and_the_valid_answer_taken(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        wps = S.WpsSide(lab, 0)
        self.addCleanup(wps.close)
        F.attach(lab)
        cp = S.ControlPoint(lab, 0)
        fds = F.fd_table(daemon)

        for name, sent, action, expected in self.ROWS:
            with self.subTest(name):
                stale = sent + [datagram(2, b"stale"), datagram(3, b"stale")]
                for d in stale:
                    wps.answer(0, raw=d)
                S.settle(0.05)
                for d in sent:
                    wps.answer_next(0, raw=d)
                if action == "PutMessage":
                    got = timed_put(self, cp, b"request")[0]
                else:
                    got = timed_call(self, cp, "GetDeviceInfo")[0].out("NewDeviceInfo")
                self.assertEqual(got, S.b64(expected))
                wps.pending()

        F.assert_serves(self, lab)
        self.assertTrue(daemon.alive())
        F.assert_same_fds(self, daemon, fds, "the junk datagrams")
        F.stop_clean(self, lab, daemon)


class FloodedAnswerPort(unittest.TestCase):
    def test_no_registrar_gets_a_message_queued_before_its_request(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        F.attach(lab)
        fds = F.fd_table(daemon)
        wps = S.WpsSide(lab, 0)
        self.addCleanup(wps.close)
        flood = lab.popen_in_router(["python3", "-c", FLOODER, L.RELAY_ORDER, str(S.RELAY_PORT_BASE),
                                     str(FLOOD_RATE), str(FLOOD_SECONDS), FLOOD_PAYLOAD.decode()],
                                    stdout=subprocess.PIPE)
        self.assertEqual(flood.stdout.readline(), b"flooding\n")

        registrars = {"A": S.ControlPoint(lab, 0), "B": S.ControlPoint(lab, 0)}
        got = {"own": 0, "flood": 0, "empty": 0}
        wrong = []
        for i in range(ROUNDS):
            for name, cp in registrars.items():
                msg = f"M1 of registrar {name}, call {i}".encode()
                call = F.background(lambda cp=cp, msg=msg: cp.call("PutMessage",
                                                                   S.arg("NewInMessage", S.b64(msg))))
                type_, _, _, payload, _ = wps.recv()
                self.assertEqual((type_, payload), (2, msg))
                # The answer goes out once the request is here: queued on
                # the port before the next request, whoever's it is.
                wps.answer(2, msg)
                reply = call.result(S.CALL_TIMEOUT)
                self.assertEqual(reply.status, 200, reply.raw)
                out = base64.b64decode(reply.out("NewOutMessage"))
                if out == msg:
                    got["own"] += 1
                elif out == FLOOD_PAYLOAD:
                    got["flood"] += 1
                elif out == b"":
                    got["empty"] += 1
                else:
                    wrong.append((msg, out))
        self.assertIsNone(flood.poll(), "the flood stopped before the calls ended")
        flood.terminate()
        flood.wait(10)
        if os.environ.get("FAULTS_VERBOSE"):
            print(f"\n[flood] answers: {got}, another's message: {len(wrong)}", file=sys.stderr)
        self.assertEqual(wrong, [], f"answers that were another call's message (of {2 * ROUNDS} calls)")
        self.assertGreater(got["flood"], 0, "the flood never reached a wait")
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the flood")
        F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
