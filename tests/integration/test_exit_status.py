"""The exit status a supervisor acts on: 1 when the engine could not come up
("UPnP init failed"), at a start or at a restart by SIGUSR1, so that a
supervisor restarts it; 0 after a stop by signal."""

import signal
import unittest

import fault_support as F
import lab as L

NO_LAN = "zavupnp: settings snapshot failed: it names no LAN interface (lan_ifname, lan<N>_ifname)\n"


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
