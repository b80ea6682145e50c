"""The SUBSCRIBE reply ends before the initial event is sent. The reply has
no Content-Length, so a control point reads it to its end; many only then
know the SID and take the events for it. Such a client here: it listens for
events but accepts the NOTIFY only once it has read the reply to its end;
the initial event (SEQ 0) must then still reach it and its answer the
daemon."""

import re
import socket
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L


class ReplyFirst(unittest.TestCase):
    def test_reply_read_to_its_end_then_the_event(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        F.attach(lab)
        fds = F.fd_table(daemon)
        ip = lab.client_ip(0)
        events = lab.client_socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(events.close)
        events.bind((ip, 0))
        events.listen(4)
        port = events.getsockname()[1]

        for n in range(3):
            with self.subTest(n=n):
                conn = H.connect(lab, 0)
                with conn:
                    conn.sendall(f"SUBSCRIBE {G.EVENT_URL} HTTP/1.1\r\nHOST: {lab.router_ip(0)}:1780\r\n"
                                 f"CALLBACK: <http://{ip}:{port}/n{n}>\r\nNT: upnp:event\r\n"
                                 f"TIMEOUT: Second-1800\r\n\r\n".encode())
                    raw, _ = H.recv_all(conn)
                reply = G.Reply(raw)
                self.assertEqual(reply.status, 200, raw)
                self.assertTrue(raw.endswith(b"\r\nConnection: close\r\n\r\n"), raw)

                # Only now is the event connection taken.
                events.settimeout(G.EVENT_WAIT)
                notify, _ = events.accept()
                with notify:
                    notify.settimeout(G.EVENT_WAIT)
                    data = bytearray()
                    while b"</e:propertyset>" not in data:
                        chunk = notify.recv(65536)
                        self.assertTrue(chunk, bytes(data))
                        data += chunk
                    event = G.Event(bytes(data), n + 1)
                    self.assertEqual((event.path, event.sid, event.seq), (f"/n{n}", reply.sid, 0))
                    notify.sendall(G.OK_ANSWER)
                # The daemon's own account of the delivery, once it is done.
                pattern = re.compile(rf"^zavupnp trace: notify lan0 sid={re.escape(reply.sid)} seq=0 .*$", re.M)
                line = L.wait_until(lambda: pattern.search(daemon.stderr), G.EVENT_WAIT,
                                    message=lambda: daemon.describe())
                self.assertIn(" outcome=answered ", line.group(0))
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the subscriptions")


if __name__ == "__main__":
    unittest.main()
