"""SIGTERM and SIGINT end the daemon within a second whatever it waits on:
a request being read, the WPS process's answer, an event message's connect
or its subscriber's answer. The wait is abandoned, the device detached as
at every stop (its byebye messages go out), the pid file removed, the exit
status 0. (A blocked trace write: test_trace_sinks.py; SIGUSR1 during these
waits still restarts after the pass: test_faults_signals.py.)
FAULTS_VERBOSE=1 prints the times measured."""

import os
import signal
import sys
import time
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S
import ssdp_support as SD
from test_faults_fds import queued

STOP_BOUND = 1.0
SUBSCRIBERS = 4  # one callback host's worth: the delivery would hold the loop 4 to 6 s


def report(name, seconds):
    if os.environ.get("FAULTS_VERBOSE"):
        print(f"\n[stop] {name}: {seconds:.3f}s", file=sys.stderr)


def scenario(fn):
    """Runs fn(t, lab, daemon) with the device attached and an SSDP listener
    on the LAN; fn sets up a wait and returns once the daemon is in it, with
    a check to run after the stop (or None). Then the signal: (seconds to
    the exit, the check's result)."""
    def run(t, owner, sig):
        lab = F.new_lab(owner)
        listener = SD.Listener(lab)
        try:
            daemon = lab.start_daemon()
            F.attach(lab)
            listener.gather(None, timeout=0.2)  # the attach's alive messages
            after = fn(t, lab, daemon)
            start = time.monotonic()
            daemon.signal(sig)
            status = daemon.wait()
            took = time.monotonic() - start
            t.assertEqual(status, 0, daemon.describe())
            t.assertLess(took, STOP_BOUND, f"{sig.name} took {took:.2f}s")
            t.assertIsNone(lab.read_pid_file(), "pid file left behind")
            t.assertEqual(daemon.stderr, "", daemon.describe())
            uuid = SD.device_uuid()
            bye = listener.gather(len(SD.targets(uuid)), timeout=5, source=lab.router_ip(0),
                                  match=lambda d: b"NTS: ssdp:byebye" in d.data)
            t.assertEqual([d.data for d in bye], [SD.byebye_text(nt, usn) for nt, usn in SD.targets(uuid)])
            return took, after() if after else None
        finally:
            listener.close()
            t.doCleanups()
    return run


def wait_accepted(lab, daemon, before):
    L.wait_until(lambda: queued(lab, 0) == 0 and len(F.fd_table(daemon)) > len(before), 10,
                 message="the connection accepted")


@scenario
def in_a_request_read(t, lab, daemon):
    before = F.fd_table(daemon)
    s = H.connect(lab, 0)
    t.addCleanup(s.close)
    s.sendall(b"GET /WFADevice.xml HTTP/1.1\r\n")  # and no more: the reader waits 5 s
    wait_accepted(lab, daemon, before)
    return lambda: H.recv_all(s)[0]


@scenario
def in_a_relay_wait(t, lab, daemon):
    wps = S.WpsSide(lab, 0)
    t.addCleanup(wps.close)
    call = F.background(lambda: S.ControlPoint(lab, 0).call("GetDeviceInfo"))
    t.assertEqual(wps.recv()[0], 3)  # the daemon waits for the answer from here
    return lambda: call.result(S.CALL_TIMEOUT)


def subscribed(t, lab, mode):
    """SUBSCRIBERS subscriptions whose callbacks then turn `mode` (their
    initial events answered first); returns the new receivers."""
    out = []
    for k in range(SUBSCRIBERS):
        rx = G.EventReceiver(lab, lab.client_ip(0))
        reply = G.subscribe(lab, 0, rx.url(f"/s{k}"))
        t.assertEqual(reply.status, 200, reply)
        rx.wait_events(1)
        port = rx.port
        rx.close()
        late = G.EventReceiver(lab, lab.client_ip(0), port=port, mode=mode)
        t.addCleanup(late.close)
        out.append(late)
    return out


def posted(lab):
    # Not G.post: that waits for the delivery to end.
    L.control_send(lab, 0, f"notify * {G.SERVICE}\nWLANEvent=AQID\n")


@scenario
def in_a_notify_connect(t, lab, daemon):
    subscribed(t, lab, "no-accept")
    posted(lab)
    # The daemon's SYN to the first callback goes unanswered.
    L.wait_until(lambda: any(s.state == "SYN-SENT" and daemon.pid in s.pids for s in lab.router_sockets("tcp")),
                 10, message="the event message's connect")


@scenario
def in_a_notify_answer(t, lab, daemon):
    rx = subscribed(t, lab, "silent")
    posted(lab)
    # Newest subscriber first: it has the request and does not answer.
    rx[-1].wait_events(1)


class StopDuringWaits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = F.Scenarios({
            "request read, SIGTERM": lambda t: in_a_request_read(t, cls, signal.SIGTERM),
            "request read, SIGINT": lambda t: in_a_request_read(t, cls, signal.SIGINT),
            "relay wait": lambda t: in_a_relay_wait(t, cls, signal.SIGTERM),
            "notify connect": lambda t: in_a_notify_connect(t, cls, signal.SIGTERM),
            "notify answer": lambda t: in_a_notify_answer(t, cls, signal.SIGTERM),
        })

    def test_sigterm_during_a_request_read(self):
        took, data = self.runs.result("request read, SIGTERM")
        self.assertEqual(data, b"", "the request is abandoned without a reply")
        report("SIGTERM while a request is read", took)

    def test_sigint_during_a_request_read(self):
        took, _ = self.runs.result("request read, SIGINT")
        report("SIGINT while a request is read", took)

    def test_sigterm_during_the_wait_for_the_wps_process(self):
        took, reply = self.runs.result("relay wait")
        # The action answers what it has: nothing, as after its 5 seconds.
        self.assertEqual(reply.body, S.response_body("GetDeviceInfo", [("NewDeviceInfo", "")]))
        report("SIGTERM while waiting for the WPS process", took)

    def test_sigterm_during_an_event_message_connect(self):
        took, _ = self.runs.result("notify connect")
        report("SIGTERM during an event message's connect", took)

    def test_sigterm_while_a_subscriber_does_not_answer(self):
        took, _ = self.runs.result("notify answer")
        report("SIGTERM while a subscriber does not answer", took)


if __name__ == "__main__":
    unittest.main()
