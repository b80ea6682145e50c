# SPDX-License-Identifier: BSD-2-Clause
"""The whole WPS registration through the daemon.

wpa_supplicant's External Registrar on a LAN host finds the access point by
SSDP, learns its settings and configures new ones with GetDeviceInfo and
PutMessage; the daemon relays every message to the stand-in WPS process in
`ap` mode, which plays the access point's side with the PIN. The LAN is a
bridge with several hosts, so that registrars can run at the same moment.
"""

import base64
import socket
import threading
import time
import unittest

import http_support as H
import lab as L
import registration_support as R
import soap_support as S

PIN = "12345670"
# The registrar does not check the checksum digit; the access point finds a
# wrong PIN half at M4 (first half) or M6 (second half).
WRONG_FIRST_HALF = "11115670"
WRONG_SECOND_HALF = "12340000"

AP = dict(ssid="lab-ap", auth="wpa2psk", encr="ccmp", key="lab-passphrase-0")
NEW = dict(ssid="lab-new-ssid", auth="wpa2psk", encr="ccmp", key="lab-new-passphrase-1")
# As the registrar reports them (WPS-ER-AP-SETTINGS).
AUTH_TYPE = {"open": "0x0001", "wpapsk": "0x0002", "wpa2psk": "0x0020"}
ENCR_TYPE = {"none": "0x0001", "tkip": "0x0004", "ccmp": "0x0008"}

CONFIG_ERROR_PIN = "18"     # device password auth failure
CONFIG_ERROR_LOCKED = "15"  # setup locked
# The stand-in's shortened lock, so that its end can be waited out; what
# must happen while it runs is a run or two right after it starts.
LOCK_SECONDS = 2
# A lock that outlasts any test: what happens under it needs no clock.
LONG_LOCK_SECONDS = 600

UUID_E, MAC_ADDRESS, AP_SETUP_LOCKED = 0x1047, 0x1020, 0x1057

# The GetDeviceInfo flood: calls at once from one LAN host (as many as the
# stand-in has sessions, so that a registrar's next request can wait behind
# that many, and fewer than the daemon's listen backlog of 10, so that none
# of the registrar's connections is refused), and its bounds.
FLOOD_CONNECTIONS = 8
FLOOD_MAX_CALLS = 20000
FLOOD_MAX_SECONDS = 120.0
# The stand-in keeps this many sessions; a flood that has had as many M1s
# has filled its table.
AP_SESSIONS = 8


def setUpModule():
    R.skip_unless_runnable()


def tlvs(data):
    """Attributes of a WPS message: {type: value}; a TLV that overruns
    the message fails the test."""
    out, pos = {}, 0
    while pos < len(data):
        if pos + 4 > len(data):
            raise AssertionError(f"truncated attribute header at {pos} of {data.hex()}")
        t, n = int.from_bytes(data[pos:pos + 2], "big"), int.from_bytes(data[pos + 2:pos + 4], "big")
        if pos + 4 + n > len(data):
            raise AssertionError(f"attribute {t:#06x} overruns the message: {data.hex()}")
        out[t] = data[pos + 4:pos + 4 + n]
        pos += 4 + n
    return out


def uuid_text(raw):
    h = raw.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


class Flood:
    """GetDeviceInfo from one LAN host, FLOOD_CONNECTIONS calls at a time,
    from start() to stop(), bounded by FLOOD_MAX_CALLS and
    FLOOD_MAX_SECONDS."""

    def __init__(self, lab, host):
        self.host, self.router = host, lab.router_ip(0)
        self.request = S.request(f"{self.router}:{L.DEFAULT_HTTP_PORT}", S.call_body("GetDeviceInfo"),
                                 f'"{S.SERVICE}:1#GetDeviceInfo"')
        self.answered = 0  # 200 with an M1
        self.other = []    # anything else, for the failure message
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._threads = []

    def start(self):
        deadline = time.monotonic() + FLOOD_MAX_SECONDS
        self._threads = [threading.Thread(target=self._calls, args=(deadline,), daemon=True)
                         for _ in range(FLOOD_CONNECTIONS)]
        for t in self._threads:
            t.start()
        return self

    def _calls(self, deadline):
        while not self._stop.is_set() and time.monotonic() < deadline:
            with self._cond:
                if self.answered + len(self.other) >= FLOOD_MAX_CALLS:
                    return
            ok, what = self._call()
            with self._cond:
                if ok:
                    self.answered += 1
                else:
                    self.other.append(what)
                self._cond.notify_all()

    def _call(self):
        s = self.host.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(S.CALL_TIMEOUT)
            s.connect((self.router, L.DEFAULT_HTTP_PORT))
            s.sendall(self.request)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        except OSError as e:
            return False, repr(e)
        finally:
            s.close()
        return data.startswith(b"HTTP/1.1 200 OK\r\n") and b"<NewDeviceInfo>" in data, data[:80]

    def wait_answered(self, n, timeout=30.0):
        with self._cond:
            if not self._cond.wait_for(lambda: self.answered >= n, timeout):
                raise AssertionError(f"the flood had {self.answered} M1s in {timeout:g}s; other: {self.other[:3]}")

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(S.CALL_TIMEOUT + 5)
        return self.answered


class RegistrationLab(unittest.TestCase):
    """The daemon and the stand-in access point on a bridged LAN of HOSTS
    hosts, each of which can run a registrar."""
    HOSTS = 2

    def setUp(self):
        self.lab = L.Lab.for_test(self, lans=[L.Lan(0, hosts=self.HOSTS)])
        self.daemon = self.lab.start_daemon()
        self.ap = self.start_ap()
        self.router = self.lab.router_ip(0)
        self.udn = H.device_uuid(L.DEFAULT_HWADDR)
        self.fds = len(self.daemon.open_fds())

    def tearDown(self):
        # Whatever the registration did, the daemon serves on (a GET and an
        # action answered), holds no descriptor more than at the start, and
        # both ends stop cleanly (no sanitizer report in the sanitizer build).
        if not self.daemon.alive():
            self.fail(f"the daemon died\n{self.daemon.describe()}")
        self.assertTrue(H.served(self.lab, 0))
        self.assertEqual(S.ControlPoint(self.lab).call("GetDeviceInfo").status, 200)
        L.wait_until(lambda: len(self.daemon.open_fds()) == self.fds, 10,
                     message=lambda: f"the daemon's {self.fds} descriptors: {self.daemon.open_fds()}")
        status = self.ap.stop()
        if status != 0 or "Sanitizer" in self.ap.stderr or "runtime error:" in self.ap.stderr:
            self.fail(f"the stand-in ended with {status}\n{self.ap.describe()}")
        S.stop_clean(self.daemon)

    def start_ap(self, pin=PIN, extra=(), **settings):
        ap = R.AccessPoint(self.lab, pin, **dict(AP, **settings), extra=extra)
        self.addCleanup(ap.stop)
        return ap.start()

    def registrar(self, k=1):
        """A registrar on LAN host k that has found the access point."""
        er = R.start_registrar(self, self.lab, self.lab.host(0, k), name=f"er-host{k}")
        mark = er.start_er(self.router)
        ev = er.wait_event("WPS-ER-AP-ADD", mark, timeout=R.DISCOVERY_TIMEOUT)
        self.assertEqual(ev.text.split()[:2], [self.udn, L.DEFAULT_HWADDR], ev)
        return er

    # -- runs, each from its wpa_cli command to its last event

    def learn(self, er, pin=PIN):
        return R.run(self.ap, [(er, ["wps_er_learn", self.udn, pin])])[0]

    def config(self, er, settings, pin=PIN):
        words = ["wps_er_config", self.udn, pin, settings["ssid"], settings["auth"].upper(),
                 settings["encr"].upper(), settings["key"]]
        return R.run(self.ap, [(er, words)])[0]

    def assert_settings(self, run, settings):
        self.assertEqual(run.end.name, "WPS-ER-AP-SETTINGS", run.end)
        self.assertEqual(run.end.fields, {"uuid": self.udn, "ssid": settings["ssid"],
                                          "auth_type": AUTH_TYPE[settings["auth"]],
                                          "encr_type": ENCR_TYPE[settings["encr"]], "key": settings["key"]})

    def assert_failed(self, run, error, msg):
        self.assertEqual(run.end.name, "WPS-FAIL", run.end)
        self.assertEqual(run.end.fields, {"msg": msg, "config_error": error}, run.end)
        self.assertEqual([line.split(":")[0] for line in run.closing], ["ap run failed"], run.lines)

    @staticmethod
    def settings_line(settings):
        return "ap settings: ssid={ssid} auth={auth} encr={encr} key={key}".format(**settings)

    def device_info(self):
        """The attributes of an M1 got with GetDeviceInfo from host 1."""
        reply = S.ControlPoint(self.lab).call("GetDeviceInfo")
        self.assertEqual(reply.status, 200, reply.raw)
        return tlvs(base64.b64decode(reply.out("NewDeviceInfo")))

    def restart_ap(self, lock_seconds):
        self.assertEqual(self.ap.stop(), 0, self.ap.describe())
        self.ap = self.start_ap(extra=["--lock-seconds", str(lock_seconds)])


class Registration(RegistrationLab):

    def test_m1_names_the_device_it_is_served_as(self):
        # The registrar files the PIN under the UDN and looks it up by M1's
        # UUID-E, so they must be one UUID.
        desc = H.get(self.lab, 0, "/WFADevice.xml").decode()
        self.assertIn(f"<UDN>uuid:{self.udn}</UDN>", desc)
        reply = S.ControlPoint(self.lab).call("GetDeviceInfo")
        self.assertEqual(reply.status, 200, reply.raw)
        m1 = tlvs(base64.b64decode(reply.out("NewDeviceInfo")))
        self.assertEqual(uuid_text(m1[UUID_E]), self.udn)
        self.assertEqual(m1[MAC_ADDRESS], bytes.fromhex(L.DEFAULT_HWADDR.replace(":", "")))
        self.assertEqual(self.ap.lines("ready"), [f"ready index=0 uuid={self.udn}"])

    def test_learn_config_learn(self):
        er = self.registrar()
        run = self.learn(er)
        self.assert_settings(run, AP)
        self.assertEqual(run.names(), ["", "M1", "M2", "M3", "M4", "M5", "M6", "M7", "WSC_NACK", "WSC_NACK"])
        self.assertEqual([m.type for m in run.messages], [3, 3] + [2] * 8)
        self.assertEqual(len(run.closing), 1, run.lines)
        self.assertTrue(run.closing[0].startswith("ap run ended:"), run.lines)

        run = self.config(er, NEW)
        self.assertEqual(run.end.name, "WPS-SUCCESS", run.end)
        self.assertEqual(run.names(), ["", "M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8", "WSC_Done"])
        self.assertEqual(run.closing, [self.settings_line(NEW)])

        run = self.learn(er)
        self.assert_settings(run, NEW)
        self.assertEqual(self.ap.lines("ap settings:"), [self.settings_line(NEW)])
        self.assertEqual(self.ap.lines("ap run failed:"), [])

    def test_wrong_pin_half_fails_and_changes_nothing(self):
        er = self.registrar()
        # The first half is checked at M4, the second at M6; the settings
        # (in M7) never go out before both have passed.
        run = self.learn(er, WRONG_FIRST_HALF)
        self.assert_failed(run, CONFIG_ERROR_PIN, "8")
        self.assertEqual(run.names("out")[-2:], ["M3", "WSC_NACK"])
        run = self.config(er, NEW, WRONG_SECOND_HALF)
        self.assert_failed(run, CONFIG_ERROR_PIN, "10")
        self.assertEqual(run.names("out")[-3:], ["M3", "M5", "WSC_NACK"])
        self.assertEqual(self.ap.lines("ap settings:"), [])
        # Two failures, then the right PIN: the settings are the first ones.
        self.assert_settings(self.learn(er), AP)

    def test_setup_locks_after_three_failures(self):
        self.restart_ap(LOCK_SECONDS)
        er = self.registrar()
        self.assertNotIn(AP_SETUP_LOCKED, self.device_info())

        def three_failures(lock_seconds):
            for _ in range(3):
                run = self.learn(er, WRONG_FIRST_HALF)
                self.assert_failed(run, CONFIG_ERROR_PIN, "8")
            # The stand-in's own word for the lock it started.
            self.assertTrue(run.closing[0].endswith(f"; AP setup locked for {lock_seconds * 1000} ms"), run.lines)
            return run.end.at

        locked_at = three_failures(LOCK_SECONDS)
        # Locked: M1 says so, and the right PIN too is refused, at M2, for
        # learn and config.
        self.assertEqual(self.device_info().get(AP_SETUP_LOCKED), b"\x01")
        for run in (self.learn(er), self.config(er, NEW)):
            self.assert_failed(run, CONFIG_ERROR_LOCKED, "5")
            self.assertEqual(run.names("out")[-1], "WSC_NACK")

        # Open again once the lock is over (the PIN is checked again), and
        # three more failures in a row lock it for twice as long.
        sleep_until(locked_at + LOCK_SECONDS)
        self.assertNotIn(AP_SETUP_LOCKED, self.device_info())
        locked_at = three_failures(2 * LOCK_SECONDS)
        self.assert_failed(self.learn(er), CONFIG_ERROR_LOCKED, "5")
        sleep_until(locked_at + 2 * LOCK_SECONDS)
        self.assert_settings(self.learn(er), AP)

        # That success started the count afresh: the next lock is short again.
        locked_at = three_failures(LOCK_SECONDS)
        sleep_until(locked_at + LOCK_SECONDS)
        self.assert_settings(self.learn(er), AP)
        self.assertEqual(self.ap.lines("ap settings:"), [])

    def test_two_registrars_at_the_same_moment(self):
        ers = [self.registrar(1), self.registrar(2)]
        words = ["wps_er_learn", self.udn]
        for pins in ((PIN, PIN), (PIN, WRONG_SECOND_HALF)):
            with self.subTest(pins=pins):
                runs = R.run(self.ap, [(er, words + [pin]) for er, pin in zip(ers, pins)])
                for run, pin in zip(runs, pins):
                    if pin == PIN:
                        self.assert_settings(run, AP)
                    else:
                        self.assertEqual(run.end.fields, {"msg": "10", "config_error": CONFIG_ERROR_PIN})
                # Both runs crossed the relay at once: two of everything.
                names = runs[0].names("out")
                for name in ("M1", "M3", "M5"):
                    self.assertEqual(names.count(name), 2, runs[0].lines)
                self.assertEqual(names.count("M7"), pins.count(PIN), runs[0].lines)
        self.assertEqual(self.ap.lines("ap settings:"), [])

    def test_runs_complete_during_a_device_info_flood(self):
        # Host 2 calls GetDeviceInfo without end; every call opens a session
        # and the stand-in keeps 8. The registrar's runs lose none of theirs.
        er = self.registrar(1)
        flood = Flood(self.lab, self.lab.host(0, 2)).start()
        self.addCleanup(flood.stop)
        flood.wait_answered(AP_SESSIONS)  # the table is full from here on
        self.assert_settings(self.learn(er), AP)
        run = self.config(er, NEW)
        self.assertEqual(run.end.name, "WPS-SUCCESS", run.end)
        self.assert_settings(self.learn(er), NEW)
        before = flood.answered
        flood.wait_answered(before + 1)  # still flooding when the runs were done
        flood.stop()
        self.assertEqual(flood.other, [])
        self.assertEqual(self.ap.lines("ap run failed:"), [])


class ManyRegistrars(RegistrationLab):
    HOSTS = 8

    def test_eight_runs_at_once_get_three_pin_verdicts(self):
        # Eight registrars guess at once; whichever step each has reached
        # when the lock starts (three wrong PINs), no more verdicts: NACK 15
        # at M2 or M4.
        self.restart_ap(LONG_LOCK_SECONDS)
        ers = [self.registrar(k) for k in range(1, self.HOSTS + 1)]
        runs = R.run(self.ap, [(er, ["wps_er_learn", self.udn, WRONG_FIRST_HALF]) for er in ers])
        ends = sorted((run.end.fields["config_error"], run.end.fields["msg"]) for run in runs)
        verdicts = [end for end in ends if end[0] == CONFIG_ERROR_PIN]
        refused = [end for end in ends if end[0] == CONFIG_ERROR_LOCKED]
        self.assertEqual(verdicts, [(CONFIG_ERROR_PIN, "8")] * 3, runs[0].lines)
        self.assertEqual(len(refused), len(ers) - 3, runs[0].lines)
        self.assertTrue(set(refused) <= {(CONFIG_ERROR_LOCKED, "5"), (CONFIG_ERROR_LOCKED, "8")}, refused)
        failed = self.ap.lines("ap run failed:")
        self.assertEqual(sum("wrong PIN" in line for line in failed), 3, failed)
        self.assertEqual(sum("AP setup is locked" in line for line in failed), len(ers) - 3, failed)

        # Still locked: M1 says so, and the right PIN gets no verdict either.
        self.assertEqual(self.device_info().get(AP_SETUP_LOCKED), b"\x01")
        self.assert_failed(self.learn(ers[0]), CONFIG_ERROR_LOCKED, "5")


def sleep_until(when):
    """Waits out a lock the stand-in set (its own time limit, not a guess)."""
    time.sleep(max(0.0, when - time.monotonic()))


if __name__ == "__main__":
    unittest.main()
