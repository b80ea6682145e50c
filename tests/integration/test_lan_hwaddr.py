"""A lan_hwaddr that is missing or does not parse: the UUID is made from six
zero bytes, the same on every such router, and one line on standard error
says so at every engine start."""

import signal
import unittest

import fault_support as F
import http_support as H
import lab as L

ZERO = "00:00:00:00:00:00"


def line(why):
    return f"zavupnp: setting lan_hwaddr {why}: the device UUID comes from six zero bytes\n"


class LanHwaddr(unittest.TestCase):
    CASES = [
        # value (None: unset), the line, the MAC the UUID is made from
        (None, line("is not set"), ZERO),
        ("", line("is not a MAC address"), ZERO),
        ("zz:11:22:33:44:55", line("is not a MAC address"), ZERO),
        ("02:00:00:00:00", line("is not a MAC address"), ZERO),
        (ZERO, line("is not a MAC address"), ZERO),
        ("02:00:5E:10:00:01", "", "02:00:5e:10:00:01"),
    ]

    def test_said_once_per_engine_start(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        said = ""
        starts = 1
        for value, expected, mac in self.CASES:
            with self.subTest(value=value):
                if value is None:
                    lab.nvram_unset("lan_hwaddr")
                else:
                    lab.nvram_set("lan_hwaddr", value)
                for _ in range(2):
                    starts += 1
                    daemon.signal(signal.SIGUSR1)
                    daemon.wait_ready(count=starts)
                    said += expected
                    self.assertEqual(daemon.stderr, said, daemon.describe())
                F.attach(lab)
                self.assertIn(f"<UDN>uuid:{H.device_uuid(mac)}</UDN>".encode(), H.get(lab, 0, H.DEVICE_PATH))
        fds = F.fd_table(daemon)
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the requests")
        F.stop_clean(self, lab, daemon, stderr=said)


if __name__ == "__main__":
    unittest.main()
