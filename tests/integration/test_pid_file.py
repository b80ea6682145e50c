"""The pid file across the daemon's life: a daemon that did not stop cleanly
(SIGKILL, a crash) leaves it behind, and the next start takes it over and
says so; a running daemon keeps every other start out, also one that comes
at the same moment, and also after it turned into a daemon with -D."""

import os
import subprocess
import unittest

import fault_support as F
import lab as L

STARTED = "upnp/linux/linux_main: UPnP has been started\n"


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
    t.assertEqual((second.stdout, second.stderr), ("", STARTED), second.describe())
    after = os.stat(lab.pid_file)
    t.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
    t.assertEqual(lab.read_pid_file(), f"{running.pid}\n")
    t.assertTrue(running.alive())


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
        self.assertEqual(loser.stderr, STARTED, loser.describe())
        winner.wait_ready()
        self.assertEqual(winner.stderr, taken_over(dead.pid), winner.describe())
        self.assertEqual(lab.read_pid_file(), f"{winner.pid}\n")
        serves_without_leaking(self, lab, winner)
        F.stop_clean(self, lab, winner, stderr=taken_over(dead.pid))


if __name__ == "__main__":
    unittest.main()
