# SPDX-License-Identifier: BSD-2-Clause
"""The WPS relay on the wire: what the daemon sends the WPS process for each
relaying action, how it takes (or skips) the answers, and one channel per
interface. Answers are sent as soon as each request has reached the WPS
side, so no call waits for the deadline. (The answers an action gets when
the WPS process is late, silent, chattering or flooded, and the wait:
test_relay_answers.py.)

The registrar is in the client namespace; the WPS side is a test socket or
the stand-in `wps-standin` in the router namespace."""

import socket
import unittest

import fault_support as F
import http_support as H
import lab as L
import soap_support as S


class RelayExchange(unittest.TestCase):
    """Answers sent as soon as each request has reached the WPS side, so no
    call waits for the deadline; what waits on the daemon's receive port
    before a request is dropped."""

    @classmethod
    def setUpClass(cls):
        cls.lab = F.new_lab(cls)
        cls.daemon = cls.lab.start_daemon()
        cls.wps = S.WpsSide(cls.lab, 0)
        cls.addClassCleanup(cls.wps.close)
        S.attach(cls.lab, 0)
        cls.cp = S.ControlPoint(cls.lab, 0)
        cls.peer = cls.lab.client_ip(0)

    @classmethod
    def tearDownClass(cls):
        S.stop_clean(cls.daemon)

    def setUp(self):
        self.wps.pending()

    def tearDown(self):
        self.assertTrue(self.daemon.alive(), self.daemon.describe())

    def put_message(self, data=b"x"):
        reply = self.cp.call("PutMessage", S.arg("NewInMessage", S.b64(data)))
        self.assertEqual(reply.status, 200, reply.raw)
        return reply.out("NewOutMessage")

    def test_put_message_header_and_answer(self):
        self.wps.answer_next(2, b"M2 from the AP")
        self.assertEqual(self.put_message(b"M1 from the registrar"), S.b64(b"M2 from the AP"))
        type_, addr, length, payload, raw_addr = self.wps.recv()
        self.assertEqual((type_, addr, length, payload), (2, self.peer, 21, b"M1 from the registrar"))
        self.assertEqual(raw_addr[len(self.peer)], 0)  # NUL-terminated dotted text

    def test_get_device_info_sends_the_header_alone(self):
        self.wps.answer_next(3, b"\x10\x4a\x00\x01\x10")
        reply = self.cp.call("GetDeviceInfo")
        self.assertEqual(reply.out("NewDeviceInfo"), S.b64(b"\x10\x4a\x00\x01\x10"))
        data = self.wps.recv_raw()
        self.assertEqual(len(data), 24)
        type_, addr, length = S.HEADER.unpack(data)
        self.assertEqual((type_, addr.split(b"\0")[0].decode(), length), (3, self.peer, 0))

    def test_answers_of_another_type_are_skipped(self):
        self.wps.answer_next(3, b"device info")
        self.wps.answer_next(1, b"one")
        self.wps.answer_next(2, b"the answer")
        self.assertEqual(self.put_message(), S.b64(b"the answer"))
        # The address and length fields of an answer are not read.
        self.wps.answer_next(0, raw=S.HEADER.pack(2, b"\xff" * 16, 9999) + b"ok")
        self.assertEqual(self.put_message(), S.b64(b"ok"))

    def test_header_only_answer_ends_the_wait_empty(self):
        self.wps.answer_next(2, b"")           # 24 bytes: ends the wait, empty
        self.wps.answer_next(2, b"following")  # arrives after it: stale for the next call
        self.assertEqual(self.put_message(), "")
        self.wps.recv()  # taken once both answers are out: "following" waits on the port
        self.wps.answer_next(2, b"own answer")
        self.assertEqual(self.put_message(), S.b64(b"own answer"))

    def test_full_payload_comes_back_whole_and_longer_is_cut(self):
        full = bytes((i * 37 + 11) & 0xFF for i in range(1024))
        self.wps.answer_next(2, full)
        text = self.put_message()
        self.assertEqual(len(text), 1368)
        self.assertEqual(text, S.b64(full))
        longer = bytes((i * 13) & 0xFF for i in range(1500))
        self.wps.answer_next(3, longer)
        self.assertEqual(self.cp.call("GetDeviceInfo").out("NewDeviceInfo"), S.b64(longer[:1024]))

    def test_set_selected_registrar_and_put_wlan_response_do_not_wait(self):
        m = S.b64(b"selected")
        # Answered while the WPS side has sent nothing at all.
        reply = self.cp.call("SetSelectedRegistrar", S.arg("NewMessage", m))
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertEqual(reply.body, S.response_body("SetSelectedRegistrar"))
        reply = self.cp.call("PutWLANResponse", S.arg("NewMessage", S.b64(b"resp"))
                             + S.arg("NewWLANEventType", "2") + S.arg("NewWLANEventMAC", "aa:bb"))
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertEqual(self.wps.recv()[:4], (1, self.peer, 8, b"selected"))
        self.assertEqual(self.wps.recv()[:4], (4, self.peer, 4, b"resp"))
        # Replies to them are dropped before the next request, even of its type.
        self.wps.answer(1, b"reply to 1")
        self.wps.answer(2, b"reply of type 2")
        self.wps.answer(4, b"reply to 4")
        S.settle()
        self.wps.answer_next(2, b"own answer")
        self.assertEqual(self.put_message(), S.b64(b"own answer"))


class RelayChannels(unittest.TestCase):
    def test_the_send_socket_takes_no_port_of_a_lan(self):
        # While the router's any-port range is LAN 1's relay port alone, LAN
        # 0's send socket cannot take it: LAN 0's attach is undone, and LAN 1
        # can be attached once there are ports again. (The command goes from
        # a socket bound before the range narrows; the trace says when it
        # was carried out.)
        lab = L.Lab.for_test(self, lans=2)
        daemon = lab.start_daemon(env={"ZAVUPNP_TRACE": "stderr"})
        control = lab.router_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(control.close)
        control.bind(("127.0.0.1", 0))
        relay_1 = 40041
        lab.router_sysctl("net.ipv4.ip_local_port_range", f"{relay_1} {relay_1}")
        control.sendto(b"attach WFADevice.xml", ("127.0.0.1", L.CONTROL_PORT_BASE))
        daemon.wait_for_output('text="attach WFADevice.xml" -> attach', timeout=10, stream="stderr")
        lab.router_sysctl("net.ipv4.ip_local_port_range", "32768 60999")  # a new namespace's
        S.attach(lab, 1)
        self.assertFalse(H.served(lab, 0))
        self.assertTrue(H.served(lab, 1))
        S.attach(lab, 0)
        F.assert_serves(self, lab)
        self.assertEqual(daemon.stop(), 0)

    def test_each_interface_has_its_own_channel_and_detach_closes_it(self):
        lab = L.Lab.for_test(self, lans=2)
        daemon = lab.start_daemon()
        S.attach(lab, 0)
        S.attach(lab, 1)
        bound = sorted(s.local_port for s in lab.udp_sockets()
                       if s.local_ip == "127.0.0.1" and 40040 <= s.local_port < 40100 and daemon.pid in s.pids)
        self.assertEqual(bound, [40040, 40041])

        standin = S.StandIn(lab, "-i", "0,1", "--answer", "2=echo")
        for index in (0, 1):
            with self.subTest(index=index):
                data = f"message on LAN {index}".encode()
                reply = S.ControlPoint(lab, index).call("PutMessage", S.arg("NewInMessage", S.b64(data)))
                self.assertEqual(reply.out("NewOutMessage"), S.b64(data))
                got = standin.event("recv")
                self.assertEqual((got["index"], got["type"], got["addr"], got["payload"]),
                                 (str(index), "2", lab.client_ip(index), data.hex()))

        lab.nvram_set("lan_upnp_wfa_subc_num", "3")
        lab.nvram_set("lan1_upnp_wfa_subc_num", "2")
        S.detach(lab, 1)
        self.assertTrue(S.relay_bound(lab, 0))
        L.wait_until(lambda: lab.nvram_get("lan1_upnp_wfa_subc_num") == "0", 10)
        self.assertEqual(lab.nvram_get("lan_upnp_wfa_subc_num"), "3")
        S.detach(lab, 0)
        L.wait_until(lambda: lab.nvram_get("lan_upnp_wfa_subc_num") == "0", 10)
        # The control URL is gone with the device.
        reply = S.ControlPoint(lab, 0).call("SetSTASettings")
        self.assertEqual(reply.status, 404, reply.raw)
        S.stop_clean(daemon)


if __name__ == "__main__":
    unittest.main()
