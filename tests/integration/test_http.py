"""The HTTP server of the real daemon over real connections: the request
limits, the request forms it takes and the failure replies of those it
does not. (The documents it serves: test_descriptions.py; whom it serves:
test_http_access.py; clients that stall: test_http_stalls.py.)"""

import unittest

import http_support as H

def padded_get(path, total, terminated=True):
    """A GET of path padded with one header line to exactly total bytes."""
    head = f"GET {path} HTTP/1.1\r\nX-Pad: ".encode()
    tail = b"\r\n\r\n" if terminated else b"\r\n"
    return head + b"p" * (total - len(head) - len(tail)) + tail


def lines_get(path, header_lines):
    return (f"GET {path} HTTP/1.1\r\n".encode()
            + b"".join(b"X-%d: v\r\n" % i for i in range(header_lines)) + b"\r\n")


class RequestFormTest(H.HttpCase):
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


if __name__ == "__main__":
    unittest.main()
