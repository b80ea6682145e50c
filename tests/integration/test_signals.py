# SPDX-License-Identifier: BSD-2-Clause
"""Stop and restart signals: SIGTERM and SIGINT stop the daemon, SIGUSR1
restarts it with the settings of now, whatever it waits on.

SIGTERM and SIGINT end it within a second of any wait: a request being read,
the WPS process's answer, an event message's connect or its subscriber's
answer. The wait is abandoned, the device detached as at every stop (its
byebye messages go out, but not under qemu-user, which multicasts nothing),
the pid file removed, the exit status 0. SIGUSR1 during a silent client's or
a silent WPS process's 5 seconds restarts once the pass in progress has
finished (its client gets the answer or the bounded close), and a burst of
restarts under load leaves no descriptor or memory behind. A stop is never undone: not by a restart asked for in the same pass,
nor by the restart it interrupts; the pid file is right throughout. (A
blocked trace write: test_trace.py.) FAULTS_VERBOSE=1 prints the times
measured."""

import fcntl
import os
import signal
import sys
import threading
import time
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S
import ssdp_support as SD

STOP_BOUND = 1.0
SUBSCRIBERS = 4  # one callback host's worth: the delivery would hold the loop 4 to 6 s

WAIT_LIMIT = 5 + 5  # a 5-second wait, with slack for a loaded or sanitizer build
BURST = 100
LOAD_THREADS = 3
LOAD_MAX_REQUESTS = 2000  # per thread
LOAD_MAX_SECONDS = 60
RSS_GROWTH_KIB = 16 * 1024


def socket_fds(daemon):
    return sorted(t for t in daemon.open_fds() if t.startswith("socket:"))


class SignalTest(unittest.TestCase):
    def test_stop_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                lab = L.Lab.for_test(self)
                d = lab.start_daemon()
                d.signal(sig)
                self.assertEqual(d.wait(), 0, d.describe())
                self.assertIsNone(lab.read_pid_file())
                self.assertEqual([s for s in lab.router_sockets() if s.state != "TIME-WAIT"], [])

    def test_sigusr1_restarts_with_current_settings(self):
        lab = L.Lab.for_test(self)
        ip = lab.router_ip(0)
        d = lab.start_daemon()
        pid = d.pid
        self.assertEqual(H.listener_ports(lab, ip), [L.DEFAULT_HTTP_PORT])
        fds = socket_fds(d)
        for n, port in enumerate((18080, 18081), start=2):
            lab.nvram_set("upnp_port", str(port))
            d.signal(signal.SIGUSR1)
            d.wait_ready(count=n)
            L.wait_until(lambda: H.listener_ports(lab, ip) == [port], 5,
                         message=lambda: f"listener on {port}: {lab.tcp_listeners()}")
            self.assertEqual(d.pid, pid)
            self.assertTrue(d.alive())
            self.assertEqual(lab.pid_from_file(), pid)
            self.assertEqual(len(socket_fds(d)), len(fds), "sockets leaked across restart")
            self.assertTrue(H.reachable(lab, ip, port))
        self.assertEqual(d.stop(), 0)


# --------------------------------------------------------------------------
# A stop during a wait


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
            if L.MULTICASTS:
                uuid = SD.device_uuid()
                bye = listener.gather(len(SD.targets(uuid)), timeout=5, source=lab.router_ip(0),
                                      match=lambda d: b"NTS: ssdp:byebye" in d.data)
                t.assertEqual([d.data for d in bye], [SD.byebye_text(nt, usn) for nt, usn in SD.targets(uuid)])
            return took, after() if after else None
        finally:
            listener.close()
            t.doCleanups()
    return run


@scenario
def in_a_request_read(t, lab, daemon):
    before = F.fd_table(daemon)
    s = H.connect(lab, 0)
    t.addCleanup(s.close)
    s.sendall(b"GET /WFADevice.xml HTTP/1.1\r\n")  # and no more: the reader waits 5 s
    F.wait_accepted(lab, daemon, before)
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
    initial events answered first); returns the receivers, each with its
    initial event."""
    out = []
    for k in range(SUBSCRIBERS):
        rx = G.EventReceiver(lab, lab.client_ip(0))
        t.addCleanup(rx.close)
        reply = G.subscribe(lab, 0, rx.url(f"/s{k}"))
        t.assertEqual(reply.status, 200, reply)
        rx.wait_events(1)
        rx.turn(mode)
        out.append(rx)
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
    rx[-1].wait_events(2)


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
        F.report("stop", "SIGTERM while a request is read", took)

    def test_sigint_during_a_request_read(self):
        took, _ = self.runs.result("request read, SIGINT")
        F.report("stop", "SIGINT while a request is read", took)

    def test_sigterm_during_the_wait_for_the_wps_process(self):
        took, reply = self.runs.result("relay wait")
        # The action answers what it has: nothing, as after its 5 seconds.
        self.assertEqual(reply.body, S.response_body("GetDeviceInfo", [("NewDeviceInfo", "")]))
        F.report("stop", "SIGTERM while waiting for the WPS process", took)

    def test_sigterm_during_an_event_message_connect(self):
        took, _ = self.runs.result("notify connect")
        F.report("stop", "SIGTERM during an event message's connect", took)

    def test_sigterm_while_a_subscriber_does_not_answer(self):
        took, _ = self.runs.result("notify answer")
        F.report("stop", "SIGTERM while a subscriber does not answer", took)


# --------------------------------------------------------------------------
# A stop or restart after the pass in progress


def silent_client(t, lab, daemon, idle, sig):
    """Connects, sends nothing, gets `sig` sent while the daemon waits on it;
    returns once the daemon has closed the connection without a reply."""
    s = H.connect(lab, 0)
    try:
        F.wait_accepted(lab, daemon, idle)
        start = time.monotonic()
        daemon.signal(sig)
        data, _ = H.recv_all(s, timeout=2 * WAIT_LIMIT)
        elapsed = time.monotonic() - start
    finally:
        s.close()
    t.assertEqual(data, b"")
    t.assertLess(elapsed, WAIT_LIMIT)


def silent_wps(t, lab, daemon, sig):
    """GetDeviceInfo with a WPS process that never answers, `sig` sent
    while the daemon waits for the answer; the action still answers."""
    wps = S.WpsSide(lab, 0)
    try:
        call = F.background(lambda: S.ControlPoint(lab, 0).call("GetDeviceInfo"))
        t.assertEqual(wps.recv()[0], 3)  # the daemon waits from here
        daemon.signal(sig)
        reply = call.result(2 * WAIT_LIMIT)
        t.assertEqual(reply.body, S.response_body("GetDeviceInfo", [("NewDeviceInfo", "")]))
    finally:
        wps.close()


def drain(stream):
    while stream.read1(65536):
        pass


def lock_waiter(pid):
    """Whether pid waits for a file lock."""
    with open("/proc/locks") as f:
        return any(line.split()[1] == "->" and line.split()[5] == str(pid) for line in f)


def stopped(t, lab, daemon):
    t.assertEqual(daemon.wait(), 0, daemon.describe())
    t.assertEqual(daemon.stderr, "", daemon.describe())
    t.assertIsNone(lab.read_pid_file(), "pid file left behind")


def restarted(t, lab, daemon, idle):
    daemon.wait_ready(count=2)
    t.assertEqual(lab.pid_from_file(), daemon.pid)
    F.attach(lab)
    F.assert_serves(t, lab)
    F.assert_same_fd_shape(t, daemon, idle)
    F.stop_clean(t, lab, daemon)


class Load:
    """Client threads issuing GETs and actions, and a WPS side re-attaching
    the device after every restart, until stopped or their bounds run out."""

    def __init__(self, lab):
        self.lab = lab
        self.stop = threading.Event()
        self.answered = 0
        self.refused = 0
        self.errors = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.client, args=(n,)) for n in range(LOAD_THREADS)]
        self.threads.append(threading.Thread(target=self.attacher))
        self.deadline = time.monotonic() + LOAD_MAX_SECONDS
        for th in self.threads:
            th.start()

    def running(self):
        return not self.stop.is_set() and time.monotonic() < self.deadline

    def client(self, n):
        cp = S.ControlPoint(self.lab, 0)
        for i in range(LOAD_MAX_REQUESTS):
            if not self.running():
                return
            kind = (n + i) % 3
            try:
                if kind == 0:
                    raw = H.get(self.lab, 0, H.DEVICE_PATH)
                elif kind == 1:
                    raw = cp.call("GetAPSettings", S.arg("NewMessage", S.b64(b"M1"))).raw
                else:
                    raw = cp.call("PutMessage", S.arg("NewInMessage", S.b64(b"M1"))).raw
            except (ConnectionError, ValueError):
                # Refused or reset while the engine restarts (a connection
                # left in the listen queue of a closed socket), or no reply.
                raw = b""
            except Exception as e:  # a hang past the client's bound, above all
                with self.lock:
                    self.errors.append(repr(e))
                return
            with self.lock:
                if raw.startswith(b"HTTP/1.1 "):
                    self.answered += 1
                else:
                    self.refused += 1
            if not raw:
                time.sleep(0.01)

    def attacher(self):
        while self.running():
            L.control_send(self.lab, 0, "attach WFADevice.xml")
            time.sleep(0.05)

    def finish(self):
        self.stop.set()
        for th in self.threads:
            th.join(S.CALL_TIMEOUT)
        return [th for th in self.threads if th.is_alive()]


class SignalsDuringWaits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = F.Scenarios({
            "SIGTERM, silent client": lambda t: cls.during_silent_client(t, signal.SIGTERM),
            "SIGUSR1, silent client": lambda t: cls.during_silent_client(t, signal.SIGUSR1),
            "SIGTERM, silent WPS": lambda t: cls.during_silent_wps(t, signal.SIGTERM),
            "SIGUSR1, silent WPS": lambda t: cls.during_silent_wps(t, signal.SIGUSR1),
            "burst of SIGUSR1 under load": cls.burst_under_load,
            "SIGTERM then SIGUSR1 in one pass": cls.stop_then_restart_in_one_pass,
            "SIGTERM during the restart": cls.stop_during_restart,
        })

    @classmethod
    def during_silent_client(cls, t, sig):
        lab = F.new_lab(cls)
        daemon = lab.start_daemon()
        F.attach(lab)
        idle = F.fd_table(daemon)
        t.assertEqual(lab.pid_from_file(), daemon.pid)
        silent_client(t, lab, daemon, idle, sig)
        if sig == signal.SIGTERM:
            stopped(t, lab, daemon)
        else:
            restarted(t, lab, daemon, idle)

    @classmethod
    def during_silent_wps(cls, t, sig):
        lab = F.new_lab(cls)
        daemon = lab.start_daemon()
        F.attach(lab)
        idle = F.fd_table(daemon)
        silent_wps(t, lab, daemon, sig)
        if sig == signal.SIGTERM:
            stopped(t, lab, daemon)
        else:
            restarted(t, lab, daemon, idle)

    @classmethod
    def burst_under_load(cls, t):
        lab = F.new_lab(cls)
        daemon = lab.start_daemon()
        standin = S.StandIn(lab, "--answer", "2=echo")
        # Its two lines per request must go somewhere, or it stops answering.
        threading.Thread(target=drain, args=(standin.proc.stdout,), daemon=True).start()
        F.attach(lab)
        # The first restart settles what a process sets up once (stdio and
        # the like); the baseline is taken after it.
        daemon.signal(signal.SIGUSR1)
        daemon.wait_ready(count=2)
        F.attach(lab)
        F.assert_serves(t, lab)
        idle = F.fd_table(daemon)
        rss = F.ProcStats(daemon.pid).rss_kib

        load = Load(lab)
        try:
            time.sleep(0.3)
            F.send_signals(daemon, signal.SIGUSR1, BURST, gap=0.005)
            # Settled: no restart for a second.
            last = [-1]

            def settled():
                n = daemon.stdout.count(L.READY)
                done = n == last[0]
                last[0] = n
                return done
            L.wait_until(settled, 20, interval=1.0, message="the restarts to end")
        finally:
            hung = load.finish()
        t.assertEqual(hung, [], "load threads did not finish")
        t.assertEqual(load.errors, [])
        t.assertTrue(daemon.alive(), daemon.describe())
        ready = daemon.stdout.count(L.READY)
        t.assertGreater(ready, 2)
        t.assertLessEqual(ready, 2 + BURST)
        t.assertNotIn(L.INIT_FAILED, daemon.stdout)
        t.assertGreater(load.answered, 0)
        t.assertEqual(lab.pid_from_file(), daemon.pid)

        F.attach(lab)
        F.assert_serves(t, lab)
        F.assert_same_fd_shape(t, daemon, idle, "the burst")
        grown = F.ProcStats(daemon.pid).rss_kib - rss
        t.assertLess(grown, RSS_GROWTH_KIB, f"VmRSS grew by {grown} KiB over {ready - 2} restarts")
        F.stop_clean(t, lab, daemon)
        return ready - 2, load.answered, load.refused, grown

    @classmethod
    def stop_then_restart_in_one_pass(cls, t):
        lab = F.new_lab(cls)
        daemon = lab.start_daemon()
        idle = F.fd_table(daemon)
        s = H.connect(lab, 0)
        try:
            F.wait_accepted(lab, daemon, idle)
            daemon.signal(signal.SIGTERM)
            daemon.signal(signal.SIGUSR1)  # does not undo the stop
            H.recv_all(s, timeout=2 * WAIT_LIMIT)
        finally:
            s.close()
        stopped(t, lab, daemon)
        t.assertEqual(daemon.stdout.count(L.READY), 1)

    @classmethod
    def stop_during_restart(cls, t):
        # The restart's shutdown publishes the interface's subscriber count
        # as 0; holding the store's lock holds the daemon right there.
        lab = F.new_lab(cls, nvram={"lan_upnp_wfa_subc_num": "3"})
        daemon = lab.start_daemon()
        F.attach(lab)
        with open(lab.nvram_file + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            daemon.signal(signal.SIGUSR1)
            L.wait_until(lambda: lock_waiter(daemon.pid), 10, message="the restart waiting for the store")
            daemon.signal(signal.SIGTERM)
            fcntl.flock(lock, fcntl.LOCK_UN)
        stopped(t, lab, daemon)
        t.assertEqual(lab.nvram_get("lan_upnp_wfa_subc_num"), "0")

    def test_sigterm_while_a_client_is_silent(self):
        self.runs.result("SIGTERM, silent client")

    def test_sigusr1_while_a_client_is_silent(self):
        self.runs.result("SIGUSR1, silent client")

    def test_sigterm_while_the_wps_process_is_silent(self):
        self.runs.result("SIGTERM, silent WPS")

    def test_sigusr1_while_the_wps_process_is_silent(self):
        self.runs.result("SIGUSR1, silent WPS")

    def test_sigusr1_after_sigterm_does_not_undo_the_stop(self):
        self.runs.result("SIGTERM then SIGUSR1 in one pass")

    def test_sigterm_during_a_restart_is_not_lost(self):
        self.runs.result("SIGTERM during the restart")

    def test_burst_of_restarts_under_load(self):
        restarts, answered, refused, grown = self.runs.result("burst of SIGUSR1 under load")
        if os.environ.get("FAULTS_VERBOSE"):
            print(f"\n[burst] {restarts} restarts, {answered} answered, {refused} refused or reset, "
                  f"VmRSS {grown:+d} KiB", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
