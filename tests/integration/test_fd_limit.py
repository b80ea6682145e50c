# SPDX-License-Identifier: BSD-2-Clause
"""Descriptors run out. With none left, connections wait in the listen queue
and the loop keeps its one-second pace instead of spinning on the failed
accept; control commands are still carried out; service resumes once
descriptors are free. With one left, requests are served and what needs a
second descriptor (an event message, the NVRAM count) is dropped quietly."""

import resource
import select
import socket
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S

GET = b"GET /WFADevice.xml HTTP/1.1\r\n\r\n"
PENDING = 14  # more than the listen queue holds


def lowest_free_fd(daemon):
    used = set(F.fd_table(daemon))
    n = 0
    while n in used:
        n += 1
    return n


def limit_fds(daemon, soft):
    """Lets the daemon open descriptors below `soft` only (its open ones
    stay); returns the limits it had."""
    old = resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (soft, old[1]))
    return old


def open_pending(lab, index, count):
    """Connections to LAN index, each sending a GET once its handshake is
    done; returns (all sockets, those that are connected)."""
    socks = []
    for _ in range(count):
        s = lab.client_socket()
        s.setblocking(False)
        s.connect_ex((lab.router_ip(index), H.HTTP_PORT))
        socks.append(s)
    _, writable, _ = select.select([], socks, [], 3.0)
    connected = [s for s in writable if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0]
    for s in connected:
        s.send(GET)
    return socks, connected


def answered(socks):
    readable, _, _ = select.select(socks, [], [], 0)
    return readable


class StartedWithFewDescriptors(unittest.TestCase):
    def start(self, limit):
        lab = L.Lab.for_test(self)
        wrapper = F.wrapper_script(lab, "few-descriptors", [f"ulimit -S -n {limit}"])
        return lab, lab.start_daemon(binary=wrapper, wait_ready=False)

    def test_too_few_to_come_up(self):
        # Standard streams, the stop's event descriptor, the locked pid file
        # and the SSDP socket, then: 6, no descriptor for the interface query;
        # 7, none for the control socket.
        for limit, stderr in ((6, "socket: Too many open files\n"
                                  "zavupnp: LAN 0 (lan0) skipped: interface probe failed: Too many open files\n"
                                  "zavupnp: interface probe failed: no LAN interface came up\n"),
                              (7, "zavupnp: control socket failed on lan0 (LAN 0): Too many open files\n")):
            with self.subTest(limit=limit):
                lab, daemon = self.start(limit)
                self.assertEqual(daemon.wait(), 1, daemon.describe())
                self.assertEqual(daemon.stdout, L.INIT_FAILED + "\n")
                self.assertEqual(daemon.stderr, stderr)
                self.assertIsNone(lab.read_pid_file())

    def test_one_short_of_an_attachment(self):
        # Up with one spare descriptor: requests are served, the attach
        # (two relay sockets) is undone; with the limit raised it succeeds.
        lab, daemon = self.start(10)
        daemon.wait_ready()
        fds = F.fd_table(daemon)
        self.assertEqual(lowest_free_fd(daemon), 9)
        L.control_send(lab, 0, "attach WFADevice.xml")
        for _ in range(2):
            self.assertFalse(H.served(lab, 0))
        F.assert_same_fds(self, daemon, fds, "the failed attach")
        limit_fds(daemon, 64)
        F.attach(lab)
        F.assert_serves(self, lab)
        F.stop_clean(self, lab, daemon)


class DescriptorsRunOut(unittest.TestCase):
    def setUp(self):
        self.lab = L.Lab.for_test(self)
        # The descriptors an attach needs are counted out: the relay's send
        # socket must not draw a loopback port of a LAN, or it holds a third
        # descriptor while it draws again (about one attach in 80 with the
        # default ephemeral range, which holds those ports).
        self.lab.router_sysctl("net.ipv4.ip_local_port_range", "41000 60999")
        self.daemon = self.lab.start_daemon()
        F.attach(self.lab)
        self.fds = F.fd_table(self.daemon)
        self.addCleanup(self.close_all)
        self.socks = []

    def close_all(self):
        for s in self.socks:
            s.close()

    def test_none_left(self):
        lab, daemon = self.lab, self.daemon
        old = limit_fds(daemon, lowest_free_fd(daemon))
        self.socks, connected = open_pending(lab, 0, PENDING)
        self.assertGreater(len(connected), 0)
        F.assert_paced(self, daemon, what="accept failing for want of descriptors")
        self.assertEqual(answered(self.socks), [], "served without a descriptor")
        self.assertGreater(H.queued(lab, 0), 0)

        # Control commands still run: the detach closes the relay's two
        # sockets, which lets the waiting connections in (the device is gone:
        # 404). The attach takes the two back. Clients still in their
        # handshake give up first, or they would come in silent later.
        for s in set(self.socks) - set(connected):
            s.close()
        self.socks = connected
        L.control_send(lab, 0, "detach WFADevice.xml")
        for s in connected:
            data, _ = H.recv_all(s)
            self.assertEqual(data, H.short_error("404 Not Found"))
        # Connections whose handshake ended after their clients gave up come
        # in too (and read as closed), some only when the router retransmits
        # its SYN-ACK: the attach waits until none is left in the handshake or
        # the queue, or they would take the descriptors it needs.
        L.wait_until(lambda: H.half_open(lab, 0) == 0 and H.queued(lab, 0) == 0
                     and len(F.fd_table(daemon)) == len(self.fds) - 2, 20, message="the late connections gone")
        L.control_send(lab, 0, "attach WFADevice.xml")
        L.wait_until(lambda: S.relay_bound(lab, 0), 10, message="relay socket bound again")
        self.close_all()
        self.socks, connected = open_pending(lab, 0, PENDING)
        F.assert_paced(self, daemon, seconds=2, what="starved again")
        self.assertEqual(answered(self.socks), [])

        # The waiting clients give up; descriptors come free; the next GET is served.
        self.close_all()
        resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, old)
        F.assert_serves(self, lab)
        self.assertEqual(H.queued(lab, 0), 0)
        # The relay's pair was reopened by the attach: the same descriptors
        # again, not always in the same slots (a port the send socket must
        # not take is held while the next is drawn).
        F.assert_same_fd_shape(self, daemon, self.fds, "the shortage")
        F.stop_clean(self, lab, daemon)

    def test_one_left(self):
        lab, daemon = self.lab, self.daemon
        wps = S.WpsSide(lab, 0)
        self.addCleanup(wps.close)
        rx = G.receiver(self, lab, lab.client_ip(0))
        old = limit_fds(daemon, lowest_free_fd(daemon) + 1)

        # The connection takes the last descriptor: the reply goes out, the
        # initial event and the NVRAM count cannot.
        first = G.subscribe(lab, 0, rx.url("/first"))
        self.assertEqual(first.status, 200, first)
        self.assertEqual(rx.events, [])
        self.assertIsNone(G.subc_num(lab, 0))
        wps.answer_next(2, b"relayed")
        reply = S.ControlPoint(lab, 0).call("PutMessage", S.arg("NewInMessage", S.b64(b"M1")))
        self.assertEqual(reply.out("NewOutMessage"), S.b64(b"relayed"))
        F.assert_serves(self, lab)
        self.assertEqual(daemon.stderr, "")

        resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, old)
        second = G.subscribe(lab, 0, rx.url("/second"))
        self.assertEqual(second.status, 200, second)
        self.assertEqual([e.path for e in rx.wait_events(1)], ["/second"])
        self.assertEqual(G.subc_num(lab, 0), "2")
        F.assert_same_fds(self, daemon, self.fds, "the shortage")

        # The relay needs two descriptors: with one, the attach is undone
        # and leaves nothing open.
        H.detach(lab, 0)
        detached = F.fd_table(daemon)
        limit_fds(daemon, lowest_free_fd(daemon) + 1)
        L.control_send(lab, 0, "attach WFADevice.xml")
        for _ in range(2):  # the pass after the one that read the command
            self.assertFalse(H.served(lab, 0))
        self.assertFalse(S.relay_bound(lab, 0))
        F.assert_same_fds(self, daemon, detached, "the failed attach")
        resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, old)
        F.attach(lab, 0)
        F.assert_serves(self, lab)
        F.assert_same_fd_shape(self, daemon, self.fds, "the shortage")
        F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
