"""The trace never waits for its sink. Standard error into a pipe that
nobody reads, and a /dev/log whose syslog daemon reads nothing: the daemon
keeps answering, drops the lines that find no room and counts them, the
first line that gets through again says how many were dropped, and SIGTERM
ends it within a second with the pid file removed. FAULTS_VERBOSE=1 prints
the times measured."""

import os
import re
import signal
import sys
import time
import unittest

import fault_support as F
import http_support as H
import lab as L

STOP_BOUND = 1.0
GETS = 20
DROPPED = re.compile(r"trace: (\d+) lines dropped before this one: the sink did not take them at once")


def report(name, seconds):
    if os.environ.get("FAULTS_VERBOSE"):
        print(f"\n[sinks] {name}: {seconds:.3f}s", file=sys.stderr)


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
        report("slowest GET with the stderr pipe full", slowest)
        report("SIGTERM with the stderr pipe full", took)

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
        report("slowest GET with /dev/log unread", slowest)
        report("SIGTERM with /dev/log unread", took)


if __name__ == "__main__":
    unittest.main()
