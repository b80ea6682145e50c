# SPDX-License-Identifier: BSD-2-Clause
"""Which datagrams the daemon answers, and which UDP ports it opens to the
LAN: a search is answered only when it came in through the interface of
the LAN whose subnet holds its sender, so searches from the router's WAN
side get nothing, also those that carry a forged LAN source (their answers
would go into the LAN); of the daemon's UDP sockets only SSDP's port 1900
is open beyond loopback.

Each test ends with a GET and an action answered and no descriptor leaked."""

import re
import socket
import unittest

import fault_support as F
import lab as L
import soap_support as S
import ssdp_support as SD

OUTSIDE = r"trace: msearch - peer={peer}:\d+ not answered: sender outside every LAN subnet$"
ELSEWHERE = (r"trace: msearch - peer={peer}:{port} not answered: arrived on interface \d+, not on lan0 "
             r"\(the LAN of the sender's subnet\)$")


def count_lines(daemon, pattern):
    return sum(1 for ln in daemon.stderr.splitlines() if re.search(pattern, ln))


class WanSide(unittest.TestCase):
    @unittest.skipUnless(L.SEARCHES_ANSWERED, L.NO_SEARCH_ANSWERS)
    def test_searches_from_beyond_the_router_are_not_answered(self):
        lab = L.Lab.for_test(self, wan=True)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        S.attach(lab)
        fds = F.fd_table(daemon)
        search = SD.msearch("ssdp:all")
        lan_ip, client_ip = lab.router_ip(0), lab.client_ip(0)

        # The WAN host's own searches: to the group out of its interface,
        # to the router's WAN address and to its LAN address.
        wan = lab.wan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(wan.close)
        wan.bind((lab.wan_host_ip, 0))
        wan.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(lab.wan_host_ip))
        for to in ((SD.GROUP, SD.PORT), (lab.wan_ip, SD.PORT), (lan_ip, SD.PORT)):
            wan.sendto(search, to)

        # Searches from the WAN host that carry the LAN client's address and
        # port as their source: any answer would reach the client.
        client = SD.Searcher(lab, client_ip)
        self.addCleanup(client.close)
        lab.ip(lab.wan_ns, "addr", "add", f"{client_ip}/32", "dev", L.WAN_PEER_IFNAME)
        forged = lab.wan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(forged.close)
        forged.bind((client_ip, client.port))
        for to in (lab.wan_ip, lan_ip):
            forged.sendto(search, (to, SD.PORT))

        # The daemon read them all (the group's search never reaches it: the
        # router is not in the group on its WAN side) and answered none.
        outside = OUTSIDE.format(peer=re.escape(lab.wan_host_ip))
        elsewhere = ELSEWHERE.format(peer=re.escape(client_ip), port=client.port)
        L.wait_until(lambda: count_lines(daemon, outside) == 2 and count_lines(daemon, elsewhere) == 2, 10,
                     message=lambda: f"the searches read\n{daemon.stderr}")
        # The same search from the client itself: its four answers, no more.
        client.send(search)
        self.assertEqual(len(client.responses(4)), 4)
        self.assertEqual(client.responses(None, 0.5), [])
        self.assertEqual(SD._gather(wan, None, 0.2, lambda d: True), [])
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the searches from the WAN side")
        S.stop_clean(daemon)


class UdpPorts(unittest.TestCase):
    def test_only_port_1900_is_open_beyond_loopback(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        S.attach(lab)
        # A relayed message that awaits no answer: the relay socket has sent.
        reply = S.ControlPoint(lab).call("SetSelectedRegistrar", S.arg("NewMessage", S.b64(b"sel")))
        self.assertEqual(reply.status, 200, reply.raw)
        fds = F.fd_table(daemon)
        ours = [s for s in lab.udp_sockets() if daemon.pid in s.pids]
        self.assertEqual([(s.local_ip, s.local_port) for s in ours if s.local_ip != "127.0.0.1"],
                         [("0.0.0.0", SD.PORT)])
        # Control, relay answers and the relay's own socket toward the WPS process.
        self.assertEqual(len(ours), 4, ours)

        # A LAN host sending to the relay socket's port: nothing of it is kept.
        relay = [s for s in ours if s.local_ip == "127.0.0.1" and s.local_port not in (40100, 40040)]
        self.assertEqual(len(relay), 1, ours)
        with lab.in_client():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with s:
            for _ in range(8):
                s.sendto(b"x" * 1024, (lab.router_ip(0), relay[0].local_port))
        F.assert_serves(self, lab)
        self.assertEqual([x.recv_q for x in lab.udp_sockets() if x.local_port == relay[0].local_port], [0])
        F.assert_same_fds(self, daemon, fds, "the datagrams from the LAN")
        F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
