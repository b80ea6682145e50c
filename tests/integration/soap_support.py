"""SOAP control point and WPS-process side for the integration tests of the
control URL and the WPS relay. Written from the wire formats only.

The registrar side talks HTTP from the client namespace; the WPS side is a
UDP socket of the test inside the router namespace (127.0.0.1, port 40000
plus the LAN index), answering to 40040 plus the index.
"""

import base64
import os
import queue
import re
import select
import socket
import subprocess
import threading
import time

import lab as L

SERVICE = "urn:schemas-wifialliance-org:service:WFAWLANConfig"
CONTROL_URL = "/control?WFAWLANConfig"
QUERY_ACTION = "urn:schemas-upnp-org:control-1-0#QueryStateVariable"
WPS_PORT_BASE = 40000
RELAY_PORT_BASE = 40040
HEADER = L.RELAY_HEADER  # type, dotted address, length: the daemon's byte order

ENVELOPE_START = ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                  's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">')

DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                     r"\d{4} \d\d:\d\d:\d\d GMT$")

# Generous: bounds a hung daemon (the relay may hold it 5 s per wait).
CALL_TIMEOUT = 20.0


def b64(data):
    return base64.b64encode(data).decode()


def arg(name, text):
    return f"<{name}>{text}</{name}>"


def call_body(action, args="", ns=SERVICE + ":1"):
    return (f'<?xml version="1.0"?>\r\n{ENVELOPE_START}\r\n<s:Body>\r\n'
            f'<u:{action} xmlns:u="{ns}">{args}</u:{action}>\r\n</s:Body>\r\n</s:Envelope>\r\n')


def query_body(var, element="varName"):
    return (f'<?xml version="1.0"?>\r\n{ENVELOPE_START}\r\n<s:Body>\r\n'
            f'<u:QueryStateVariable xmlns:u="urn:schemas-upnp-org:control-1-0">'
            f'<{element}>{var}</{element}></u:QueryStateVariable>\r\n</s:Body>\r\n</s:Envelope>\r\n')


def request(host, body, soapaction, method="POST", uri=CONTROL_URL):
    head = f"{method} {uri} HTTP/1.1\r\nHOST: {host}\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    if soapaction is not None:
        head += f"SOAPACTION: {soapaction}\r\n"
    data = body.encode("latin-1")
    return head.encode() + f"CONTENT-LENGTH: {len(data)}\r\n\r\n".encode() + data


def response_body(action, outs=()):
    b = f'{ENVELOPE_START}\r\n<s:Body>\r\n<u:{action}Response xmlns:u="{SERVICE}:1">\r\n'
    for name, text in outs:
        b += f"<{name}>{text}</{name}>\r\n"
    return b + f"</u:{action}Response>\r\n</s:Body>\r\n</s:Envelope>\r\n"


def query_response_body(text):
    return (f'{ENVELOPE_START}\r\n<s:Body>\r\n'
            f'<u:QueryStateVariableResponse xmlns:u="urn:schemas-upnp-org:control-1-0">\r\n'
            f'<return>{text}</return>\r\n</u:QueryStateVariableResponse>\r\n</s:Body>\r\n</s:Envelope>\r\n')


def fault_body(code, description):
    return (f'{ENVELOPE_START}<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError'
            f'</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}'
            f'</errorCode><errorDescription>{description}</errorDescription></UPnPError></detail></s:Fault>'
            f'</s:Body></s:Envelope>')


class Reply:
    def __init__(self, raw):
        self.raw = raw
        self.status, self.reason, self.headers, body = L.parse_http_response(raw)
        self.body = body.decode("latin-1")

    def out(self, name):
        """Text of one out-argument element of a response, or None."""
        m = re.search(rf"<{name}>(.*?)</{name}>", self.body, re.S)
        return m.group(1) if m else None


class ControlPoint:
    """The registrar: SOAP calls to one LAN's control URL from the client side."""

    def __init__(self, lab, index=0, port=L.DEFAULT_HTTP_PORT):
        self.lab = lab
        self.ip = lab.router_ip(index)
        self.port = port
        self.host = f"{self.ip}:{port}"

    def send(self, raw, timeout=CALL_TIMEOUT):
        return Reply(L.http_request(self.lab, self.ip, self.port, raw, timeout=timeout))

    def call(self, action, args="", soapaction=None, method="POST", timeout=CALL_TIMEOUT):
        sa = f'"{SERVICE}:1#{action}"' if soapaction is None else soapaction
        return self.send(request(self.host, call_body(action, args), sa, method=method), timeout=timeout)

    def query(self, var, soapaction=f'"{QUERY_ACTION}"', element="varName"):
        return self.send(request(self.host, query_body(var, element), soapaction))


def check_reply(test, reply, status_line, body, server):
    """The exact reply: header lines in their order, the Date in HTTP form."""
    head, _, got_body = reply.raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    test.assertEqual(len(lines), 7, reply.raw)
    test.assertRegex(lines[3], r"^Date: ")
    test.assertRegex(lines[3][6:], DATE_RE)
    data = body.encode("latin-1")
    test.assertEqual(lines[:3] + lines[4:],
                     [f"HTTP/1.1 {status_line}", f"Content-Length: {len(data)}",
                      'Content-Type: text/xml; charset="utf-8"', "EXT: ", f"Server: POSIX, UPnP/1.0 {server}",
                      "Connection: close"])
    test.assertEqual(got_body.decode("latin-1"), body)


class WpsSide:
    """The WPS process's end of one LAN's relay, as a test socket.

    A reader thread takes every datagram the daemon sends, in order. The
    daemon drops whatever waits on its relay port before it sends a request,
    so an answer is armed with answer_next() and goes out once the next
    request that awaits one (type 2 or 3) has arrived; answer() sends at once."""

    AWAITED = (2, 3)

    def __init__(self, lab, index=0):
        self.index = index
        self.sock = lab.router_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", WPS_PORT_BASE + index))
        self.sock.settimeout(0.1)  # the reader looks at _closed this often
        self._received = queue.Queue()
        self._armed = []
        self._lock = threading.Lock()
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while not self._closed:
            try:
                data = self.sock.recv(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            answers = []
            if len(data) >= HEADER.size and HEADER.unpack(data[:HEADER.size])[0] in self.AWAITED:
                with self._lock:
                    answers, self._armed = self._armed, []
            for a in answers:
                self._send(a)
            self._received.put(data)

    def close(self):
        self._closed = True
        self._reader.join(5)
        self.sock.close()

    def recv_raw(self, timeout=CALL_TIMEOUT):
        """The next datagram the daemon sent, whole."""
        try:
            return self._received.get(timeout=timeout)
        except queue.Empty:
            raise socket.timeout("no datagram from the daemon") from None

    def recv(self, timeout=CALL_TIMEOUT):
        """(type, address text, length field, payload) of the next datagram."""
        data = self.recv_raw(timeout)
        type_, addr, length = HEADER.unpack(data[:HEADER.size])
        return type_, addr.split(b"\0", 1)[0].decode(), length, data[HEADER.size:], addr

    def pending(self):
        """Datagrams received so far and not yet taken, without waiting; also
        forgets answers armed and not sent."""
        time.sleep(0.05)  # what is in flight reaches the reader
        with self._lock:
            self._armed = []
        out = []
        while True:
            try:
                out.append(self._received.get_nowait())
            except queue.Empty:
                return out

    @staticmethod
    def datagram(type_, payload=b""):
        return HEADER.pack(type_, b"127.0.0.1", len(payload)) + payload

    def _send(self, data):
        self.sock.sendto(data, ("127.0.0.1", RELAY_PORT_BASE + self.index))

    def answer(self, type_, payload=b"", raw=None):
        """Sent now: stale for any request made after it."""
        self._send(raw if raw is not None else self.datagram(type_, payload))

    def answer_next(self, type_, payload=b"", raw=None):
        """Sent once the next request awaiting an answer has arrived; several
        armed before a call go out in the order armed."""
        with self._lock:
            self._armed.append(raw if raw is not None else self.datagram(type_, payload))


class StandIn:
    """wps-standin serve in the router namespace, with its output lines."""

    def __init__(self, lab, *args):
        argv = [L.find_binary("wps-standin"), "serve", "--timeout", "120", *args]
        self.proc = lab.popen_in_router(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buffer = b""
        line = self.line()
        if not line.startswith("ready "):
            raise AssertionError(f"wps-standin: no ready line ({line!r})")

    def line(self, timeout=CALL_TIMEOUT):
        # Own line buffer: select() cannot see lines a file object has buffered.
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            readable, _, _ = select.select([fd], [], [], timeout)
            chunk = os.read(fd, 65536) if readable else b""
            if not chunk:
                raise L.WaitTimeout("no output line from wps-standin")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()

    def event(self, kind):
        """Fields of the next output line of this kind."""
        while True:
            name, *fields = self.line().split(" ")
            if name == kind:
                return dict(f.split("=", 1) for f in fields)


def relay_bound(lab, index):
    return any(s.local_ip == "127.0.0.1" and s.local_port == RELAY_PORT_BASE + index for s in lab.udp_sockets())


def attach(lab, index=0):
    """Attach WFADevice on one LAN and wait until its relay socket is bound."""
    L.control_send(lab, index, "attach WFADevice.xml")
    L.wait_until(lambda: relay_bound(lab, index), 10, message=f"relay socket of LAN {index}")


def detach(lab, index=0):
    L.control_send(lab, index, "detach WFADevice.xml")
    L.wait_until(lambda: not relay_bound(lab, index), 10, message=f"relay socket of LAN {index} closed")


def settle(seconds=0.2):
    """A short pause for a datagram in flight on loopback; never a measurement."""
    time.sleep(seconds)


def stop_clean(daemon):
    """Stop the daemon; it must exit 0 with no sanitizer report (the suite
    also runs against a sanitizer build)."""
    status = daemon.stop()
    err = daemon.stderr
    if status != 0 or "Sanitizer" in err or "runtime error:" in err:
        raise AssertionError(f"daemon ended badly (status {status})\n{daemon.describe()}")
