"""A WPS process that misbehaves: junk on the relay's receive port, queued
while no action waits (dropped before the next request) and sent during the
wait (skipped), nothing listening on the relay port, and a WPS process
killed while an action waits for its answer. The daemon answers every action
within the relay's wait, takes the valid answer, keeps serving, and keeps
its descriptors."""

import signal
import time
import unittest

import fault_support as F
import lab as L
import soap_support as S
from test_relay import StandIn

# The relay waits 5 seconds; the slack covers a loaded or sanitizer build.
RELAY_LIMIT = 5 + 5
LARGEST_UDP = 65507  # largest UDP payload over IPv4


def datagram(type_, payload=b""):
    return S.HEADER.pack(type_, b"127.0.0.1", len(payload)) + payload


def put_message(t, cp, data=b"request"):
    return timed_call(t, cp, "PutMessage", S.arg("NewInMessage", S.b64(data))).out("NewOutMessage")


def timed_call(t, cp, action, args=""):
    start = time.monotonic()
    reply = cp.call(action, args)
    elapsed = time.monotonic() - start
    t.assertEqual(reply.status, 200, reply.raw)
    t.assertLess(elapsed, RELAY_LIMIT, f"{action} took {elapsed:.1f}s")
    return reply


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
                    got = put_message(self, cp)
                else:
                    got = timed_call(self, cp, "GetDeviceInfo").out("NewDeviceInfo")
                self.assertEqual(got, S.b64(expected))
                wps.pending()

        F.assert_serves(self, lab)
        self.assertTrue(daemon.alive())
        F.assert_same_fds(self, daemon, fds, "the junk datagrams")
        F.stop_clean(self, lab, daemon)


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
        t.assertEqual(timed_call(t, cp, action, args).body, S.response_body(action, [(out, "")]))

        # A WPS process that comes up afterwards is heard at once.
        wps = S.WpsSide(lab, 1)
        try:
            wps.answer_next(2, b"now listening")
            t.assertEqual(put_message(t, cp, b"again"), S.b64(b"now listening"))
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
        standin = StandIn(lab, "--answer", "2=text:too-late,delay=4000")
        with open(f"/proc/{standin.proc.pid}/cmdline", "rb") as f:
            t.assertIn(b"wps-standin", f.read())
        call = F.background(lambda: timed_call(t, cp, "PutMessage", S.arg("NewInMessage", S.b64(b"M1"))))
        t.assertEqual(standin.event("recv")["type"], "2")
        standin.proc.send_signal(signal.SIGKILL)
        standin.proc.wait(10)
        reply = call.result(S.CALL_TIMEOUT)
        t.assertEqual(reply.body, S.response_body("PutMessage", [("NewOutMessage", "")]))

        # The next WPS process is the one answering.
        StandIn(lab, "--answer", "2=echo")
        t.assertEqual(put_message(t, cp, b"M3"), S.b64(b"M3"))
        F.assert_serves(t, lab)
        F.assert_same_fds(t, daemon, fds)
        F.stop_clean(t, lab, daemon)

    def test_nothing_listening_put_message_answers_empty(self):
        self.runs.result("nothing listening, PutMessage")

    def test_nothing_listening_get_device_info_answers_empty(self):
        self.runs.result("nothing listening, GetDeviceInfo")

    def test_wps_killed_during_put_message(self):
        self.runs.result("killed during PutMessage")


if __name__ == "__main__":
    unittest.main()
