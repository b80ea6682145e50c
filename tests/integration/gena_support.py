# SPDX-License-Identifier: BSD-2-Clause
"""Event subscribers for the GENA tests: an event receiver in the client
namespace that records every NOTIFY with its raw bytes, and small helpers
for SUBSCRIBE / UNSUBSCRIBE and the local notify command.

Written from the wire format only; nothing here knows the daemon's code.
"""

import socket
import threading
import time

import lab as L

EVENT_URL = "/event?WFAWLANConfig"
SERVICE = "urn:schemas-wifialliance-org:service:WFAWLANConfig"
OK_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
UNSUBSCRIBE_OK = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"

# A NOTIFY arrives while the daemon is still inside the request or command
# that caused it; these waits bound a hung daemon, they never measure it.
EVENT_WAIT = 10.0


class Event:
    """One received NOTIFY: raw bytes, request line, headers (list of
    (name, value) in order, names as sent), body bytes."""

    def __init__(self, raw, conn_no):
        self.raw = raw
        self.conn_no = conn_no
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.request_line = lines[0]
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name, value.strip()))

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    @property
    def path(self):
        parts = self.request_line.split(" ")
        return parts[1] if len(parts) == 3 else None

    @property
    def seq(self):
        return int(self.header("SEQ"))

    @property
    def sid(self):
        return self.header("SID")

    def properties(self):
        """(name, text) of every property in order."""
        out = []
        text = self.body.decode("latin-1")
        pos = 0
        while True:
            start = text.find("<e:property><e:", pos)
            if start < 0:
                return out
            name_start = start + len("<e:property><e:")
            name_end = text.index(">", name_start)
            name = text[name_start:name_end]
            close = f"</e:{name}></e:property>"
            value_end = text.index(close, name_end)
            out.append((name, text[name_end + 1:value_end]))
            pos = value_end + len(close)

    def __repr__(self):
        return f"Event({self.request_line!r}, SEQ={self.header('SEQ')}, {self.properties()})"


def _complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                return len(body) >= int(value.strip())
            except ValueError:
                return True
    return True


class EventReceiver:
    """A TCP listener in the client namespace that plays a control point's
    event callback.

    mode "answer": reads each NOTIFY, records it, answers 200 OK, closes.
    mode "silent": accepts, records the request, never answers; keeps the
                   connection until the daemon closes it.
    mode "no-accept": never accepts; listen(0) and one filler connection
                   fill the accept queue, so the daemon's SYNs go unanswered.
    answer: what mode "answer" sends back (default 200 OK).
    """

    def __init__(self, lab, ip, port=0, mode="answer", answer=OK_ANSWER):
        self.lab = lab
        self.ip = ip
        self.mode = mode
        self.answer = answer
        self.events = []
        self.closed_at = []  # monotonic times the daemon's end of each connection closed
        self._cond = threading.Condition()
        self._stop = False
        self._conns = 0
        self._filler = None
        self.sock = lab.client_socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((ip, port))
        self.port = self.sock.getsockname()[1]
        if mode == "no-accept":
            self.sock.listen(0)
            self._fill_queue()
            self._thread = None
        else:
            self.sock.listen(64)
            self.sock.settimeout(0.2)
            self._thread = threading.Thread(target=self._serve, daemon=True)
            self._thread.start()

    def _fill_queue(self):
        # With a backlog of 0 the queue holds one connection; once it is
        # there, further SYNs are dropped.
        self._filler = self.lab.client_socket(socket.AF_INET, socket.SOCK_STREAM)
        self._filler.settimeout(5)
        self._filler.connect((self.ip, self.port))

    def url(self, path="/"):
        return f"<http://{self.ip}:{self.port}{path}>"

    def turn(self, mode):
        """From now on mode "silent" or "no-accept", on the same listener: a
        callback that stops answering keeps its port (given up and bound
        again, the port may be taken meanwhile by another socket)."""
        if mode == "no-accept":
            self._stop = True
            self._thread.join(5)
            self._thread = None
            self.sock.listen(0)
            self._fill_queue()
        self.mode = mode

    def _serve(self):
        workers = []
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self._conns += 1
            t = threading.Thread(target=self._handle, args=(conn, self._conns), daemon=True)
            t.start()
            workers.append(t)
        for t in workers:
            t.join(5)

    def _handle(self, conn, conn_no):
        conn.settimeout(EVENT_WAIT)
        data = bytearray()
        try:
            while not _complete(data):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            with self._cond:
                self.events.append(Event(bytes(data), conn_no))
                self._cond.notify_all()
            if self.mode == "answer":
                conn.sendall(self.answer)
            else:
                while conn.recv(65536):
                    pass
        except OSError:
            pass
        finally:
            with self._cond:
                self.closed_at.append(time.monotonic())
                self._cond.notify_all()
            conn.close()

    def wait_events(self, count, timeout=EVENT_WAIT):
        """The events once at least count have arrived."""
        with self._cond:
            ok = self._cond.wait_for(lambda: len(self.events) >= count, timeout)
            if not ok:
                raise L.WaitTimeout(f"{count} events expected at {self.ip}:{self.port}, "
                                    f"got {self.events}")
            return list(self.events)

    def wait_closed(self, count, timeout=EVENT_WAIT):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.closed_at) >= count, timeout):
                raise L.WaitTimeout(f"{count} closed connections expected at {self.port}")

    def close(self):
        self._stop = True
        if self._thread:
            self._thread.join(5)
        self.sock.close()
        if self._filler:
            self._filler.close()


def receiver(testcase, lab, ip, port=0, mode="answer", answer=OK_ANSWER):
    r = EventReceiver(lab, ip, port, mode, answer)
    testcase.addCleanup(r.close)
    return r


# --------------------------------------------------------------------------
# Requests


class Reply:
    """A reply; an error reply may be a bare status line."""

    def __init__(self, raw):
        self.raw = raw
        if b"\r\n\r\n" in raw:
            self.status, self.reason, self.headers, self.body = L.parse_http_response(raw)
        else:
            line = raw.split(b"\r\n", 1)[0].decode("latin-1")
            version, _, rest = line.partition(" ")
            code, _, self.reason = rest.partition(" ")
            if not version.startswith("HTTP/") or not code.isdigit():
                raise ValueError(f"bad reply {raw[:200]!r}")
            self.status, self.headers, self.body = int(code), [], b""

    def header(self, name):
        return L.header(self.headers, name)

    @property
    def sid(self):
        return self.header("sid")

    def __repr__(self):
        return f"Reply({self.raw!r})"


def request(lab, index, method, headers, url=EVENT_URL, port=L.DEFAULT_HTTP_PORT, source=None):
    """Sends `method url HTTP/1.1` with the given header lines (a list of
    "Name: value" texts, sent as given) and returns the Reply. source: the
    client address to send from (default: the kernel's choice)."""
    text = f"{method} {url} HTTP/1.1\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    raw = L.http_request(lab, lab.lan(index).ip, port, text.encode("latin-1"), source=source)
    reply = Reply(raw)
    if method == "SUBSCRIBE" and reply.status == 200:
        # The reply ends before the daemon sends the initial event and
        # publishes the count; the next request is served once both are done.
        L.http_request(lab, lab.lan(index).ip, port, b"GET /WFADevice.xml HTTP/1.1\r\n\r\n")
    return reply


def subscribe(lab, index, callback, timeout=None, extra=(), url=EVENT_URL, source=None):
    """A new subscription; a callback must name the requester itself, so one
    on another client address is sent from that address (source)."""
    headers = [f"HOST: {lab.lan(index).ip}:{L.DEFAULT_HTTP_PORT}", f"CALLBACK: {callback}",
               "NT: upnp:event"]
    if timeout is not None:
        headers.append(f"TIMEOUT: {timeout}")
    return request(lab, index, "SUBSCRIBE", headers + list(extra), url, source=source)


def renew(lab, index, sid, timeout=None):
    headers = [f"SID: {sid}"]
    if timeout is not None:
        headers.append(f"TIMEOUT: {timeout}")
    return request(lab, index, "SUBSCRIBE", headers)


def unsubscribe(lab, index, sid):
    return request(lab, index, "UNSUBSCRIBE", [f"SID: {sid}"])


def barrier(lab, index=0):
    """Two requests answered in turn by the daemon: everything it was asked
    before (event deliveries, NVRAM updates, commands already sent) is done.
    One is not enough: a command datagram that is waiting together with the
    first connection is carried out after it, in the same pass."""
    ok = True
    for _ in range(2):
        raw = L.http_request(lab, lab.lan(index).ip, L.DEFAULT_HTTP_PORT, b"GET /WFADevice.xml HTTP/1.1\r\n\r\n")
        ok = ok and raw.startswith(b"HTTP/1.1 200")
    return ok


def attach(lab, index=0):
    L.control_send(lab, index, "attach WFADevice.xml")
    L.wait_until(lambda: barrier(lab, index), 10, message=f"WFADevice attached on LAN {index}")


def post(lab, index, lines, target="*", service=SERVICE):
    """A raw notify command; returns after the daemon has carried it out."""
    text = f"notify {target} {service}\n" + "".join(line + "\n" for line in lines)
    L.control_send(lab, index, text)
    barrier(lab, index)


def add_client_addresses(lab, index, count, first=3):
    """`count` more addresses of LAN index's subnet on its client interface
    (x.y.z.first and on): further callback hosts in the one client."""
    lan = lab.lan(index)
    prefix = lan.peer_addr.rsplit(".", 1)[0]
    bits = lan.peer_addr.split("/")[1]
    out = []
    for n in range(first, first + count):
        ip = f"{prefix}.{n}"
        lab.ip(lab.client_ns, "addr", "add", f"{ip}/{bits}", "dev", lan.peer_name)
        out.append(ip)
    return out


def subc_num(lab, index):
    return lab.nvram_get("lan_upnp_wfa_subc_num" if index == 0 else f"lan{index}_upnp_wfa_subc_num")
