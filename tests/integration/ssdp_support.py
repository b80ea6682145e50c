# SPDX-License-Identifier: BSD-2-Clause
"""SSDP peers for the integration tests: a group listener and a searcher,
both living in the lab's client namespace, and the texts the daemon is
expected to send, written from the wire format (nothing here is taken from
the daemon's code).

Every socket is made inside the client namespace, so no SSDP traffic ever
touches the host's own interfaces.
"""

import email.utils
import hashlib
import re
import select
import socket
import struct
import time

import lab as L

GROUP = L.SSDP_GROUP
PORT = L.SSDP_PORT

DEVICE_TYPE = "urn:schemas-wifialliance-org:device:WFADevice"
SERVICE_TYPE = "urn:schemas-wifialliance-org:service:WFAWLANConfig"
DESCRIPTION = "WFADevice.xml"

# Linux socket options the socket module does not name.
IP_PKTINFO = 8
IP_RECVTTL = 12
IP_TTL_CMSG = 2
IP_MULTICAST_ALL = 49

DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
                     r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$")


def device_uuid(hwaddr=L.DEFAULT_HWADDR, device_type=DEVICE_TYPE + ":1"):
    """MD5 of the six hardware-address bytes and the deviceType text, 8-4-4-4-12."""
    raw = bytes(int(b, 16) for b in hwaddr.split(":"))
    h = hashlib.md5(raw + device_type.encode()).hexdigest()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def targets(uuid):
    """(NT or ST, USN) of the four targets of WFADevice, in the order sent."""
    u = f"uuid:{uuid}"
    return [
        (f"{DEVICE_TYPE}:1", f"{u}::{DEVICE_TYPE}:1"),
        (u, u),
        ("upnp:rootdevice", f"{u}::upnp:rootdevice"),
        (f"{SERVICE_TYPE}:1", f"{u}::{SERVICE_TYPE}:1"),
    ]


def host_text(ip, port):
    return ip if port == 80 else f"{ip}:{port}"


def alive_text(ip, port, period, nt, usn, server="UPnP Stack/estimation 1.00"):
    return ("NOTIFY * HTTP/1.1\r\n"
            "Host: 239.255.255.250:1900\r\n"
            f"Cache-Control: max-age={period}\r\n"
            f"Location: http://{host_text(ip, port)}/{DESCRIPTION}\r\n"
            "NTS: ssdp:alive\r\n"
            f"Server: POSIX, UPnP/1.0 {server}\r\n"
            f"NT: {nt}\r\n"
            f"USN: {usn}\r\n\r\n").encode()


BYEBYE_HEADER = b"NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\n"


def byebye_text(nt, usn):
    return BYEBYE_HEADER + f"NT: {nt}\r\nUSN: {usn}\r\n\r\n".encode()


def response_text(ip, port, period, date, st, usn, server="UPnP Stack/estimation 1.00"):
    return ("HTTP/1.1 200 OK\r\n"
            f"Cache-Control: max-age={period}\r\n"
            f"Date: {date}\r\n"
            "Ext: \r\n"
            f"Location: http://{host_text(ip, port)}/{DESCRIPTION}\r\n"
            f"Server: POSIX UPnP/1.0 {server}\r\n"
            f"ST: {st}\r\n"
            f"USN: {usn}\r\n\r\n").encode()


def date_of(raw):
    """The Date value of a response, or None."""
    m = re.search(rb"\r\nDate: ([^\r\n]*)\r\n", raw)
    return m.group(1).decode() if m else None


def date_is_now(text, slack=3600):
    if not text or not DATE_RE.match(text):
        return False
    when = email.utils.parsedate_to_datetime(text).timestamp()
    return abs(when - time.time()) < slack


def msearch(st, host="239.255.255.250:1900", man='"ssdp:discover"', mx="2", eol="\r\n"):
    """An M-SEARCH; a field given as None leaves its line out."""
    lines = ["M-SEARCH * HTTP/1.1"]
    for name, value in (("HOST", host), ("MAN", man), ("MX", mx), ("ST", st)):
        if value is not None:
            lines.append(f"{name}: {value}")
    return (eol.join(lines) + eol + eol).encode()


class Datagram:
    def __init__(self, data, src, ttl, ifindex):
        self.data, self.src, self.ttl, self.ifindex = data, src, ttl, ifindex

    def __repr__(self):
        return f"Datagram(from={self.src}, ttl={self.ttl}, if={self.ifindex}, {self.data[:60]!r})"


def _recv(sock):
    data, anc, _flags, src = sock.recvmsg(65536, 256)
    ttl = ifindex = None
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_TTL_CMSG:
            ttl = struct.unpack("i", value[:4])[0]
        elif level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            ifindex = struct.unpack("i", value[:4])[0]
    return Datagram(data, src, ttl, ifindex)


def _gather(sock, count, timeout, match):
    """Datagrams that match, until `count` have come or `timeout` passed
    (count None: for the whole time)."""
    got = []
    deadline = time.monotonic() + timeout
    while count is None or len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        if not select.select([sock], [], [], left)[0]:
            break
        d = _recv(sock)
        if match(d):
            got.append(d)
    return got


class Listener:
    """The SSDP group as a host on the given LANs hears it: joined on the
    client-side address of each LAN, with each datagram's TTL and arrival
    interface."""

    def __init__(self, lab, indexes=(0,)):
        self.lab = lab
        with lab.in_client():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.ifindex = {socket.if_nametoindex(lab.lan(i).peer_name): i for i in indexes}
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((GROUP, PORT))
            s.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
            for i in indexes:
                mreq = socket.inet_aton(GROUP) + socket.inet_aton(lab.client_ip(i))
                s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
            s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
            s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        except BaseException:
            s.close()
            raise
        self.sock = s

    def close(self):
        self.sock.close()

    def lan_of(self, datagram):
        return self.ifindex.get(datagram.ifindex)

    def gather(self, count, timeout=10.0, match=None, source=None):
        """NOTIFY datagrams (from `source`, an IP, if given)."""
        def ok(d):
            if not d.data.startswith(b"NOTIFY * HTTP/1.1\r\n"):
                return False
            if source is not None and d.src[0] != source:
                return False
            return match(d) if match else True
        return _gather(self.sock, count, timeout, ok)


class Searcher:
    """A control point on one address of the client namespace; its
    searches leave through the interface holding that address."""

    def __init__(self, lab, ip):
        with lab.in_client():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((ip, 0))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        except BaseException:
            s.close()
            raise
        self.sock = s
        self.ip = ip

    def close(self):
        self.sock.close()

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def send(self, data, to=(GROUP, PORT)):
        self.sock.sendto(data, to)

    def responses(self, count=None, timeout=5.0):
        return [d.data for d in _gather(self.sock, count, timeout, lambda d: True)]

    def pending(self):
        """Whatever has arrived already, without waiting."""
        return self.responses(None, 0.01)


GSSDP_BROWSE = r"""
import sys
import gi
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP

iface, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
client = GSSDP.Client.new_full(iface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
browser = GSSDP.ResourceBrowser.new(client, target)
loop = GLib.MainLoop()

def available(_browser, usn, locations):
    for location in locations:
        print(f"USN: {usn}\nLocation: {location}", flush=True)
    loop.quit()

browser.connect("resource-available", available)
browser.set_active(True)
GLib.timeout_add(int(seconds * 1000), loop.quit)
loop.run()
"""
