"""The WPS relay on the wire: what the daemon sends the WPS process for each
relaying action, how it takes (or skips) the answers, one channel per
interface, and the waits of a WPS process that is slow or silent.

The registrar is in the client namespace; the WPS side is a test socket or
the stand-in `wps-standin` in the router namespace. The slow cases arrange
answers around the relay's 5-second wait and look at what came back; one
bounds the wait by those 5 seconds (with slack)."""

import concurrent.futures
import os
import select
import subprocess
import time
import unittest

import lab as L
import soap_support as S


def new_lab(testcase_cls, **kw):
    lab = L.Lab(**kw)
    testcase_cls.addClassCleanup(lab.close)
    lab.setup()
    return lab


# The relay's 5 seconds, and slack for a loaded or sanitizer build.
RELAY_LIMIT = 5 + 2


class StandIn:
    """wps-standin serve in the router namespace, with its output lines."""

    def __init__(self, lab, *args):
        argv = [L.find_binary("wps-standin"), "serve", "--timeout", "120", *args]
        self.proc = lab.popen_in_router(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buffer = b""
        line = self.line()
        if not line.startswith("ready "):
            raise AssertionError(f"wps-standin: no ready line ({line!r})")

    def line(self, timeout=S.CALL_TIMEOUT):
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


class RelayExchange(unittest.TestCase):
    """Answers sent as soon as each request has reached the WPS side, so no
    call waits for the deadline; what waits on the daemon's receive port
    before a request is dropped."""

    @classmethod
    def setUpClass(cls):
        cls.lab = new_lab(cls)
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
    def test_each_interface_has_its_own_channel_and_detach_closes_it(self):
        lab = L.Lab.for_test(self, lans=2)
        daemon = lab.start_daemon()
        S.attach(lab, 0)
        S.attach(lab, 1)
        bound = sorted(s.local_port for s in lab.udp_sockets()
                       if s.local_ip == "127.0.0.1" and 40040 <= s.local_port < 40100 and daemon.pid in s.pids)
        self.assertEqual(bound, [40040, 40041])

        standin = StandIn(lab, "-i", "0,1", "--answer", "2=echo")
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


class RelayWaits(unittest.TestCase):
    """The cases that wait out the relay's 5 seconds. Each has a lab and a
    daemon of its own (a daemon serves one request at a time), and all run
    at once in setUpClass; the tests then look at what each one got."""

    @classmethod
    def setUpClass(cls):
        scenarios = {
            "silent_put_message_then_late_answer": cls.silent_put_message_then_late_answer,
            "silent_get_device_info": cls.silent_get_device_info,
            "other_type_does_not_lengthen_the_wait": cls.other_type_does_not_lengthen_the_wait,
        }
        cls.daemons = []
        prepared = {name: cls.prepare(name) for name in scenarios}
        cls.results = {}
        with concurrent.futures.ThreadPoolExecutor(len(scenarios)) as pool:
            futures = {name: pool.submit(run, *prepared[name]) for name, run in scenarios.items()}
            for name, future in futures.items():
                try:
                    cls.results[name] = future.result(timeout=120)
                except Exception as e:  # reported by the test of that scenario
                    cls.results[name] = e

    @classmethod
    def prepare(cls, name):
        lab = new_lab(cls)
        daemon = lab.start_daemon()
        S.attach(lab, 0)
        if name == "other_type_does_not_lengthen_the_wait":
            # 2 s after the request an answer of type 3, then 3.5 s later the
            # answer: past the deadline, which the first did not move.
            side = StandIn(lab, "--answer", "2=text:wrong-type,type=3,delay=2000",
                           "--answer", "2=text:after-restart,delay=3500")
        else:
            side = S.WpsSide(lab, 0)
            cls.addClassCleanup(side.close)
        cls.daemons.append(daemon)
        return lab, daemon, side

    @classmethod
    def tearDownClass(cls):
        for daemon in cls.daemons:
            S.stop_clean(daemon)

    def result(self, name):
        r = self.results[name]
        if isinstance(r, Exception):
            raise r
        return r

    @staticmethod
    def silent_put_message_then_late_answer(lab, daemon, wps):
        cp = S.ControlPoint(lab, 0)
        first = cp.call("PutMessage", S.arg("NewInMessage", S.b64(b"first")))
        sent = wps.recv()[:4]
        # The answer to the first call comes late: dropped before the next
        # request, which takes its own.
        wps.answer(2, b"late answer")
        S.settle()
        wps.answer_next(2, b"answer to the second")
        second = cp.call("PutMessage", S.arg("NewInMessage", S.b64(b"second")))
        return first, sent, second, wps.recv()[:4], daemon.alive()

    @staticmethod
    def silent_get_device_info(lab, daemon, wps):
        reply = S.ControlPoint(lab, 0).call("GetDeviceInfo")
        return reply, wps.recv()[:4], daemon.alive()

    @staticmethod
    def other_type_does_not_lengthen_the_wait(lab, daemon, standin):
        start = time.monotonic()
        reply = S.ControlPoint(lab, 0).call("PutMessage", S.arg("NewInMessage", S.b64(b"m")))
        elapsed = time.monotonic() - start
        return reply, elapsed, [standin.event("sent")["type"] for _ in range(2)], daemon.alive()

    def test_no_answer_leaves_put_message_empty_and_a_late_answer_never_reaches_the_next_call(self):
        first, sent, second, sent2, alive = self.result("silent_put_message_then_late_answer")
        self.assertEqual(first.status, 200, first.raw)
        self.assertEqual(first.body, S.response_body("PutMessage", [("NewOutMessage", "")]))
        self.assertEqual(sent[0], 2)
        self.assertEqual(second.out("NewOutMessage"), S.b64(b"answer to the second"))
        self.assertEqual(sent2[:1] + sent2[3:], (2, b"second"))
        self.assertTrue(alive)

    def test_no_answer_leaves_get_device_info_empty(self):
        reply, sent, alive = self.result("silent_get_device_info")
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertEqual(reply.body, S.response_body("GetDeviceInfo", [("NewDeviceInfo", "")]))
        self.assertEqual(sent[0], 3)
        self.assertTrue(alive)

    def test_an_answer_of_another_type_does_not_lengthen_the_wait(self):
        reply, elapsed, sent_types, alive = self.result("other_type_does_not_lengthen_the_wait")
        self.assertEqual(sent_types, ["3", "2"])
        self.assertEqual(reply.out("NewOutMessage"), "")
        self.assertLess(elapsed, RELAY_LIMIT, f"{elapsed:.1f}s")
        self.assertTrue(alive)


if __name__ == "__main__":
    unittest.main()
