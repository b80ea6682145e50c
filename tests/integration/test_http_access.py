# SPDX-License-Identifier: BSD-2-Clause
"""Whom the HTTP server serves: hosts of the subnet of the LAN whose socket
accepted the connection, and requests whose HOST, when present, names that
LAN's address, alone or with the HTTP port.

A host on the router's WAN side that routes the LAN subnet through the
router reaches the LAN address's socket: its connection is closed unread,
and nothing listens on the WAN address. A web page whose host name was
rebound to the router's address sends that name as HOST: 400 for every
method. Each test ends with a GET and an action answered and no descriptor
leaked."""

import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S

PORT = L.DEFAULT_HTTP_PORT


def trace_lines(daemon, text):
    return [ln for ln in daemon.stderr.splitlines() if text in ln]


class WanSide(unittest.TestCase):
    def test_a_wan_host_gets_nothing_on_the_lan_or_the_wan_address(self):
        lab = L.Lab.for_test(self, wan=True)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        F.attach(lab)
        wps = S.WpsSide(lab)  # what would reach the WPS process
        self.addCleanup(wps.close)
        rx = G.receiver(self, lab, lab.client_ip(0))  # a LAN callback the WAN host names
        fds = F.fd_table(daemon)
        lan_ip = lab.router_ip(0)
        host = f"{lan_ip}:{PORT}"

        def action(name, args=""):
            return S.request(host, S.call_body(name, args), f'"{S.SERVICE}:1#{name}"')

        requests = {
            "GET": f"GET {H.DEVICE_PATH} HTTP/1.1\r\nHOST: {host}\r\n\r\n".encode(),
            "GetDeviceInfo": action("GetDeviceInfo"),
            "PutMessage": action("PutMessage", S.arg("NewInMessage", S.b64(b"M1 from the WAN"))),
            "SUBSCRIBE": (f"SUBSCRIBE {G.EVENT_URL} HTTP/1.1\r\nHOST: {host}\r\nCALLBACK: {rx.url('/wan')}\r\n"
                          "NT: upnp:event\r\n\r\n").encode(),
        }
        for what, raw in requests.items():
            with self.subTest(what, to="the LAN address"):
                reply = L.http_exchange(lab, lan_ip, PORT, raw, ns="wan")
                self.assertEqual(reply.data, b"")
            with self.subTest(what, to="the WAN address"):
                with self.assertRaises(ConnectionRefusedError):
                    L.http_exchange(lab, lab.wan_ip, PORT, raw, ns="wan")

        G.barrier(lab)
        refused = trace_lines(daemon, " refused: outside the LAN subnet")
        self.assertEqual(len(refused), len(requests), refused)
        for line in refused:
            self.assertRegex(line, rf"^zavupnp trace: http lan0 peer={lab.wan_host_ip}:\d+ refused: outside the "
                                   r"LAN subnet 192\.168\.10\.0/24, closed without a reply$")
        self.assertEqual(trace_lines(daemon, f"peer={lab.wan_host_ip}:"), refused)  # nothing was served
        self.assertEqual(wps.pending(), [])
        self.assertEqual(rx.events, [])
        self.assertIsNone(G.subc_num(lab, 0))
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the WAN host's connections")
        S.stop_clean(daemon)


class HostGuard(unittest.TestCase):
    def test_host_must_name_the_lan_address(self):
        lab = L.Lab.for_test(self, lans=2)
        daemon = lab.start_daemon()
        F.attach(lab)
        rx = G.receiver(self, lab, lab.client_ip(0))
        ip = lab.router_ip(0)
        live = G.subscribe(lab, 0, rx.url("/live"))
        self.assertEqual(live.status, 200, live)
        rx.wait_events(1)
        fds = F.fd_table(daemon)

        def get(host_line):
            return f"GET {H.DEVICE_PATH} HTTP/1.1\r\n{host_line}\r\n"

        def post(host_line):
            body = S.call_body("GetAPSettings", S.arg("NewMessage", S.b64(b"M1"))).encode()
            return (f"POST {S.CONTROL_URL} HTTP/1.1\r\n{host_line}SOAPACTION: \"{S.SERVICE}:1#GetAPSettings\"\r\n"
                    f"CONTENT-LENGTH: {len(body)}\r\n\r\n{body.decode()}")

        def subscribe(host_line):
            return (f"SUBSCRIBE {G.EVENT_URL} HTTP/1.1\r\n{host_line}CALLBACK: {rx.url('/guarded')}\r\n"
                    "NT: upnp:event\r\n\r\n")

        def unsubscribe(host_line):
            return f"UNSUBSCRIBE {G.EVENT_URL} HTTP/1.1\r\n{host_line}SID: {live.sid}\r\n\r\n"

        def send(text):
            return L.http_request(lab, ip, PORT, text.encode("latin-1"))

        refused = ["evil.example", f"evil.example:{PORT}", f"{lab.router_ip(1)}:{PORT}", f"{lab.client_ip(0)}:{PORT}",
                   f"{ip}:8080", f"{ip}:80", f"{ip}:{PORT} ", ""]
        for host in refused:
            line = f"HOST: {host}\r\n"
            with self.subTest(host=host):
                self.assertEqual(send(get(line)), H.short_error("400 Bad Request"))
                self.assertEqual(send(post(line)), H.long_error("400 Bad Request"))
                self.assertEqual(send(subscribe(line)), H.short_error("400 Bad Request"))
                self.assertEqual(send(unsubscribe(line)), H.short_error("400 Bad Request"))
                self.assertEqual(send(post(line).replace("POST ", "M-POST ", 1)), H.long_error("400 Bad Request"))
        # Nothing of that was carried out: the live subscription is the one there is.
        G.barrier(lab)
        self.assertEqual(len(rx.events), 1)
        self.assertEqual(G.subc_num(lab, 0), "1")
        self.assertEqual(G.renew(lab, 0, live.sid).status, 200)

        for line in (f"HOST: {ip}\r\n", f"HOST: {ip}:{PORT}\r\n", ""):
            with self.subTest(host=line.strip() or "(none)"):
                self.assertTrue(send(get(line)).startswith(b"HTTP/1.1 200 OK\r\n"))
                reply = S.Reply(send(post(line)))
                self.assertEqual((reply.status, reply.out("NewAPSettings")), (200, F.SAMPLE), reply.raw)
                sub = G.Reply(send(subscribe(line)))
                self.assertEqual(sub.status, 200, sub)
                self.assertEqual(G.unsubscribe(lab, 0, sub.sid).raw, G.UNSUBSCRIBE_OK)
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the refused requests")
        F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
