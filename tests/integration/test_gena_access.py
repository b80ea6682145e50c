# SPDX-License-Identifier: BSD-2-Clause
"""Who may hold a subscription, and for how long: a callback names the
requester itself; the share of 4 is counted by the requester, and a full
chain of 16 gives up a subscription of the requester holding the most, so
hosts that flood the chain push out each other and not a registrar; a
subscriber whose callback cannot be reached (connect refused or timed out)
on two deliveries in a row is dropped, while one that answers, even with an
error status, stays.

Other addresses of the LAN are extra addresses of the client namespace, the
requests sent from them. Each test ends with a GET and an action answered
and no descriptor leaked."""

import os
import re
import socket
import sys
import time
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S

E500 = b"HTTP/1.1 500 Internal Server Error\r\n"
CONNECT_WAIT = 1.5  # the daemon's wait for one subscriber's connection
ANSWER_412 = b"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n"


def trace_lines(daemon, pattern):
    return [ln for ln in daemon.stderr.splitlines() if re.search(pattern, ln)]


def report(name, seconds):
    if os.environ.get("FAULTS_VERBOSE"):
        print(f"\n[gena access] {name}: {seconds:.2f}s", file=sys.stderr)


class Listener:
    """A TCP listener in the router namespace: a service on the router that
    a callback might name. Counts the connections it was offered."""

    def __init__(self, lab, ip):
        self.sock = lab.router_socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((ip, 0))
        self.sock.listen(16)
        self.sock.setblocking(False)
        self.ip, self.port = ip, self.sock.getsockname()[1]

    def url(self, path):
        return f"<http://{self.ip}:{self.port}{path}>"

    def offered(self):
        n = 0
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return n
            conn.close()
            n += 1

    def close(self):
        self.sock.close()


class CallbackNamesTheRequester(unittest.TestCase):
    def test_callbacks_on_other_hosts_the_router_and_loopback_are_refused(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        G.attach(lab)
        other = lab.client_ip(0)
        requester = G.add_client_addresses(lab, 0, 1)[0]
        victim = G.receiver(self, lab, other)
        services = [Listener(lab, lab.router_ip(0)), Listener(lab, "127.0.0.1")]
        for s in services:
            self.addCleanup(s.close)
        fds = F.fd_table(daemon)

        cases = [victim.url("/another-lan-host")] + [s.url("/router") for s in services]
        for callback in cases:
            with self.subTest(callback=callback):
                self.assertEqual(G.subscribe(lab, 0, callback, source=requester).raw, E500)
        G.barrier(lab)
        self.assertEqual((victim.events, [s.offered() for s in services]), ([], [0, 0]))
        self.assertIsNone(G.subc_num(lab, 0))
        refusals = trace_lines(daemon, r"trace: gena subscribe refused ")
        self.assertEqual(len(refusals), len(cases), refusals)
        for line in refusals:
            self.assertRegex(line, rf" peer={re.escape(requester)}:\d+ .* reason=callback host is not the "
                                   r"requester's own address$")

        # Naming itself, the same host is served.
        own = G.receiver(self, lab, requester)
        self.assertEqual(G.subscribe(lab, 0, own.url("/own"), source=requester).status, 200)
        own.wait_events(1)
        G.barrier(lab)
        self.assertEqual(G.subc_num(lab, 0), "1")
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the refused callbacks")
        S.stop_clean(daemon)


class NoHostEvictsARegistrar(unittest.TestCase):
    def test_a_registrar_keeps_its_subscription_while_four_hosts_send_16_each(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        G.attach(lab)
        registrar = G.receiver(self, lab, lab.client_ip(0))
        sid = G.subscribe(lab, 0, registrar.url("/registrar")).sid
        registrar.wait_events(1)
        floods = G.add_client_addresses(lab, 0, 4)
        rx = {ip: G.receiver(self, lab, ip) for ip in floods}
        fds = F.fd_table(daemon)

        # Naming the registrar's address no longer counts against its share.
        for i in range(4):
            self.assertEqual(G.subscribe(lab, 0, registrar.url(f"/forged{i}"), source=floods[0]).raw, E500)
        for ip in floods:
            for i in range(16):
                reply = G.subscribe(lab, 0, rx[ip].url(f"/flood{i}"), source=ip)
                self.assertEqual(reply.status, 200, reply)
        for ip in floods:
            rx[ip].wait_events(16)
        G.barrier(lab)
        self.assertEqual(G.subc_num(lab, 0), "16")
        evictions = trace_lines(daemon, r"trace: gena evict ")
        self.assertEqual([ln for ln in evictions if f"sid={sid} " in ln], [])
        self.assertEqual(len(evictions), 4 * 16 + 1 - 16, evictions[-3:])

        # Still subscribed: renewed, and the next event reaches it.
        self.assertEqual(G.renew(lab, 0, sid).status, 200)
        G.post(lab, 0, ["WLANEvent=AQID"])
        event = registrar.wait_events(2)[1]
        self.assertEqual((event.sid, event.seq, event.properties()), (sid, 1, [("WLANEvent", "AQID")]))
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the floods")
        S.stop_clean(daemon)


class UnreachableSubscribers(unittest.TestCase):
    def test_subscribers_whose_hosts_left_are_gone_after_two_events(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        G.attach(lab)
        registrar = G.receiver(self, lab, lab.client_ip(0))
        early = G.receiver(self, lab, lab.client_ip(0), answer=ANSWER_412)  # a control point not ready yet
        self.assertEqual(G.subscribe(lab, 0, registrar.url("/registrar")).status, 200)
        self.assertEqual(G.subscribe(lab, 0, early.url("/early")).status, 200)
        leaving = G.add_client_addresses(lab, 0, 4)
        gone = {}
        for ip in leaving:
            rx = G.receiver(self, lab, ip)
            reply = G.subscribe(lab, 0, rx.url("/leaves"), source=ip)
            self.assertEqual(reply.status, 200, reply)
            rx.wait_events(1)
            gone[ip] = reply.sid
            rx.close()
        G.barrier(lab)
        self.assertEqual(G.subc_num(lab, 0), "6")
        fds = F.fd_table(daemon)

        # The hosts leave the LAN. The router's neighbour entries still
        # name them, so its connections go out and nobody takes them.
        peer = lab.lan(0).peer_name
        for ip in leaving:
            lab.ip(lab.client_ns, "addr", "del", f"{ip}/24", "dev", peer)

        def event(n):
            """Post event n; a GET sent once the daemon has taken the post
            waits for its deliveries. Returns the GET's time."""
            mark = len(trace_lines(daemon, r"trace: control "))
            L.control_send(lab, 0, f"notify * {G.SERVICE}\nWLANEvent={S.b64(bytes([n]))}\n")
            L.wait_until(lambda: len(trace_lines(daemon, r"trace: control ")) > mark, 10,
                         message=f"the daemon taking post {n}")
            start = time.monotonic()
            reply = H.get(lab, 0, H.DEVICE_PATH, timeout=60)
            elapsed = time.monotonic() - start
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:100])
            self.assertEqual(registrar.wait_events(1 + n)[n].seq, n)
            self.assertEqual(early.wait_events(1 + n)[n].seq, n)
            report(f"GET after event {n}", elapsed)
            return elapsed

        event(1)
        G.barrier(lab)
        self.assertEqual(G.subc_num(lab, 0), "6")
        self.assertEqual(trace_lines(daemon, r"trace: gena drop "), [])
        event(2)
        G.barrier(lab)
        drops = trace_lines(daemon, r"trace: gena drop ")
        self.assertEqual(sorted(re.search(r" sid=(\S+) ", ln).group(1) for ln in drops), sorted(gone.values()))
        for line in drops:
            self.assertTrue(line.endswith(" reason=callback not reached on 2 deliveries in a row"), line)
        self.assertEqual(G.subc_num(lab, 0), "2")
        for sid in gone.values():
            self.assertEqual(G.renew(lab, 0, sid).status, 412)

        # The third event reaches the two left, and costs a GET no connect wait.
        notified = len(trace_lines(daemon, r"trace: notify "))
        elapsed = event(3)
        self.assertLess(elapsed, CONNECT_WAIT, "the third event still waited for a connection")
        G.barrier(lab)
        third = trace_lines(daemon, r"trace: notify ")[notified:]
        self.assertEqual(len(third), 2, third)
        self.assertEqual([ln for ln in third if "outcome=answered" not in ln], [])
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the deliveries")
        S.stop_clean(daemon)


if __name__ == "__main__":
    unittest.main()
