"""The whole WPS registration through the daemon.

wpa_supplicant's External Registrar on a LAN host finds the access point by
SSDP, learns its settings and configures new ones with GetDeviceInfo and
PutMessage; the daemon relays every message to the stand-in WPS process in
`ap` mode, which plays the access point's side with the PIN. The LAN is a
bridge with two hosts, so that two registrars can run at the same moment.
"""

import base64
import os
import re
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

UUID_E, MAC_ADDRESS = 0x1047, 0x1020


def setUpModule():
    if L.EMULATOR:
        raise unittest.SkipTest("the registrar is a host binary; the registration is a native test")
    why = R.available()
    if why:
        raise unittest.SkipTest(why)
    if not R.has_ap_mode():
        raise unittest.SkipTest("the stand-in WPS process has no ap mode")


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


class Registration(unittest.TestCase):
    def setUp(self):
        self.lab = L.Lab.for_test(self, lans=[L.Lan(0, hosts=2)])
        self.daemon = self.lab.start_daemon()
        self.ap = self.start_ap()
        self.router = self.lab.router_ip(0)
        self.udn = H.device_uuid(L.DEFAULT_HWADDR)

    def tearDown(self):
        # Whatever the registration did, the daemon serves on.
        if self.daemon.alive():
            self.assertTrue(H.served(self.lab, 0))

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

    # -- one run, command to its last event

    def learn(self, er, pin=PIN):
        mark, at = er.learn(self.udn, pin)
        end = er.wait_event(("WPS-ER-AP-SETTINGS", "WPS-FAIL"), mark)
        if end.name == "WPS-ER-AP-SETTINGS":
            # A learn ends with the registrar's own NACK (error 0): normal.
            er.wait_event("WPS-FAIL", mark, where=lambda e: e.fields == {"msg": "11", "config_error": "0"})
        return end, end.at - at

    def config(self, er, settings, pin=PIN):
        mark, at = er.config(self.udn, pin, settings["ssid"], settings["auth"].upper(),
                             settings["encr"].upper(), settings["key"])
        end = er.wait_event(("WPS-SUCCESS", "WPS-FAIL"), mark)
        return end, end.at - at

    def assert_settings(self, event, settings):
        self.assertEqual(event.name, "WPS-ER-AP-SETTINGS", event)
        self.assertEqual(event.fields, {"uuid": self.udn, "ssid": settings["ssid"],
                                        "auth_type": AUTH_TYPE[settings["auth"]],
                                        "encr_type": ENCR_TYPE[settings["encr"]], "key": settings["key"]})

    def assert_failed(self, event, error, msg=None):
        self.assertEqual(event.name, "WPS-FAIL", event)
        self.assertEqual(event.fields.get("config_error"), error, event)
        if msg is not None:
            self.assertEqual(event.fields.get("msg"), msg, event)

    def settings_line(self, settings):
        return ("ap settings: ssid={ssid} auth={auth} encr={encr} key={key}".format(**settings))

    # -- the tests

    def test_m1_names_the_device_it_is_served_as(self):
        # The registrar files the PIN under the UDN and looks it up by M1's
        # UUID-E, so they must be one UUID.
        reply = S.ControlPoint(self.lab).call("GetDeviceInfo")
        self.assertEqual(reply.status, 200, reply.raw)
        m1 = tlvs(base64.b64decode(reply.out("NewDeviceInfo")))
        self.assertEqual(uuid_text(m1[UUID_E]), self.udn)
        self.assertEqual(m1[MAC_ADDRESS], bytes.fromhex(L.DEFAULT_HWADDR.replace(":", "")))
        desc = H.get(self.lab, 0, "/WFADevice.xml").decode()
        self.assertIn(f"<UDN>uuid:{self.udn}</UDN>", desc)

    def test_learn_config_learn(self):
        er = self.registrar()
        event, _ = self.learn(er)
        self.assert_settings(event, AP)
        self.assertEqual(self.ap.lines("ap settings:"), [], "a learn changes nothing")

        event, _ = self.config(er, NEW)
        self.assertEqual(event.name, "WPS-SUCCESS", event)
        self.assertEqual(self.ap.wait_lines("ap settings:", 1), [self.settings_line(NEW)])

        event, _ = self.learn(er)
        self.assert_settings(event, NEW)
        self.assertEqual(self.ap.lines("ap settings:"), [self.settings_line(NEW)])
        self.assertEqual(self.ap.lines("ap run failed:"), [])

    def test_wrong_pin_fails_and_changes_nothing(self):
        er = self.registrar()
        for pin, msg in ((WRONG_FIRST_HALF, "8"), (WRONG_SECOND_HALF, "10")):
            with self.subTest(pin=pin):
                event, _ = self.learn(er, pin)
                self.assert_failed(event, CONFIG_ERROR_PIN, msg)
                event, _ = self.config(er, NEW, pin)
                self.assert_failed(event, CONFIG_ERROR_PIN, msg)
        self.assertEqual(self.ap.lines("ap settings:"), [])
        self.assertEqual(len(self.ap.lines("ap run failed:")), 4, self.ap.describe())
        # Two failures, then the right PIN: still the first settings.
        event, _ = self.learn(er)
        self.assert_settings(event, AP)

    def test_setup_locks_after_three_failures(self):
        er = self.registrar()
        for _ in range(3):
            event, _ = self.learn(er, WRONG_FIRST_HALF)
            self.assert_failed(event, CONFIG_ERROR_PIN)
        # Locked: even the right PIN is refused at M2.
        event, _ = self.learn(er)
        self.assert_failed(event, CONFIG_ERROR_LOCKED)
        event, _ = self.config(er, NEW)
        self.assert_failed(event, CONFIG_ERROR_LOCKED)
        self.assertEqual(self.ap.lines("ap settings:"), [])

    def test_two_registrars_at_the_same_moment(self):
        ers = [self.registrar(1), self.registrar(2)]
        for pins in ((PIN, PIN), (PIN, WRONG_SECOND_HALF)):
            with self.subTest(pins=pins):
                results = [None, None]
                start = threading.Barrier(2)

                def run(i):
                    start.wait(5)
                    results[i] = self.learn(ers[i], pins[i])[0]
                threads = [threading.Thread(target=run, args=(i,)) for i in (0, 1)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(2 * R.RUN_TIMEOUT)
                for er, pin, event in zip(ers, pins, results):
                    self.assertIsNotNone(event, er.events)
                    if pin == PIN:
                        self.assert_settings(event, AP)
                    else:
                        self.assert_failed(event, CONFIG_ERROR_PIN, "10")
        self.assertEqual(self.ap.lines("ap settings:"), [])


if __name__ == "__main__":
    unittest.main()
