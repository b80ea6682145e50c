# SPDX-License-Identifier: BSD-2-Clause
"""Subscription identifiers as registrars read them: "uuid:" and a random
(version 4) UUID. wpa_supplicant's External Registrar parses the SID of its
subscription as a UUID and writes it back in that form when it leaves, so
with any other form it cannot unsubscribe; and a SID that a LAN host could
guess would let it end another registrar's subscription."""

import re
import signal
import unittest

import fault_support as F
import gena_support as G
import lab as L
import registration_support as R

SID = re.compile(r"uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
PIN = "12345670"


def subscribe_lines(daemon):
    return re.findall(r"^zavupnp trace: gena subscribe lan0 sid=(\S+) ", daemon.stderr, re.M)


class ExternalRegistrar(unittest.TestCase):
    @staticmethod
    def unsubscribe_logged(er):
        """The registrar's log once it tells how its UNSUBSCRIBE went."""
        with open(er.log_path, errors="replace") as f:
            log = f.read()
        return log if "Unsubscribed from events" in log or "Failed to unsubscribe" in log else None

    @classmethod
    def setUpClass(cls):
        R.skip_unless_runnable()

    def test_unsubscribes_when_it_stops(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        ap = R.AccessPoint(lab, PIN, ssid="lab-ap", auth="wpa2psk", encr="ccmp", key="lab-passphrase-0")
        self.addCleanup(ap.stop)
        ap.start()
        fds = F.fd_table(daemon)

        er = R.start_registrar(self, lab, lab.host(0))
        er.wait_event("WPS-ER-AP-ADD", er.start_er(lab.router_ip(0)), timeout=R.DISCOVERY_TIMEOUT)
        L.wait_until(lambda: G.subc_num(lab, 0) == "1", R.DISCOVERY_TIMEOUT,
                     message=lambda: f"the registrar's subscription\n{daemon.describe()}\n{er.log_tail()}")
        sid, = subscribe_lines(daemon)
        self.assertRegex(sid, SID)

        self.assertEqual(er.cli("wps_er_stop"), "OK")
        # The request's line comes once the daemon is done with it.
        answered = re.compile(r"^zavupnp trace: http lan0 peer=\S+ method=UNSUBSCRIBE uri=/event\?WFAWLANConfig "
                              r"status=(\d+)$", re.M)
        status = L.wait_until(lambda: answered.search(daemon.stderr), R.DISCOVERY_TIMEOUT,
                              message=lambda: f"the registrar's UNSUBSCRIBE\n{daemon.describe()}\n{er.log_tail()}")
        self.assertEqual(status.group(1), "200", daemon.stderr)
        self.assertIn(f"zavupnp trace: gena unsubscribe lan0 sid={sid} ", daemon.stderr)
        self.assertEqual(G.subc_num(lab, 0), "0")
        # The registrar's own account, once it has read the answer.
        log = L.wait_until(lambda: self.unsubscribe_logged(er), R.DISCOVERY_TIMEOUT,
                           message=lambda: f"the registrar's unsubscription in its log\n{er.log_tail()}")
        self.assertNotIn("Invalid SID", log)
        self.assertNotIn("Failed to unsubscribe", log)
        self.assertIn("Unsubscribed from events", log)
        er.stop()

        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the registrar's session")
        self.assertEqual(ap.stop(), 0, ap.describe())


class Identifiers(unittest.TestCase):
    def test_random_and_never_twice(self):
        # Subscriptions replaced, renewed, ended, and the engine restarted:
        # every SID handed out in the process's life is new.
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        rx = G.receiver(self, lab, lab.client_ip(0))
        sids = []
        for start in (1, 2):
            if start == 2:
                daemon.signal(signal.SIGUSR1)
                daemon.wait_ready(count=2)
            F.attach(lab)
            for n in range(8):
                reply = G.subscribe(lab, 0, rx.url(f"/cb{n % 3}"))
                self.assertEqual(reply.status, 200, reply)
                self.assertRegex(reply.sid, SID)
                sids.append(reply.sid)
            self.assertEqual(G.renew(lab, 0, sids[-1]).sid, sids[-1])
            self.assertEqual(G.unsubscribe(lab, 0, sids[-1]).raw, G.UNSUBSCRIBE_OK)
        self.assertEqual(len(set(sids)), len(sids), sids)
        # The events carry them as handed out.
        events = rx.wait_events(len(sids))
        self.assertEqual([e.sid for e in events], sids)
        fds = F.fd_table(daemon)
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the requests")
        F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
