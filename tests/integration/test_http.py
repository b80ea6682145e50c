"""The HTTP server of the real daemon over real connections: the two
description documents byte for byte, the request limits and failure replies,
and the receive time limit."""

import socket
import time
import unittest

import http_support as H
import lab as L

ROUTER_MAC = "a4:5e:60:c1:2b:ff"


def padded_get(path, total, terminated=True):
    """A GET of path padded with one header line to exactly total bytes."""
    head = f"GET {path} HTTP/1.1\r\nX-Pad: ".encode()
    tail = b"\r\n\r\n" if terminated else b"\r\n"
    return head + b"p" * (total - len(head) - len(tail)) + tail


def lines_get(path, header_lines):
    return (f"GET {path} HTTP/1.1\r\n".encode()
            + b"".join(b"X-%d: v\r\n" % i for i in range(header_lines)) + b"\r\n")


class HttpCase(unittest.TestCase):
    """One lab and daemon for the class; WFADevice attached on LAN 0 only."""

    @classmethod
    def setUpClass(cls):
        cls.lab = L.Lab(lans=2, nvram={"lan_hwaddr": ROUTER_MAC})
        cls.addClassCleanup(cls.lab.close)
        cls.lab.setup()
        cls.daemon = cls.lab.start_daemon()
        H.attach(cls.lab, 0)
        cls.device_doc = H.expected_device_description(ROUTER_MAC)
        cls.service_doc = H.expected_service_description()

    @classmethod
    def tearDownClass(cls):
        # Under the sanitizers a fault or leak left by the requests shows here.
        status = cls.daemon.stop()
        if status != 0 or "Sanitizer" in cls.daemon.stderr:
            raise AssertionError(f"daemon did not stop cleanly\n{cls.daemon.describe()}")

    def exchange(self, raw, index=0, pause=0.0):
        res = L.http_exchange(self.lab, self.lab.router_ip(index), H.HTTP_PORT, raw, pause=pause)
        self.assertTrue(res.eof and not res.reset, f"connection not closed cleanly: {res.data[:200]!r}")
        return res.data

    def assert_device_reply(self, reply, msg=None):
        head, sep, doc = reply.partition(b"\r\n\r\n")
        self.assertEqual(head + sep, H.description_reply_header(len(doc)), msg)
        self.assertEqual(H.normalise_device_description(doc), self.device_doc, msg)


class DescriptionTest(HttpCase):
    def test_device_description_byte_for_byte(self):
        reply = self.exchange(f"GET {H.DEVICE_PATH} HTTP/1.1\r\n\r\n".encode())
        code, _, headers, doc = L.parse_http_response(reply)
        self.assertEqual(code, 200)
        self.assertEqual(int(L.header(headers, "content-length")), len(doc))
        self.assertIn(f"<UDN>uuid:{H.device_uuid(ROUTER_MAC)}</UDN>".encode(), doc)
        # Header fields in this order and spelling, then the document.
        self.assertEqual(reply, H.description_reply_header(len(doc)) + doc)
        self.assertEqual(H.normalise_device_description(doc), self.device_doc)

    def test_service_description_byte_for_byte_over_several_sends(self):
        s = H.connect(self.lab, 0)
        try:
            # A small receive buffer makes the document arrive in many pieces.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.sendall(f"GET {H.SERVICE_PATH} HTTP/1.0\r\n\r\n".encode())
            time.sleep(0.2)
            reply, calls = H.recv_all(s, bufsize=512)
        finally:
            s.close()
        self.assertEqual(len(self.service_doc), H.SERVICE_DESCRIPTION_LENGTH)
        self.assertEqual(reply, H.description_reply_header(H.SERVICE_DESCRIPTION_LENGTH) + self.service_doc)
        self.assertGreater(calls, 1)

    def test_documents_only_where_attached_and_only_at_their_exact_paths(self):
        not_found = H.short_error("404 Not Found")
        for index, path in [(1, H.DEVICE_PATH), (1, H.SERVICE_PATH),
                            (0, "/wfadevice.xml"), (0, "/WFADevice.xml?x=1"), (0, "/WFADevice.xml/"),
                            (0, "/X_WFAWLANCONFIG.XML"), (0, "/"), (0, "/control?WFAWLANConfig")]:
            with self.subTest(index=index, path=path):
                self.assertEqual(self.exchange(f"GET {path} HTTP/1.1\r\n\r\n".encode(), index), not_found)


class RequestFormTest(HttpCase):
    def test_failure_table(self):
        post = b"POST /nothing HTTP/1.1\r\n"
        cases = [
            ("header block over the buffer", padded_get("/x", 8192, terminated=False),
             H.short_error("400 Bad Request")),
            ("header block ending at the buffer's last byte", padded_get(H.DEVICE_PATH, 8192), "device"),
            ("64 lines", lines_get(H.DEVICE_PATH, 63), "device"),
            ("65 lines", lines_get(H.DEVICE_PATH, 64), H.short_error("500 Internal Server Error")),
            ("unknown method", b"BREW /WFADevice.xml HTTP/1.1\r\n\r\n", H.short_error("405 Method Not Allowed")),
            ("lower-case method", b"get /WFADevice.xml HTTP/1.1\r\n\r\n", H.short_error("405 Method Not Allowed")),
            ("search on the HTTP port", b"M-SEARCH * HTTP/1.1\r\n\r\n", H.short_error("405 Method Not Allowed")),
            ("bad version", b"GET /WFADevice.xml HTTP/2.0\r\n\r\n", b""),
            ("no version", b"GET /WFADevice.xml\r\n\r\n", b""),
            ("version on the next line", b"GET /WFADevice.xml\r\nHTTP/1.1\r\n\r\n", b""),
            ("HTTP/1.0", b"GET /WFADevice.xml HTTP/1.0\r\n\r\n", "device"),
            ("header line without colon", b"GET /WFADevice.xml HTTP/1.1\r\nNoColon\r\n\r\n",
             H.short_error("500 Internal Server Error")),
            ("header line without colon in a POST", post + b"NoColon\r\n\r\n",
             H.long_error("500 Internal Server Error")),
            ("POST to no service", post + b"\r\n", H.long_error("404 Not Found")),
            ("M-POST to no service", b"M-POST /nothing HTTP/1.1\r\n\r\n", H.long_error("404 Not Found")),
            ("Content-Length 0", post + b"Content-Length: 0\r\n\r\n", H.long_error("404 Not Found")),
            ("Content-Length not a number", post + b"Content-Length: ten\r\n\r\n", H.long_error("404 Not Found")),
            ("Content-Length with its body", post + b"content-length: 10\r\n\r\n0123456789",
             H.long_error("404 Not Found")),
            ("Content-Length negative", post + b"Content-Length: -5\r\n\r\n", H.long_error("400 Bad Request")),
            # The body would end exactly at byte 8192 of the buffer.
            ("Content-Length too large", post + b"Content-Length: %d\r\n\r\n" % (8192 - len(post) - 24),
             H.long_error("500 Internal Server Error")),
            ("bare LF line ends", b"GET /WFADevice.xml HTTP/1.1\nUser-Agent: x\n\n", "device"),
            ("CR LF CR LF split over sends", [b"GET /WFADevice.xml HTTP/1.1\r", b"\n\r", b"\n"], "device"),
        ]
        for name, raw, expected in cases:
            with self.subTest(name):
                reply = self.exchange(raw, pause=0.2)
                if expected == "device":
                    self.assert_device_reply(reply, name)
                else:
                    self.assertEqual(reply, expected)

    def test_failure_before_a_method_matched_takes_the_short_form_after_a_post(self):
        for raw, expected in [(b"BREW / HTTP/1.1\r\n\r\n", H.short_error("405 Method Not Allowed")),
                              (padded_get("/x", 8192, terminated=False), H.short_error("400 Bad Request")),
                              (lines_get("/x", 70), H.short_error("500 Internal Server Error"))]:
            with self.subTest(expected=expected):
                self.assertEqual(self.exchange(b"POST /nothing HTTP/1.1\r\n\r\n"), H.long_error("404 Not Found"))
                self.assertEqual(self.exchange(raw), expected)


class SlowClientTest(unittest.TestCase):
    """Clients that stop sending are closed after 5 seconds without a reply.
    Each case has a daemon of its own, so the waits run side by side."""

    WAIT = 5.0

    def slow_case(self, first_bytes):
        with L.Lab(lans=1) as lab:
            lab.start_daemon()
            s = H.connect(lab, 0, timeout=20)
            try:
                if first_bytes:
                    s.sendall(first_bytes)
                start = time.monotonic()
                data, _ = H.recv_all(s, timeout=20)
                elapsed = time.monotonic() - start
            finally:
                s.close()
            # The daemon is free again and answers the next client.
            after = L.http_request(lab, lab.router_ip(0), H.HTTP_PORT, b"GET /x HTTP/1.1\r\n\r\n")
            return data, elapsed, after

    def test_silent_and_stalled_clients_are_closed_without_reply(self):
        cases = [
            ("silent", b""),
            ("stops in the header block", b"GET /x HTTP/1.1\r\nHost: 192.168.10.1\r\n"),
            ("stops in the body", b"POST /nothing HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + b"b" * 40),
        ]
        results = H.run_concurrently([lambda raw=raw: self.slow_case(raw) for _, raw in cases])
        for (name, _), (data, elapsed, after) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(data, b"")
                self.assertGreaterEqual(elapsed, self.WAIT - 0.5)
                self.assertEqual(after, H.short_error("404 Not Found"))


if __name__ == "__main__":
    unittest.main()
