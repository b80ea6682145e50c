# SPDX-License-Identifier: BSD-2-Clause
"""SOAP control of WFAWLANConfig on the real daemon: every action and every
state variable answered exactly, faults, SOAPACTION forms, M-POST. The
registrar is in the client namespace; the WPS side is a test socket in the
router namespace whose answers are queued before each relaying call."""

import unittest

import lab as L
import soap_support as S

SERVER = "ZavOS/9.1"
SAMPLE = S.b64(b"Sample Binary")


class SoapControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = L.Lab(nvram={"os_name": "ZavOS", "os_version": "9.1"})
        cls.addClassCleanup(cls.lab.close)
        cls.lab.setup()
        cls.daemon = cls.lab.start_daemon()
        cls.wps = S.WpsSide(cls.lab, 0)
        cls.addClassCleanup(cls.wps.close)
        S.attach(cls.lab, 0)
        cls.cp = S.ControlPoint(cls.lab, 0)

    @classmethod
    def tearDownClass(cls):
        S.stop_clean(cls.daemon)

    def setUp(self):
        self.wps.pending()  # nothing left over from another test

    def tearDown(self):
        self.assertTrue(self.daemon.alive(), self.daemon.describe())

    def expect_response(self, reply, action, outs=()):
        S.check_reply(self, reply, "200 OK", S.response_body(action, outs), SERVER)

    def expect_fault(self, reply, code, description):
        S.check_reply(self, reply, "500 Internal Server Error", S.fault_body(code, description), SERVER)

    def test_every_action(self):
        m = S.b64(b"registrar message")
        answers = {"GetDeviceInfo": (3, b"M1 device info"), "PutMessage": (2, b"M2")}
        cases = [
            ("DelAPSettings", S.arg("NewAPSettings", m), []),
            ("DelSTASettings", S.arg("NewSTASettings", m), []),
            ("GetAPSettings", S.arg("NewMessage", m), [("NewAPSettings", SAMPLE)]),
            ("GetDeviceInfo", "", [("NewDeviceInfo", S.b64(b"M1 device info"))]),
            ("GetSTASettings", S.arg("NewMessage", m), [("NewSTASettings", SAMPLE)]),
            ("PutMessage", S.arg("NewInMessage", m), [("NewOutMessage", S.b64(b"M2"))]),
            ("PutWLANResponse", S.arg("NewMessage", m) + S.arg("NewWLANEventType", "2")
             + S.arg("NewWLANEventMAC", "00:11:22:33:44:55"), []),
            ("RebootAP", S.arg("NewAPSettings", m), []),
            ("RebootSTA", S.arg("NewSTASettings", m), []),
            ("ResetAP", S.arg("NewMessage", m), []),
            ("ResetSTA", S.arg("NewMessage", m), []),
            ("SetAPSettings", S.arg("NewAPSettings", m), []),
            ("SetSTASettings", "", [("NewSTASettings", SAMPLE)]),
            ("SetSelectedRegistrar", S.arg("NewMessage", m), []),
        ]
        for action, args, outs in cases:
            with self.subTest(action):
                if action in answers:
                    self.wps.answer_next(*answers[action])  # sent once the request is in
                self.expect_response(self.cp.call(action, args), action, outs)
        # Four of them reached the WPS process, in call order.
        got = [self.wps.recv()[:4] for _ in range(4)]
        peer = self.lab.client_ip(0)
        self.assertEqual(got, [(3, peer, 0, b""), (2, peer, 17, b"registrar message"),
                               (4, peer, 17, b"registrar message"), (1, peer, 17, b"registrar message")])

    def test_every_state_variable(self):
        cases = [("WLANResponse", ""), ("WLANEventType", "0"), ("InMessage", ""), ("OutMessage", ""),
                 ("APSettings", SAMPLE), ("Message", ""), ("STAStatus", "1"), ("WLANEventMAC", ""),
                 ("DeviceInfo", ""), ("STASettings", SAMPLE), ("APStatus", "1"), ("WLANEvent", "")]
        for var, text in cases:
            with self.subTest(var):
                S.check_reply(self, self.cp.query(var), "200 OK", S.query_response_body(text), SERVER)
        S.check_reply(self, self.cp.query("STAStatus", soapaction=S.QUERY_ACTION), "200 OK",
                      S.query_response_body("1"), SERVER)
        # WLANEvent then carries the last value the WPS process posted.
        event = S.b64(b"\x10\x22\x00\x01\x0e")
        L.control_send(self.lab, 0, f"notify * {S.SERVICE}\nWLANEvent={event}\n")
        reply = L.wait_until(lambda: (lambda r: r if r.body == S.query_response_body(event) else None)(
            self.cp.query("WLANEvent")), 10, message="the posted WLANEvent in the query answer")
        S.check_reply(self, reply, "200 OK", S.query_response_body(event), SERVER)

    def test_query_faults(self):
        self.expect_fault(self.cp.query("NoSuchVariable"), 404, "Invalid Variable")
        self.expect_fault(self.cp.query("apstatus"), 404, "Invalid Variable")
        self.assertEqual(self.cp.query("APStatus", element="varname").status, 400)
        for sa in ('"urn:schemas-upnp-org:control-1-0#querystatevariable"',
                   "urn:schemas-upnp-org:control-1-1#QueryStateVariable"):
            with self.subTest(sa):
                self.assertEqual(self.cp.query("APStatus", soapaction=sa).status, 400)

    def test_soapaction_forms(self):
        ok = [("NewSTASettings", SAMPLE)]
        for sa in (f'"{S.SERVICE}:1#SetSTASettings"', f"{S.SERVICE}:1#SetSTASettings",
                   f"{S.SERVICE}:1#SetSTASettings and more", f"{S.SERVICE}:2#SetSTASettings"):
            with self.subTest(sa):
                self.expect_response(self.cp.call("SetSTASettings", soapaction=sa), "SetSTASettings", ok)
        for sa in (f'"{S.SERVICE.lower()}:1#SetSTASettings"', f'"{S.SERVICE}:1"', None):
            with self.subTest(sa):
                raw = S.request(self.cp.host, S.call_body("SetSTASettings"), sa)
                reply = self.cp.send(raw)
                self.assertEqual(reply.status, 400, reply.raw)
        self.expect_response(self.cp.call("SetSTASettings", method="M-POST"), "SetSTASettings", ok)

    def test_action_element_and_arguments(self):
        m = S.b64(b"x")
        # The element's name must match the SOAPACTION's in letter case.
        raw = S.request(self.cp.host, S.call_body("getdeviceinfo"), f'"{S.SERVICE}:1#GetDeviceInfo"')
        self.assertEqual(self.cp.send(raw).status, 400)
        self.expect_fault(self.cp.call("NoSuchAction"), 401, "Invalid Action")
        # Any order; then too few, too many, an empty base64 text, a ui1 out of range.
        self.expect_response(self.cp.call("PutWLANResponse", S.arg("NewWLANEventMAC", "m")
                                          + S.arg("NewWLANEventType", "0") + S.arg("NewMessage", m)),
                             "PutWLANResponse")
        self.assertEqual(self.wps.recv()[:4], (4, self.lab.client_ip(0), 1, b"x"))
        for action, args in [
                ("PutWLANResponse", S.arg("NewMessage", m) + S.arg("NewWLANEventType", "0")),
                ("ResetAP", S.arg("NewMessage", m) + S.arg("NewMessage", m)),
                ("SetSTASettings", S.arg("Extra", m)),
                ("PutMessage", S.arg("NewInMessage", "")),
                ("PutWLANResponse", S.arg("NewMessage", m) + S.arg("NewWLANEventType", "256")
                 + S.arg("NewWLANEventMAC", "m")),
                ("PutWLANResponse", S.arg("NewMessage", m) + S.arg("NewWLANEventType", "-1")
                 + S.arg("NewWLANEventMAC", "m")),
                ("ResetSTA", "".join(S.arg(f"A{i}", m) for i in range(9))),
                ("PutMessage", S.arg("NewInMessage", "QUJD" * 256))]:
            with self.subTest(action=action, args=args[:60]):
                self.expect_fault(self.cp.call(action, args), 402, "Invalid Argument")
        self.assertEqual(self.wps.pending(), [])  # no refused call reached the relay

    def test_unknown_control_url(self):
        raw = S.request(self.cp.host, S.call_body("SetSTASettings"), f'"{S.SERVICE}:1#SetSTASettings"',
                        uri="/control?Other")
        self.assertEqual(self.cp.send(raw).status, 404)


if __name__ == "__main__":
    unittest.main()
