# SPDX-License-Identifier: BSD-2-Clause
"""Helpers shared by the HTTP and local-control tests: the expected
description documents, written out here from the device's published tables
(not taken from the daemon), small wire helpers, and the lab with the device
attached that the HTTP and description tests share.

Python 3 standard library only.
"""

import hashlib
import re
import socket
import threading
import time
import unittest

import lab as L

HTTP_PORT = L.DEFAULT_HTTP_PORT
DEVICE_NAME = "WFADevice.xml"
DEVICE_PATH = "/WFADevice.xml"
SERVICE_PATH = "/x_wfawlanconfig.xml"
DEVICE_TYPE = "urn:schemas-wifialliance-org:device:WFADevice:1"
SERVICE_DESCRIPTION_LENGTH = 6078

# --------------------------------------------------------------------------
# Expected documents


def device_uuid(mac_text, device_type=DEVICE_TYPE):
    """UUID text: MD5 of the six MAC bytes and the device type, 8-4-4-4-12."""
    mac = bytes(int(b, 16) for b in mac_text.split(":"))
    d = hashlib.md5(mac + device_type.encode()).hexdigest()
    return f"{d[0:8]}-{d[8:12]}-{d[12:16]}-{d[16:20]}-{d[20:32]}"


def _doc(lines):
    return "".join("\t" * tabs + text + "\r\n" for tabs, text in lines).encode()


# The manufacturerURL content is the maker's choice; the test accepts any.
MANUFACTURER_URL_LINE = re.compile(rb"\t\t<manufacturerURL>[^<\r\n]*</manufacturerURL>\r\n")
MANUFACTURER_URL_PLACEHOLDER = b"\t\t<manufacturerURL>*</manufacturerURL>\r\n"


def expected_device_description(mac_text=L.DEFAULT_HWADDR):
    uuid = device_uuid(mac_text)
    return _doc([
        (0, '<?xml version="1.0"?>'),
        (0, '<root xmlns="urn:schemas-upnp-org:device-1-0">'),
        (1, "<specVersion>"),
        (2, "<major>1</major>"),
        (2, "<minor>0</minor>"),
        (1, "</specVersion>"),
        (1, "<device>"),
        (2, f"<deviceType>{DEVICE_TYPE}</deviceType>"),
        (2, "<friendlyName>WFADevice</friendlyName>"),
        (2, "<manufacturer>Zavotek Corporation</manufacturer>"),
        (2, "<manufacturerURL>*</manufacturerURL>"),
        (2, "<modelDescription>Wireless Device</modelDescription>"),
        (2, "<modelName>WPS</modelName>"),
        (2, "<modelNumber>X1</modelNumber>"),
        (2, "<serialNumber>0000001</serialNumber>"),
        (2, f"<UDN>uuid:{uuid}</UDN>"),
        (2, "<serviceList>"),
        (3, "<service>"),
        (4, "<serviceType>urn:schemas-wifialliance-org:service:WFAWLANConfig:1</serviceType>"),
        (4, "<serviceId>urn:wifialliance-org:serviceId:WFAWLANConfig1</serviceId>"),
        (4, "<SCPDURL>/x_wfawlanconfig.xml</SCPDURL>"),
        (4, "<controlURL>/control?WFAWLANConfig</controlURL>"),
        (4, "<eventSubURL>/event?WFAWLANConfig</eventSubURL>"),
        (3, "</service>"),
        (2, "</serviceList>"),
        (1, "</device>"),
        (0, "</root>"),
        (0, ""),
    ])


def normalise_device_description(doc):
    """The served device description with its manufacturerURL content
    replaced by the placeholder of expected_device_description()."""
    out, n = MANUFACTURER_URL_LINE.subn(MANUFACTURER_URL_PLACEHOLDER, doc, count=1)
    return out if n == 1 else doc


# State variables: name, data type, evented (table order).
STATE_VARIABLES = [
    ("WLANResponse", "bin.base64", False),
    ("WLANEventType", "ui1", False),
    ("InMessage", "bin.base64", False),
    ("OutMessage", "bin.base64", False),
    ("APSettings", "bin.base64", False),
    ("Message", "bin.base64", False),
    ("STAStatus", "ui1", True),
    ("WLANEventMAC", "string", False),
    ("DeviceInfo", "bin.base64", False),
    ("STASettings", "bin.base64", False),
    ("APStatus", "ui1", True),
    ("WLANEvent", "bin.base64", True),
]

# Actions in the action table's order: (name, [(argument, related)] in, [..] out).
ACTIONS = [
    ("DelAPSettings", [("NewAPSettings", "APSettings")], []),
    ("DelSTASettings", [("NewSTASettings", "STASettings")], []),
    ("GetAPSettings", [("NewMessage", "Message")], [("NewAPSettings", "APSettings")]),
    ("GetDeviceInfo", [], [("NewDeviceInfo", "DeviceInfo")]),
    ("GetSTASettings", [("NewMessage", "Message")], [("NewSTASettings", "STASettings")]),
    ("PutMessage", [("NewInMessage", "InMessage")], [("NewOutMessage", "OutMessage")]),
    ("PutWLANResponse", [("NewMessage", "Message"), ("NewWLANEventType", "WLANEventType"),
                         ("NewWLANEventMAC", "WLANEventMAC")], []),
    ("RebootAP", [("NewAPSettings", "APSettings")], []),
    ("RebootSTA", [("NewSTASettings", "STASettings")], []),
    ("ResetAP", [("NewMessage", "Message")], []),
    ("ResetSTA", [("NewMessage", "Message")], []),
    ("SetAPSettings", [("NewAPSettings", "APSettings")], []),
    ("SetSTASettings", [], [("NewSTASettings", "STASettings")]),
    ("SetSelectedRegistrar", [("NewMessage", "Message")], []),
]


def expected_service_description():
    # The document differs from the action table in two places: it lists
    # SetSelectedRegistrar before SetSTASettings, and it relates RebootSTA's
    # argument to APSettings.
    actions = [a for a in ACTIONS if a[0] != "SetSTASettings"]
    actions.append(next(a for a in ACTIONS if a[0] == "SetSTASettings"))
    actions = [(n, [("NewSTASettings", "APSettings")] if n == "RebootSTA" else i, o)
               for n, i, o in actions]
    lines = [
        (0, '<?xml version="1.0"?>'),
        (0, '<scpd xmlns="urn:schemas-upnp-org:service-1-0">'),
        (1, "<specVersion>"),
        (2, "<major>1</major>"),
        (2, "<minor>0</minor>"),
        (1, "</specVersion>"),
        (1, "<actionList>"),
    ]
    for name, ins, outs in actions:
        lines += [(2, "<action>"), (3, f"<name>{name}</name>"), (4, "<argumentList>")]
        for direction, args in (("in", ins), ("out", outs)):
            for arg, related in args:
                lines += [
                    (5, "<argument>"),
                    (6, f"<name>{arg}</name>"),
                    (6, f"<direction>{direction}</direction>"),
                    (6, f"<relatedStateVariable>{related}</relatedStateVariable>"),
                    (5, "</argument>"),
                ]
        lines += [(4, "</argumentList>"), (2, "</action>")]
    lines += [(1, "</actionList>"), (0, "<serviceStateTable>")]
    for name, dtype, evented in STATE_VARIABLES:
        lines += [
            (1, f'<stateVariable sendEvents="{"yes" if evented else "no"}">'),
            (3, f"<name>{name}</name>"),
            (3, f"<dataType>{dtype}</dataType>"),
            (1, "</stateVariable>"),
        ]
    lines += [(0, "</serviceStateTable>"), (0, "</scpd>"), (0, "")]
    return _doc(lines)


def description_reply_header(length):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
            b"Content-Length: %d\r\nConnection: close\r\nPragma: no-cache\r\n\r\n" % length)


def short_error(text):
    """Error reply of a request that is not a POST or M-POST: the status line alone."""
    return f"HTTP/1.1 {text}\r\n".encode()


def long_error(text):
    """Error reply of a POST or M-POST."""
    return (f"HTTP/1.1 {text}\r\nContent-Type: text/xml\r\n\r\n"
            f"<title>{text}</title><body>{text}</body>\r\n").encode()


# --------------------------------------------------------------------------
# Wire helpers


def get(lab, index, path, timeout=10.0):
    """Raw reply of GET path on LAN index."""
    return L.http_request(lab, lab.router_ip(index), HTTP_PORT,
                          f"GET {path} HTTP/1.1\r\nHost: {lab.router_ip(index)}\r\n\r\n".encode(),
                          timeout=timeout)


def served(lab, index):
    """Whether LAN index serves the device description (200) or not (404)."""
    reply = get(lab, index, DEVICE_PATH)
    if reply.startswith(b"HTTP/1.1 200 OK\r\n"):
        return True
    if reply == short_error("404 Not Found"):
        return False
    raise AssertionError(f"unexpected reply {reply[:200]!r}")


def wait_served(lab, index, state, timeout=10.0):
    L.wait_until(lambda: served(lab, index) == state, timeout,
                 message=f"LAN {index} {'serving' if state else 'not serving'} the documents")


def control(lab, index, text):
    L.control_send(lab, index, text if isinstance(text, bytes) else text.encode())


def attach(lab, index, text=b"attach WFADevice.xml"):
    control(lab, index, text)
    wait_served(lab, index, True)


def detach(lab, index, text=b"detach WFADevice.xml"):
    control(lab, index, text)
    wait_served(lab, index, False)


def recv_all(sock, timeout=10.0, bufsize=65536):
    """Read until EOF; returns (data, number of recv calls that returned data)."""
    data = bytearray()
    calls = 0
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise L.WaitTimeout("no EOF in time", bytes(data))
        sock.settimeout(left)
        try:
            chunk = sock.recv(bufsize)
        except ConnectionResetError:
            return bytes(data), calls
        if not chunk:
            return bytes(data), calls
        data += chunk
        calls += 1


def run_concurrently(functions):
    """Run the callables in threads; re-raise the first failure."""
    errors = []
    results = [None] * len(functions)

    def call(i, fn):
        try:
            results[i] = fn()
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=call, args=(i, fn)) for i, fn in enumerate(functions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def connect(lab, index, timeout=10.0):
    s = lab.client_socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((lab.router_ip(index), HTTP_PORT))
    return s


def queued(lab, index):
    """Connections waiting in LAN index's listen queue."""
    ip = lab.router_ip(index)
    return sum(s.recv_q for s in lab.tcp_listeners() if s.local_ip == ip and s.local_port == HTTP_PORT)


def half_open(lab, index):
    """Connections to LAN index's HTTP port still in their handshake on the
    router's side (SYN-RECV): each may yet enter the listen queue, when a
    retransmitted SYN-ACK is answered."""
    ip = lab.router_ip(index)
    return sum(1 for s in lab.router_sockets("tcp")
               if s.state == "SYN-RECV" and s.local_ip == ip and s.local_port == HTTP_PORT)


def listener_ports(lab, ip):
    """Ports of the TCP listeners on ip."""
    return sorted(s.local_port for s in lab.tcp_listeners() if s.local_ip == ip)


def reachable(lab, ip, port):
    """Whether a client connection to ip:port is taken."""
    s = lab.client_socket()
    try:
        s.settimeout(5)
        s.connect((ip, port))
        return True
    finally:
        s.close()


# --------------------------------------------------------------------------
# One daemon for a test class

ROUTER_MAC = "a4:5e:60:c1:2b:ff"


class HttpCase(unittest.TestCase):
    """One lab and daemon for the class; WFADevice attached on LAN 0 only."""

    @classmethod
    def setUpClass(cls):
        cls.lab = L.Lab(lans=2, nvram={"lan_hwaddr": ROUTER_MAC})
        cls.addClassCleanup(cls.lab.close)
        cls.lab.setup()
        cls.daemon = cls.lab.start_daemon()
        attach(cls.lab, 0)
        cls.device_doc = expected_device_description(ROUTER_MAC)
        cls.service_doc = expected_service_description()

    @classmethod
    def tearDownClass(cls):
        # Under the sanitizers a fault or leak left by the requests shows here.
        status = cls.daemon.stop()
        if status != 0 or "Sanitizer" in cls.daemon.stderr:
            raise AssertionError(f"daemon did not stop cleanly\n{cls.daemon.describe()}")

    def exchange(self, raw, index=0, pause=0.0):
        res = L.http_exchange(self.lab, self.lab.router_ip(index), HTTP_PORT, raw, pause=pause)
        self.assertTrue(res.eof and not res.reset, f"connection not closed cleanly: {res.data[:200]!r}")
        return res.data

    def assert_device_reply(self, reply, msg=None):
        head, sep, doc = reply.partition(b"\r\n\r\n")
        self.assertEqual(head + sep, description_reply_header(len(doc)), msg)
        self.assertEqual(normalise_device_description(doc), self.device_doc, msg)
