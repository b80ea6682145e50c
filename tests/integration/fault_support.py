# SPDX-License-Identifier: BSD-2-Clause
"""Shared checks of the scenarios that push the daemon (faults, stalls,
signals, floods): the daemon still serves, kept its descriptors, does not
spin, and stops cleanly; slow scenarios run side by side in labs of their
own, and FAULTS_VERBOSE=1 prints the times they measure.

Python 3 standard library only; built on lab.py and the protocol helpers of
the other test areas.
"""

import concurrent.futures
import os
import re
import shlex
import sys
import time
import unittest

import http_support as H
import lab as L
import soap_support as S

CLOCK_TICK = os.sysconf("SC_CLK_TCK")
SAMPLE = S.b64(b"Sample Binary")  # what GetAPSettings answers, without the WPS process

# An idle daemon wakes once a second for its timers; a spinning one burns a
# core. These bounds sit far from both.
MAX_CPU_SHARE = 0.15
MAX_WAKEUPS_PER_SECOND = 10


# --------------------------------------------------------------------------
# Still serving


def assert_serves(t, lab, index=0):
    """The device description is served and an action is answered on LAN index."""
    reply = H.get(lab, index, H.DEVICE_PATH)
    t.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
    answer = S.ControlPoint(lab, index).call("GetAPSettings", S.arg("NewMessage", S.b64(b"M1")))
    t.assertEqual(answer.status, 200, answer.raw)
    t.assertEqual(answer.out("NewAPSettings"), SAMPLE, answer.raw)


def attach(lab, index=0):
    """Attach WFADevice on LAN index; returns once the documents are served.
    No connection of the test is open while the attach is carried out (it
    waits for the relay's socket, then asks for the description), so the
    relay's sockets take the lowest free descriptors every time, as the
    descriptor checks expect: a GET held beside the loop in that pass would
    take one first."""
    S.attach(lab, index)
    H.wait_served(lab, index, True)


def still_serving(t, lab, daemon, fds, what):
    """Serves on LAN 0 (assert_serves) and holds the descriptors of `fds`
    (an fd_table) after `what`."""
    assert_serves(t, lab)
    assert_same_fds(t, daemon, fds, what)


def served_lab(owner, **kw):
    """A lab closed by a class cleanup of `owner`, the daemon up with the
    trace on standard error (scenarios read what it says) and WFADevice
    attached on LAN 0; (lab, daemon, its descriptors)."""
    lab = new_lab(owner, **kw)
    daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
    attach(lab)
    return lab, daemon, fd_table(daemon)


def wait_accepted(lab, daemon, before, count=1):
    """Until the daemon has accepted `count` more connections on LAN 0 than
    it held descriptors at `before` (an fd_table)."""
    L.wait_until(lambda: H.queued(lab, 0) == 0 and len(fd_table(daemon)) >= len(before) + count, 10,
                 message=f"{count} connection(s) accepted")


# --------------------------------------------------------------------------
# Descriptors


def fd_table(daemon):
    """{descriptor number: target} of the daemon's open descriptors."""
    pid = daemon.pid
    table = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            table[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return table


def fd_shape(table):
    """The descriptors with socket identities dropped: for comparing across a
    restart, which reopens every socket."""
    return sorted(re.sub(r"^socket:\[\d+\]$", "socket", target) for target in table.values())


def assert_same_fds(t, daemon, before, what="the fault"):
    after = fd_table(daemon)
    t.assertEqual(after, before, f"descriptors changed across {what}")


def assert_same_fd_shape(t, daemon, before, what="the restart"):
    t.assertEqual(fd_shape(fd_table(daemon)), fd_shape(before), f"descriptors changed across {what}")


# --------------------------------------------------------------------------
# Process statistics


class ProcStats:
    """CPU time, context switches and resident size of one process."""

    def __init__(self, pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # Fields 14 and 15 of stat (utime, stime), counted from the state at 3.
        self.cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICK
        status = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                status[name] = value.split()
        self.voluntary = int(status["voluntary_ctxt_switches"][0])
        self.involuntary = int(status["nonvoluntary_ctxt_switches"][0])
        self.rss_kib = int(status["VmRSS"][0])
        self.when = time.monotonic()


def measure_idle(daemon, seconds=3.0):
    """(CPU seconds, wake-ups, wall seconds) of the daemon over `seconds`
    in which the test sends it nothing."""
    before = ProcStats(daemon.pid)
    time.sleep(seconds)
    after = ProcStats(daemon.pid)
    wakeups = (after.voluntary - before.voluntary) + (after.involuntary - before.involuntary)
    return after.cpu - before.cpu, wakeups, after.when - before.when


def assert_paced(t, daemon, seconds=3.0, what=""):
    """The loop waits between passes instead of spinning."""
    cpu, wakeups, wall = measure_idle(daemon, seconds)
    detail = f"{what}: {cpu:.2f}s CPU and {wakeups} wake-ups in {wall:.1f}s"
    if os.environ.get("FAULTS_VERBOSE"):
        print(f"\n[paced] {detail}", file=sys.stderr)
    t.assertLessEqual(cpu, MAX_CPU_SHARE * wall, detail)
    t.assertLessEqual(wakeups, MAX_WAKEUPS_PER_SECOND * wall, detail)
    return cpu, wakeups, wall


# --------------------------------------------------------------------------
# Ending


def stop_clean(t, lab, daemon, stderr=""):
    """SIGTERM: status 0, nothing on stderr but the expected start-up lines
    (a sanitizer build reports leaks and memory errors there), the pid file
    removed."""
    t.assertEqual(lab.pid_from_file(), daemon.pid, "pid file while running")
    status = daemon.stop()
    t.assertEqual(status, 0, daemon.describe())
    t.assertEqual(daemon.stderr, stderr, daemon.describe())
    t.assertIsNone(lab.read_pid_file(), "pid file left behind")


# --------------------------------------------------------------------------
# Scenarios side by side


class Scenarios:
    """Runs slow scenarios at once, each in a thread with a checker of its
    own; a test method then takes the outcome of its scenario with
    result(name), which re-raises what the scenario raised.

    A scenario is a callable (checker) -> value; the checker is a
    unittest.TestCase, so scenarios use the usual assertions."""

    def __init__(self, scenarios, timeout=180):
        self.results = {}
        with concurrent.futures.ThreadPoolExecutor(len(scenarios)) as pool:
            futures = {name: pool.submit(fn, unittest.TestCase()) for name, fn in scenarios.items()}
            for name, future in futures.items():
                try:
                    self.results[name] = future.result(timeout=timeout)
                except BaseException as e:  # re-raised by the test of that scenario
                    self.results[name] = e

    def result(self, name):
        r = self.results[name]
        if isinstance(r, BaseException):
            raise r
        return r


def background(fn):
    """fn running in a thread of its own: .result(timeout) gives its value or
    raises what it raised (TimeoutError when it is still running)."""
    pool = concurrent.futures.ThreadPoolExecutor(1)
    future = pool.submit(fn)
    pool.shutdown(wait=False)
    return future


def new_lab(owner, **kw):
    """A lab closed by a class cleanup of `owner` (a TestCase class)."""
    lab = L.Lab(**kw)
    owner.addClassCleanup(lab.close)
    lab.setup()
    return lab


def target_argv(argv):
    """argv as the lab runs a built binary (behind the emulator of a cross
    build, where the lab has one)."""
    return getattr(L, "target_argv", list)(argv)


def wrapper_script(lab, name, lines):
    """An executable shell script in the lab's directory that runs `lines`
    and then execs the daemon with its arguments: for start-up conditions
    (mounts, limits) that must hold inside the daemon's mount namespace."""
    path = os.path.join(lab.dir, name)
    daemon = shlex.join(target_argv([L.find_binary("zavupnp")]))
    with open(path, "w") as f:
        f.write("#!/bin/sh\nset -e\n" + "".join(line + "\n" for line in lines) + f'exec {daemon} "$@"\n')
    os.chmod(path, 0o755)
    return path


def in_daemon_mounts(daemon, argv):
    """argv prefixed to run in the daemon's mount namespace (its view of /var
    and of any mount made for it)."""
    return ["nsenter", "-t", str(daemon.pid), "-m", "--", *argv]


def send_signals(daemon, sig, count, gap=0.0):
    for _ in range(count):
        daemon.signal(sig)
        if gap:
            time.sleep(gap)


def report(tag, name, seconds):
    """A time a scenario measured, on standard error with FAULTS_VERBOSE=1."""
    if os.environ.get("FAULTS_VERBOSE"):
        print(f"\n[{tag}] {name}: {seconds:.3f}s", file=sys.stderr)
