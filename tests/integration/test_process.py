"""The process around the engine: the command line, the pid file across the
daemon's life, and the exit status a supervisor acts on.

The pid file: a daemon that did not stop cleanly (SIGKILL, a crash) leaves
it behind, and the next start takes it over and says so; a running daemon
keeps every other start out, also one that comes at the same moment, and
also after it turned into a daemon with -D. The exit status: 1 when the
engine could not come up ("UPnP init failed"), at a start or at a restart by
SIGUSR1, so that a supervisor restarts it; 0 after a stop by signal. (Stop
and restart signals during the daemon's waits: test_signals.py.)"""

import os
import signal
import subprocess
import unittest

import fault_support as F
import lab as L

STARTED = "upnp/linux/linux_main: UPnP has been started"
NO_LAN = "zavupnp: settings snapshot failed: it names no LAN interface (lan_ifname, lan<N>_ifname)\n"


def taken_over(pid=None):
    named = f" (pid {pid})" if pid is not None else ""
    return f"zavupnp: pid file {L.PID_FILE} names no running zavupnp{named}: taken over\n"


def serves_without_leaking(t, lab, daemon):
    """Attached, a GET and an action answered, no descriptor left behind."""
    F.attach(lab)
    fds = F.fd_table(daemon)
    F.assert_serves(t, lab)
    F.assert_same_fds(t, daemon, fds, "the requests")


def assert_kept_out(t, lab, running):
    """A second start beside `running`: today's message, 255, the pid file
    untouched, the running daemon unharmed."""
    before = os.stat(lab.pid_file)
    second = lab.start_daemon(wait_ready=False)
    t.assertEqual(second.wait(), 255, second.describe())
    t.assertEqual((second.stdout, second.stderr), ("", STARTED + "\n"), second.describe())
    after = os.stat(lab.pid_file)
    t.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
    t.assertEqual(lab.read_pid_file(), f"{running.pid}\n")
    t.assertTrue(running.alive())


class PidFileTest(unittest.TestCase):
    def test_second_start_is_refused(self):
        # A pid file left behind is taken over: see LeftBehind.
        lab = L.Lab.for_test(self)
        first = lab.start_daemon()
        before = os.stat(lab.pid_file)
        content = lab.read_pid_file()
        second = lab.start_daemon(wait_ready=False)
        self.assertEqual(second.wait(), 255, second.describe())
        self.assertEqual(second.stderr.count(STARTED), 1, second.describe())
        self.assertNotIn(L.READY, second.stdout)
        after = os.stat(lab.pid_file)
        self.assertEqual(lab.read_pid_file(), content)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertTrue(first.alive())
        self.assertEqual(lab.pid_from_file(), first.pid)

    def test_run_in_router_sees_pid_file(self):
        lab = L.Lab.for_test(self)
        d = lab.start_daemon()
        res = lab.run_in_router(["cat", L.PID_FILE])
        self.assertEqual(res.stdout, f"{d.pid}\n")


class LeftBehind(unittest.TestCase):
    def test_taken_over(self):
        # What a daemon that did not stop cleanly can leave, and a process
        # id reused by another program since.
        other = subprocess.Popen(["sleep", "60"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        cases = [
            ("killed", None),
            ("another program's process", (f"{other.pid}\n", other.pid)),
            ("empty", ("", None)),
            ("not a number", ("zavupnp\n", None)),
        ]
        for name, left in cases:
            with self.subTest(name):
                lab = L.Lab.for_test(self)
                if left is None:
                    dead = lab.start_daemon()
                    dead.kill()  # SIGKILL: no chance to remove the file
                    left = (f"{dead.pid}\n", dead.pid)
                    self.assertEqual(lab.read_pid_file(), left[0])
                else:
                    with open(lab.pid_file, "w") as f:
                        f.write(left[0])
                said = taken_over(left[1])
                daemon = lab.start_daemon()
                self.assertEqual(daemon.stderr, said, daemon.describe())
                self.assertEqual(lab.read_pid_file(), f"{daemon.pid}\n")
                assert_kept_out(self, lab, daemon)
                serves_without_leaking(self, lab, daemon)
                F.stop_clean(self, lab, daemon, stderr=said)


class Running(unittest.TestCase):
    def test_kept_out(self):
        for args in ([], ["-D"]):
            with self.subTest(args=args):
                lab = L.Lab.for_test(self)
                daemon = lab.start_daemon(args)
                # With -D the process that holds the file is the daemon the
                # fork left, not the one that was started.
                assert_kept_out(self, lab, daemon)
                serves_without_leaking(self, lab, daemon)
                F.stop_clean(self, lab, daemon)

    def test_two_starts_at_once_over_a_file_left_behind(self):
        lab = L.Lab.for_test(self)
        dead = lab.start_daemon()
        dead.kill()
        starts = [lab.start_daemon(wait_ready=False) for _ in range(2)]
        # One of them takes the file; the other finds it held and stops.
        ended = L.wait_until(lambda: [d for d in starts if not d.alive()], L.START_TIMEOUT,
                             message=lambda: "one start ending\n" + "\n".join(d.describe() for d in starts))
        self.assertEqual(len(ended), 1, "\n".join(d.describe() for d in starts))
        loser = ended[0]
        winner = starts[1 - starts.index(loser)]
        self.assertEqual(loser.wait(), 255, loser.describe())
        self.assertEqual(loser.stderr, STARTED + "\n", loser.describe())
        winner.wait_ready()
        self.assertEqual(winner.stderr, taken_over(dead.pid), winner.describe())
        self.assertEqual(lab.read_pid_file(), f"{winner.pid}\n")
        serves_without_leaking(self, lab, winner)
        F.stop_clean(self, lab, winner, stderr=taken_over(dead.pid))


class CommandLineTest(unittest.TestCase):
    CASES = [
        # args, detached, usage line expected
        (["-W", "value", "-D"], True, False),
        (["-w", "-x", "-d"], True, False),       # any case; -W eats the next word
        (["--bogus"], False, True),
        (["-x", "-y", "zz"], False, True),       # several: one usage line
        (["-W", "-D"], False, False),            # -D is -W's value here
    ]

    def test_arguments(self):
        for args, detached, usage in self.CASES:
            with self.subTest(args=args):
                lab = L.Lab.for_test(self)
                d = lab.start_daemon(args, detach=detached)
                usage_line = f"usage: {d.prog} -D\n"
                self.assertEqual(d.stderr.count(usage_line), 1 if usage else 0, d.describe())
                if not usage:
                    self.assertNotIn("usage:", d.stderr)
                self.assertEqual(lab.read_pid_file(), f"{d.pid}\n")
                if detached:
                    self.assertEqual(d.popen.wait(L.STOP_TIMEOUT), 0)
                    self.assertNotEqual(d.pid, d.popen.pid)
                else:
                    self.assertEqual(d.pid, d.popen.pid)
                self.assertTrue(d.alive())
                self.assertEqual(d.stop(), 0, d.describe())
                self.assertIsNone(lab.read_pid_file())


class ExitStatus(unittest.TestCase):
    def test_engine_not_up_ends_with_1(self):
        lab = L.Lab.for_test(self, lans=[L.Lan(0, nvram=False)])
        failed = lab.start_daemon(wait_ready=False)
        self.assertEqual(failed.wait(), 1, failed.describe())
        self.assertEqual((failed.stdout, failed.stderr), (L.INIT_FAILED + "\n", NO_LAN))
        self.assertIsNone(lab.read_pid_file())

        # Up once the LAN is named; a restart that finds it gone again fails
        # the same way.
        lab.nvram_set("lan_ifname", "lan0")
        daemon = lab.start_daemon()
        lab.nvram_unset("lan_ifname")
        daemon.signal(signal.SIGUSR1)
        self.assertEqual(daemon.wait(), 1, daemon.describe())
        self.assertEqual((daemon.stdout, daemon.stderr), (f"{L.READY}\n{L.INIT_FAILED}\n", NO_LAN))
        self.assertIsNone(lab.read_pid_file())

        # What the supervisor's next start then brings up, and a stop by
        # signal: 0.
        lab.nvram_set("lan_ifname", "lan0")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                daemon = lab.start_daemon()
                F.attach(lab)
                fds = F.fd_table(daemon)
                F.assert_serves(self, lab)
                F.assert_same_fds(self, daemon, fds, "the requests")
                daemon.signal(sig)
                self.assertEqual(daemon.wait(), 0, daemon.describe())
                self.assertEqual(daemon.stderr, "", daemon.describe())
                self.assertIsNone(lab.read_pid_file())


if __name__ == "__main__":
    unittest.main()
