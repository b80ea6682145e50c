"""The trace on demand: ZAVUPNP_TRACE=stderr writes one line per event on
standard error, ZAVUPNP_TRACE=syslog sends the same lines to syslog, and
without it the daemon writes nothing more than before.

Each test drives one exchange from the client namespace (or the router's
loopback for the WPS side and the control socket) and reads back the line
it caused, field by field. Lines are matched by their fields, never by
timing.

The trace never waits for its sink. Standard error into a pipe that nobody
reads, and a /dev/log whose syslog daemon reads nothing: the daemon keeps
answering, drops the lines that find no room and counts them, the first
line that gets through again says how many were dropped, and SIGTERM ends it
within a second with the pid file removed. FAULTS_VERBOSE=1 prints the times
measured."""

import os
import re
import signal
import socket
import tempfile
import time
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S
import ssdp_support as SD

PREFIX = "zavupnp trace: "
SERVICE = "urn:schemas-wifialliance-org:service:WFAWLANConfig"
STOP_BOUND = 1.0
GETS = 20
DROPPED = re.compile(r"trace: (\d+) lines dropped before this one: the sink did not take them at once")


def trace_lines(daemon):
    return [ln[len(PREFIX):] for ln in daemon.stderr.splitlines() if ln.startswith(PREFIX)]


def wait_line(daemon, pattern, after=0, timeout=10.0):
    """The first trace line from index `after` on that matches; (match, index)."""
    rx = re.compile(pattern)
    found = []

    def check():
        for i, ln in enumerate(trace_lines(daemon)[after:], after):
            m = rx.search(ln)
            if m:
                found.append((m, i))
                return True
        return False
    L.wait_until(check, timeout, message=f"trace line /{pattern}/ in\n" + "\n".join(trace_lines(daemon)))
    return found[0]


def fields(line):
    """key=value fields of a trace line (values without blanks)."""
    return dict(m.groups() for m in re.finditer(r"(\w+)=(\S+)", line))


def gets(t, lab, count):
    """`count` GETs, each answered; the slowest one's time."""
    slowest = 0.0
    for _ in range(count):
        start = time.monotonic()
        reply = H.get(lab, 0, H.DEVICE_PATH)
        slowest = max(slowest, time.monotonic() - start)
        t.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
    return slowest


def timed_stop(t, lab, daemon):
    start = time.monotonic()
    daemon.signal(signal.SIGTERM)
    status = daemon.wait()
    took = time.monotonic() - start
    t.assertEqual(status, 0, daemon.describe())
    t.assertLess(took, STOP_BOUND, f"SIGTERM took {took:.2f}s")
    t.assertIsNone(lab.read_pid_file(), "pid file left behind")
    return took


class TraceToStderr(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = L.Lab()
        cls.addClassCleanup(cls.lab.close)
        cls.lab.setup()
        cls.daemon = cls.lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        cls.addClassCleanup(S.stop_clean, cls.daemon)
        S.attach(cls.lab)
        cls.ip, cls.client = cls.lab.router_ip(0), cls.lab.client_ip(0)
        cls.lan = cls.lab.lan(0).name

    def mark(self):
        return len(trace_lines(self.daemon))

    def test_control_command_and_its_alive_messages(self):
        mark = self.mark()
        L.control_send(self.lab, 0, "attach WFADevice.xml\n")
        m, _ = wait_line(self.daemon, r"^control (\S+) from=127\.0\.0\.1:\d+ bytes=21 "
                         r'text="attach WFADevice\.xml\\x0a" -> (.*)$', mark)
        self.assertEqual((m.group(1), m.group(2)), (self.lan, "already attached"))
        L.control_send(self.lab, 0, "ATTACH WFADevice.xml")
        m, _ = wait_line(self.daemon, r'^control \S+ .*text="ATTACH WFADevice\.xml" -> (.*)$', mark)
        self.assertEqual(m.group(1), "ignored: not a command")
        # The attach of setUpClass advertised the device: four messages, all
        # sent; under qemu-user, which cannot choose a multicast interface,
        # none, with the error named.
        m, _ = wait_line(self.daemon, r"^ssdp alive (\S+) from=(\S+) sent=(\d+) of (\d+)( error=.*)?$")
        if L.EMULATOR:
            self.assertEqual(m.groups(), (self.lan, self.ip, "0", "4", " error=Protocol not available"))
        else:
            self.assertEqual(m.groups(), (self.lan, self.ip, "4", "4", None))

    def test_http_line_has_peer_method_uri_status(self):
        cases = (
            (b"GET /WFADevice.xml HTTP/1.1\r\n\r\n", "method=GET uri=/WFADevice.xml status=200"),
            (b"GET /nothing.xml HTTP/1.0\r\n\r\n", "method=GET uri=/nothing.xml status=404"),
            (b"GET /v HTTP/2.0\r\n\r\n", "method=GET uri=/v status=none (closed without a reply: "
                                          "request line not accepted)"),
            (b"get /w HTTP/1.1\r\n\r\n", "request=get /w HTTP/1.1 status=405"),
            (b"POST /control?WFAWLANConfig HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
             "method=POST uri=/control?WFAWLANConfig status=400"),
        )
        for raw, tail in cases:
            with self.subTest(raw=raw):
                mark = self.mark()
                L.http_request(self.lab, self.ip, L.DEFAULT_HTTP_PORT, raw)
                m, _ = wait_line(self.daemon, r"^http ", mark)
                lan, peer, rest = m.string.split(" ", 3)[1:]
                self.assertEqual(lan, self.lan)
                self.assertRegex(peer, rf"^peer={re.escape(self.client)}:\d+$")
                self.assertEqual(rest, tail)

    def test_received_text_is_escaped(self):
        mark = self.mark()
        raw = L.http_request(self.lab, self.ip, L.DEFAULT_HTTP_PORT, b"GET /a\x01b\xffc\\\" HTTP/1.1\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 404"), raw[:40])
        m, _ = wait_line(self.daemon, r"^http .* method=GET uri=(\S+) status=404$", mark)
        self.assertEqual(m.group(1), r"/a\x01b\xffc\x5c\x22")
        # A text longer than a field is cut with a mark, the line stays whole.
        long_uri = "/" + "\x02" * 300
        L.http_request(self.lab, self.ip, L.DEFAULT_HTTP_PORT, f"GET {long_uri} HTTP/1.1\r\n\r\n".encode())
        m, _ = wait_line(self.daemon, r"^http .* uri=(\S+) status=404$", mark + 1)
        self.assertEqual(m.group(1), "/" + r"\x02" * 49 + "...[cut]")

    def test_relayed_action_and_dropped_datagrams(self):
        wps = S.WpsSide(self.lab)
        self.addCleanup(wps.close)
        cp = S.ControlPoint(self.lab)
        mark = self.mark()
        # Queued before the call: stale. Sent once the request is in: one of
        # another type, then the answer.
        wps.answer(2, b"old")
        wps.answer_next(3, b"other")
        wps.answer_next(2, b"M2 bytes")
        reply = cp.call("PutMessage", S.arg("NewInMessage", S.b64(b"M1 message")))
        self.assertIn(S.b64(b"M2 bytes"), reply.body)
        m, _ = wait_line(self.daemon, r"^relay (\S+) dropped a datagram of (\d+) bytes \(type 2\): "
                         r"stale, queued before the request was sent$", mark)
        self.assertEqual(m.groups(), (self.lan, str(24 + 3)))
        m, _ = wait_line(self.daemon, r"^relay (\S+) dropped a datagram of (\d+) bytes \(type 3\): "
                         r"of another type", mark)
        self.assertEqual(m.groups(), (self.lan, str(24 + 5)))
        m, _ = wait_line(self.daemon, r"^soap .*action=PutMessage ", mark)
        f = fields(m.string)
        self.assertEqual(f["peer"].split(":")[0], self.client)
        self.assertEqual((f["relay"], f["sent"], f["answer"], f["reply"]), ("2", "10", "8", "200"))
        self.assertGreaterEqual(int(f["wps_ms"]), 0)
        self.assertGreater(int(f["request"]), 0)
        self.assertNotIn(S.b64(b"M1 message"), m.string)
        self.assertNotIn("M2 bytes", self.daemon.stderr)
        wait_line(self.daemon, r"^http .* method=POST uri=/control\?WFAWLANConfig status=200$", mark)

        # A header-only answer ends the wait with an empty out-value.
        mark = self.mark()
        wps.answer_next(3, raw=S.HEADER.pack(3, b"127.0.0.1", 0))
        cp.call("GetDeviceInfo")
        wait_line(self.daemon, r"^relay \S+ dropped a datagram of 24 bytes: short", mark)
        m, _ = wait_line(self.daemon, r"^soap .*action=GetDeviceInfo ", mark)
        f = fields(m.string)
        self.assertEqual((f["relay"], f["sent"], f["answer"]), ("3", "0", "empty"))
        wps.pending()

        # Faults and actions that await no answer.
        mark = self.mark()
        cp.call("NoSuchAction")
        m, _ = wait_line(self.daemon, r"^soap .*action=NoSuchAction ", mark)
        f = fields(m.string)
        self.assertEqual((f["relay"], f["reply"], f["fault"]), ("none", "500", "401"))
        wait_line(self.daemon, r"^http .* method=POST uri=/control\?WFAWLANConfig status=500$", mark)
        cp.call("SetSelectedRegistrar", S.arg("NewMessage", S.b64(b"sel")))
        m, _ = wait_line(self.daemon, r"^soap .*action=SetSelectedRegistrar ", mark)
        f = fields(m.string)
        self.assertEqual((f["relay"], f["sent"], f["answer"]), ("1", "3", "none-awaited"))
        wps.pending()

    def test_subscription_initial_event_and_unsubscribe(self):
        rx = G.receiver(self, self.lab, self.client)
        mark = self.mark()
        reply = G.subscribe(self.lab, 0, rx.url("/ev"), timeout="Second-120")
        self.assertEqual(reply.status, 200)
        sid = reply.sid
        rx.wait_events(1)
        callback = f"callback=http://{self.client}:{rx.port}/ev"
        m, i = wait_line(self.daemon, r"^gena subscribe ", mark)
        self.assertEqual(fields(m.string)["sid"], sid)
        self.assertIn(callback + " timeout=Second-120", m.string)
        m, j = wait_line(self.daemon, r"^notify ", mark)
        f = fields(m.string)
        self.assertEqual((f["sid"], f["seq"], f["outcome"]), (sid, "0", "answered"))
        self.assertIn(callback, m.string)
        self.assertGreaterEqual(int(f["ms"]), 0)
        m, k = wait_line(self.daemon, r"^http .* method=SUBSCRIBE uri=/event\?WFAWLANConfig status=200$", mark)
        self.assertLess(i, j)
        self.assertLess(j, k)

        # The same callback again replaces the subscription.
        mark = self.mark()
        second = G.subscribe(self.lab, 0, rx.url("/ev")).sid
        m, _ = wait_line(self.daemon, r"^gena replace ", mark)
        self.assertIn(f"sid={sid} {callback} expiry=", m.string)
        sid = second

        mark = self.mark()
        self.assertEqual(G.renew(self.lab, 0, sid, timeout="Second-60").status, 200)
        m, _ = wait_line(self.daemon, r"^gena renew ", mark)
        self.assertIn(f"sid={sid} {callback} timeout=Second-60", m.string)
        self.assertEqual(G.unsubscribe(self.lab, 0, sid).status, 200)
        m, _ = wait_line(self.daemon, r"^gena unsubscribe ", mark)
        self.assertRegex(m.string, rf"sid={re.escape(sid)} {re.escape(callback)} expiry=\d+s$")

    def test_refused_subscriptions_name_the_cause(self):
        mark = self.mark()
        for callback, reason in (("<http://10.99.0.1:80/x>", r"callback host is not the requester's own address"),
                                 ("<ftp://x/>", r"callback not usable")):
            self.assertEqual(G.subscribe(self.lab, 0, callback).status, 500)
            m, i = wait_line(self.daemon, r"^gena subscribe refused ", mark)
            mark = i + 1
            self.assertIn(f"peer={self.client}:", m.string)
            self.assertRegex(m.string, "reason=" + reason)

    def test_msearch_answered_and_refused(self):
        searcher = SD.Searcher(self.lab, self.client)
        self.addCleanup(searcher.close)
        mark = self.mark()
        searcher.send(SD.msearch("ssdp:all"))
        m, _ = wait_line(self.daemon, r"^msearch .* st=ssdp:all ", mark)
        self.assertEqual(m.string.split()[1], self.lan)
        self.assertEqual(fields(m.string)["peer"], f"{self.client}:{searcher.port}")
        self.assertTrue(m.string.endswith(" answered=4"), m.string)
        for st, mx, why in ((SERVICE + ":2", "2", "ST names no type advertised here"),
                            ("upnp:rootdevice", "0", "MX is not a positive number")):
            mark = self.mark()
            searcher.send(SD.msearch(st, mx=mx))
            m, _ = wait_line(self.daemon, r"^msearch .* st=" + re.escape(st) + " ", mark)
            self.assertTrue(m.string.endswith("not answered: " + why), m.string)


class TraceOfCommands(unittest.TestCase):
    """A local command's line says what the command does, as the handler
    found it, before the lines of what it causes."""

    def test_each_outcome(self):
        lab = L.Lab.for_test(self)
        d = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        cases = (
            # datagram, the end of its line, the lines it causes, served after it
            (b"attach WFADevice", " -> no such device", None, False),
            (b"attach WFADevice.xml\0", " -> no such device", None, False),  # a NUL inside names nothing
            (b"detach WFADevice.xml", " -> not attached", None, False),
            (b"attach WFADevice.xml", " -> attach", r"^ssdp alive ", True),
            (b"attach WFADevice.xml\n", " -> already attached", None, True),
            (f"notify * {SERVICE}\nWLANEvent=AQID".encode(), 'WLANEvent=AQID"', None, True),
            (b"detach WFADevice.xml", " -> detach", r"^ssdp byebye ", False),
        )
        for raw, tail, caused, served in cases:
            with self.subTest(raw=raw):
                mark = len(trace_lines(d))
                L.control_send(lab, 0, raw)
                m, i = wait_line(d, r"^control ", mark)
                self.assertTrue(m.string.endswith(tail), m.string)
                if caused:
                    _, j = wait_line(d, caused, mark)
                    self.assertGreater(j, i)
                # Served after the command's pass.
                self.assertEqual(H.served(lab, 0), served)
        S.stop_clean(d)


class TraceWithoutDevice(unittest.TestCase):
    """Nothing attached: a search says so; the trace names both causes."""

    def test_search_before_attach(self):
        lab = L.Lab.for_test(self)
        d = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        searcher = SD.Searcher(lab, lab.client_ip(0))
        self.addCleanup(searcher.close)
        searcher.send(SD.msearch("upnp:rootdevice"))
        m, _ = wait_line(d, r"^msearch .* st=upnp:rootdevice ")
        self.assertTrue(m.string.endswith("not answered: no advertisement matches (no device attached on this LAN)"),
                        m.string)


class TraceWithChatteringWpsProcess(unittest.TestCase):
    """The stand-in sends datagrams of another type between its answers: the
    relay drops each one it meets and says so."""

    def test_stray_datagrams_are_dropped_and_traced(self):
        lab = L.Lab.for_test(self)
        d = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        S.attach(lab)
        standin = S.StandIn(lab, "--answer", "2=echo", "--stray", "4,20")
        standin.event("stray")  # one is queued before the call: stale
        reply = S.ControlPoint(lab).call("PutMessage", S.arg("NewInMessage", S.b64(b"M1")))
        self.assertEqual(reply.out("NewOutMessage"), S.b64(b"M1"))
        m, _ = wait_line(d, r"^relay \S+ dropped a datagram of (\d+) bytes \(type (\d+)\): stale")
        self.assertEqual(m.groups(), (str(24 + 4), "4"))
        # Strays that arrive during a wait are of another type; a silent
        # GetDeviceInfo waits through several of them.
        S.ControlPoint(lab).call("GetDeviceInfo")
        m, _ = wait_line(d, r"^relay \S+ dropped a datagram of (\d+) bytes \(type (\d+)\): of another type")
        self.assertEqual(m.groups(), (str(24 + 4), "4"))
        m, _ = wait_line(d, r"^soap .*action=PutMessage ")
        self.assertEqual(fields(m.string)["answer"], "2")


class TraceToSyslog(unittest.TestCase):
    def test_lines_reach_the_log_socket(self):
        lab = L.Lab.for_test(self)
        tmp = tempfile.mkdtemp(prefix="zvtrace")
        self.addCleanup(lambda: (os.path.exists(path) and os.unlink(path), os.rmdir(tmp)))
        path = os.path.join(tmp, "log")
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(log.close)
        log.bind(path)
        log.settimeout(10)
        d = lab.start_daemon(env={"ZAVUPNP_TRACE": "syslog"}, dev_log=path)
        L.http_request(lab, lab.router_ip(0), L.DEFAULT_HTTP_PORT, b"GET /x HTTP/1.1\r\n\r\n")
        msg = log.recv(4096).decode()
        # <PRI>: facility daemon (3) with level info (6); ident zavupnp with the pid.
        self.assertTrue(msg.startswith(f"<{3 * 8 + 6}>"), msg)
        self.assertRegex(msg, r"zavupnp\[\d+\]: http \S+ peer=\S+ method=GET uri=/x status=404$")
        S.stop_clean(d)
        self.assertEqual(trace_lines(d), [])


class TraceOff(unittest.TestCase):
    def test_unset_or_unknown_adds_nothing(self):
        for env in ({}, {"ZAVUPNP_TRACE": "yes"}):
            with self.subTest(env=env):
                lab = L.Lab.for_test(self)
                d = lab.start_daemon(env=env)
                S.attach(lab)
                raw = L.http_request(lab, lab.router_ip(0), L.DEFAULT_HTTP_PORT, b"GET /WFADevice.xml HTTP/1.1\r\n\r\n")
                self.assertTrue(raw.startswith(b"HTTP/1.1 200"))
                L.control_send(lab, 0, "bogus")
                G.barrier(lab)
                S.stop_clean(d)
                self.assertEqual(d.stderr, "")



class UnreadSinks(unittest.TestCase):
    def test_standard_error_into_a_pipe_nobody_reads(self):
        lab = L.Lab.for_test(self)
        pipe = L.UnreadPipe(self)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"}, stderr=pipe.write_fd)
        pipe.close_writer()
        F.attach(lab)
        fds = F.fd_table(daemon)
        pipe.fill()
        slowest = gets(self, lab, GETS)
        F.assert_serves(self, lab)
        # The reader reads at last: the next line says what was lost.
        pipe.drain()
        gets(self, lab, 1)
        text = pipe.drain().decode()
        lines = text.splitlines()
        self.assertEqual(len(lines), 2, text)
        m = DROPPED.search(lines[0])
        self.assertIsNotNone(m, text)
        # The GETs, and the GET and the action (a soap and an http line) of
        # assert_serves.
        self.assertEqual(int(m.group(1)), GETS + 3)
        self.assertRegex(lines[1], r"^zavupnp trace: http \S+ peer=\S+ method=GET uri=/WFADevice.xml status=200$")
        F.assert_same_fds(self, daemon, fds, "the full pipe")
        pipe.fill()
        took = timed_stop(self, lab, daemon)
        F.report("sinks", "slowest GET with the stderr pipe full", slowest)
        F.report("sinks", "SIGTERM with the stderr pipe full", took)

    def test_syslog_that_reads_nothing(self):
        lab = L.Lab.for_test(self)
        log = L.UnreadLog(self)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "syslog"}, dev_log=log.path)
        F.attach(lab)
        fds = F.fd_table(daemon)
        log.drain()
        slowest = gets(self, lab, GETS)  # the kernel queues 10 of the lines
        F.assert_serves(self, lab)
        queued = log.drain()
        self.assertGreater(len(queued), 0)
        self.assertLess(len(queued), GETS)
        gets(self, lab, 1)
        notice, line = log.drain()
        # syslog's own form: priority (daemon.info), time, ident and pid.
        pid = daemon.pid
        self.assertRegex(notice, rf"^<30>\w{{3}} [ \d]\d \d\d:\d\d:\d\d zavupnp\[{pid}\]: ")
        m = DROPPED.search(notice)
        self.assertIsNotNone(m, notice)
        self.assertEqual(int(m.group(1)), GETS + 3 - len(queued))
        self.assertRegex(line, rf"zavupnp\[{pid}\]: http \S+ peer=\S+ method=GET uri=/WFADevice.xml status=200$")
        F.assert_same_fds(self, daemon, fds, "the full log socket")
        gets(self, lab, GETS)
        took = timed_stop(self, lab, daemon)
        F.report("sinks", "slowest GET with /dev/log unread", slowest)
        F.report("sinks", "SIGTERM with /dev/log unread", took)


if __name__ == "__main__":
    unittest.main()
