# SPDX-License-Identifier: BSD-2-Clause
"""Every answer of the daemon byte for byte against the answers of release
1.0.0, kept in answers/: both documents, every action's reply, faults and
error replies, the state-variable queries, SUBSCRIBE, renewal and
UNSUBSCRIBE replies, the NOTIFY of the initial and of a posted event, the
datagrams of the relay, every M-SEARCH form, and the alive and byebye
messages. Only Date values and SIDs are masked: they change with the clock
and with every subscription.

A change of any answer fails here, whatever the reason: the daemon's texts
are what registrars have been tested against. An intended change of an
answer rewrites the files with ZAVUPNP_RECORD_ANSWERS=1 (and its commit
says why)."""

import os
import re
import signal
import struct
import unittest

import gena_support as G
import lab as L
import soap_support as S
import ssdp_support as D

HERE = os.path.dirname(os.path.abspath(__file__))
ANSWERS = os.path.join(HERE, "answers")
RECORD = os.environ.get("ZAVUPNP_RECORD_ANSWERS") == "1"

MASKS = [
    (re.compile(rb"(\r\nDate: )[^\r\n]*"), rb"\1<date>"),
    (re.compile(rb"(\r\nSID: )[^\r\n]*", re.I), rb"\1<sid>"),
]

M = S.b64(b"registrar message")
# The action calls, with what the WPS side answers to the two that wait.
ACTIONS = [
    ("DelAPSettings", S.arg("NewAPSettings", M)),
    ("DelSTASettings", S.arg("NewSTASettings", M)),
    ("GetAPSettings", S.arg("NewMessage", M)),
    ("GetDeviceInfo", ""),
    ("GetSTASettings", S.arg("NewMessage", M)),
    ("PutMessage", S.arg("NewInMessage", M)),
    ("PutWLANResponse", S.arg("NewMessage", M) + S.arg("NewWLANEventType", "2")
     + S.arg("NewWLANEventMAC", "00:11:22:33:44:55")),
    ("RebootAP", S.arg("NewAPSettings", M)),
    ("RebootSTA", S.arg("NewSTASettings", M)),
    ("ResetAP", S.arg("NewMessage", M)),
    ("ResetSTA", S.arg("NewMessage", M)),
    ("SetAPSettings", S.arg("NewAPSettings", M)),
    ("SetSTASettings", ""),
    ("SetSelectedRegistrar", S.arg("NewMessage", M)),
]
WPS_ANSWERS = {"GetDeviceInfo": (3, b"M1 device info"), "PutMessage": (2, b"M2 from the AP")}
EVENT_PORT = 40999  # the lab's client namespace is the test's own
RELAYED = ("GetDeviceInfo", "PutMessage", "PutWLANResponse", "SetSelectedRegistrar")
VARIABLES = ["WLANResponse", "WLANEventType", "InMessage", "OutMessage", "APSettings", "Message", "STAStatus",
             "WLANEventMAC", "DeviceInfo", "STASettings", "APStatus", "WLANEvent"]


def masked(data):
    for pattern, repl in MASKS:
        data = pattern.sub(repl, data)
    return data


def in_target_order(name, data):
    """A stored answer as the daemon under test writes it: the relay header's
    integers are in the byte order of the machine it runs on, and the files
    hold them little-endian."""
    if not name.startswith("relay-"):
        return data
    little = struct.Struct("<" + L.RELAY_HEADER.format[1:])
    return L.RELAY_HEADER.pack(*little.unpack_from(data)) + data[little.size:]


class Answers(unittest.TestCase):
    """One daemon, every exchange in turn; each answer compared with its file."""

    def setUp(self):
        self.got = {}
        self.lab = L.Lab.for_test(self)
        self.daemon = self.lab.start_daemon()
        self.listener = D.Listener(self.lab)
        self.addCleanup(self.listener.close)
        self.wps = S.WpsSide(self.lab, 0)
        self.addCleanup(self.wps.close)
        self.ip = self.lab.router_ip(0)
        self.host = f"{self.ip}:{L.DEFAULT_HTTP_PORT}"

    def keep(self, name, data):
        self.assertNotIn(name, self.got)
        self.got[name] = masked(data)

    def http(self, raw):
        return L.http_request(self.lab, self.ip, L.DEFAULT_HTTP_PORT, raw, timeout=S.CALL_TIMEOUT)

    def advertisements(self, kind, command):
        L.control_send(self.lab, 0, command)
        messages = self.listener.gather(4, source=self.ip)
        self.assertEqual(len(messages), 4, messages)
        for n, d in enumerate(messages, 1):
            self.keep(f"{kind}-{n}", d.data)

    def documents(self):
        for path in ("/WFADevice.xml", "/x_wfawlanconfig.xml"):
            self.keep(f"get{path.replace('/', '-')}",
                      self.http(f"GET {path} HTTP/1.1\r\nHOST: {self.host}\r\n\r\n".encode()))
        self.keep("get-404", self.http(f"GET /wfadevice.xml HTTP/1.1\r\nHOST: {self.host}\r\n\r\n".encode()))

    def actions(self):
        cp = S.ControlPoint(self.lab, 0)
        for action, args in ACTIONS:
            self.wps.pending()
            if action in WPS_ANSWERS:
                self.wps.answer_next(*WPS_ANSWERS[action])
            self.keep(f"action-{action}", cp.call(action, args).raw)
            if action in RELAYED:
                self.keep(f"relay-{action}", self.wps.recv_raw())
        self.keep("fault-401", cp.call("NoSuchAction", "").raw)
        self.keep("fault-402", cp.call("GetAPSettings", "").raw)
        self.keep("error-400", cp.call("GetAPSettings", "", soapaction='"urn:other:service:X:1#GetAPSettings"').raw)
        for var in VARIABLES:
            self.keep(f"query-{var}", cp.query(var).raw)
        self.keep("query-fault-404", cp.query("NoSuchVariable").raw)

    def events(self):
        # A port of its own: the NOTIFY's Host line names it.
        receiver = G.receiver(self, self.lab, self.lab.client_ip(0), EVENT_PORT)
        reply = G.subscribe(self.lab, 0, receiver.url("/events"), "Second-1800")
        self.keep("subscribe", reply.raw)
        self.keep("notify-initial", receiver.wait_events(1)[0].raw)
        self.keep("renew", G.renew(self.lab, 0, reply.sid, "Second-600").raw)
        G.post(self.lab, 0, ["WLANEvent=AQIDBA=="])
        self.keep("notify-posted", receiver.wait_events(2)[1].raw)
        self.keep("unsubscribe", G.unsubscribe(self.lab, 0, reply.sid).raw)

    def searches(self):
        searcher = D.Searcher(self.lab, self.lab.client_ip(0))
        self.addCleanup(searcher.close)
        uuid = D.device_uuid()
        forms = [("all", "ssdp:all", 4), ("rootdevice", "upnp:rootdevice", 1), ("uuid", f"uuid:{uuid}", 1),
                 ("device", D.DEVICE_TYPE + ":1", 1), ("service", D.SERVICE_TYPE + ":1", 1)]
        for name, st, count in forms:
            searcher.send(D.msearch(st))
            got = searcher.responses(count)
            self.assertEqual(len(got), count, got)
            for n, data in enumerate(got, 1):
                self.keep(f"msearch-{name}-{n}", data)

    def test_every_answer_is_the_release_answer(self):
        # What an emulated daemon cannot send (lab.py) is left out of the comparison.
        left_out = ()
        if L.MULTICASTS:
            self.advertisements("alive", "attach WFADevice.xml")
        else:
            S.attach(self.lab, 0)
            left_out += ("alive-", "byebye-")
        self.documents()
        self.actions()
        self.events()
        if L.SEARCHES_ANSWERED:
            self.searches()
        else:
            left_out += ("msearch-",)
        if L.MULTICASTS:
            self.advertisements("byebye", "detach WFADevice.xml")
        S.stop_clean(self.daemon)

        if RECORD:
            os.makedirs(ANSWERS, exist_ok=True)
            for name, data in self.got.items():
                with open(os.path.join(ANSWERS, name), "wb") as f:
                    f.write(data)
        files = sorted(f for f in os.listdir(ANSWERS) if not f.startswith(".") and not f.startswith(left_out))
        self.assertEqual(sorted(self.got), files)
        for name in files:
            with self.subTest(answer=name), open(os.path.join(ANSWERS, name), "rb") as f:
                self.assertEqual(self.got[name], in_target_order(name, f.read()))


class MadeAheadAcrossRestart(unittest.TestCase):
    """The texts made ahead (the SOAP reply's lines, the search answer's
    head, the description's header) come from the settings of the engine run
    that made them: a restart with other settings is seen at once."""

    def test_restart_with_other_settings(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        wps = S.WpsSide(lab, 0)
        self.addCleanup(wps.close)
        searcher = D.Searcher(lab, lab.client_ip(0))
        self.addCleanup(searcher.close)
        ip = lab.router_ip(0)
        uuid = D.device_uuid()
        st, usn = D.targets(uuid)[2]
        for n, (port, period, server) in enumerate([(L.DEFAULT_HTTP_PORT, 300, ("UPnP Stack", "estimation 1.00")),
                                                     (18090, 60, ("Zav OS", "2.0"))], start=1):
            if n > 1:
                for name, value in (("upnp_port", str(port)), ("upnp_ad_time", str(period)),
                                    ("os_name", server[0]), ("os_version", server[1])):
                    lab.nvram_set(name, value)
                daemon.signal(signal.SIGUSR1)
                daemon.wait_ready(count=n)
            S.attach(lab, 0)
            with self.subTest(port=port):
                reply = S.ControlPoint(lab, 0, port).call("GetAPSettings", S.arg("NewMessage", M))
                body = S.response_body("GetAPSettings", [("NewAPSettings", S.b64(b"Sample Binary"))])
                S.check_reply(self, reply, "200 OK", body, "/".join(server))
                if L.SEARCHES_ANSWERED:
                    searcher.send(D.msearch("upnp:rootdevice"))
                    got = searcher.responses(1)
                    self.assertEqual(len(got), 1, got)
                    self.assertEqual(got[0], D.response_text(ip, port, period, D.date_of(got[0]), st, usn,
                                                             server="/".join(server)))
                doc = L.http_request(lab, ip, port, b"GET /WFADevice.xml HTTP/1.1\r\n\r\n")
                self.assertEqual(masked(doc), self.stored("get-WFADevice.xml"))
        S.stop_clean(daemon)

    @staticmethod
    def stored(name):
        with open(os.path.join(ANSWERS, name), "rb") as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
