# SPDX-License-Identifier: BSD-2-Clause
"""The stand-in WPS process against plain Python sockets.

Every test gets a network namespace of its own with only loopback up. The tool
runs in it through `ip netns exec`; the Python-side sockets are opened in it by
switching this thread into the namespace just for the socket() call (a socket
stays in the namespace it was created in).
"""

import base64
import ctypes
import hashlib
import itertools
import os
import select
import signal
import socket
import struct
import subprocess
import tempfile
import shlex
import sys
import time
import unittest

# The build tree of the checkout this file is in, unless ZAVUPNP_BUILD names one.
BUILD = os.environ.get("ZAVUPNP_BUILD", os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build"))
TOOL = os.path.join(BUILD, "wps-standin")
# A cross build runs behind an emulator and speaks its own byte order.
EMULATOR = shlex.split(os.environ.get("ZAVUPNP_EMULATOR", ""))
ORDER = {"little": "<", "big": ">"}[os.environ.get("ZAVUPNP_TARGET_ENDIAN") or sys.byteorder]
SERVICE = b"urn:schemas-wifialliance-org:service:WFAWLANConfig"
CONTROL, RELAY, ANSWER = 40100, 40000, 40040
CLONE_NEWNET = 0x40000000
MAX_DATAGRAM = 65507

_libc = ctypes.CDLL(None, use_errno=True)
_serial = itertools.count()


def header(type_, addr=b"", length=0):
    """The 24-byte relay header: type, 16-byte address field, length; the tool's byte order."""
    return struct.pack(ORDER + "I16sI", type_, addr, length)


def split_answer(data):
    type_, addr, length = struct.unpack(ORDER + "I16sI", data[:24])
    return type_, addr, length, data[24:]


def tlvs(data):
    """WSC attributes (type, value) in order; fails on an attribute cut short."""
    out, pos = [], 0
    while pos < len(data):
        type_, length = struct.unpack(">HH", data[pos:pos + 4])
        assert pos + 4 + length <= len(data), f"attribute {type_:#x} cut short"
        out.append((type_, data[pos + 4:pos + 4 + length]))
        pos += 4 + length
    return out


AP_ARGS = ["--pin", "12345670", "--ssid", "lab-ssid", "--auth", "wpa2psk", "--encr", "ccmp",
           "--key", "lab-passphrase-0"]
DEVICE_TYPE = b"urn:schemas-wifialliance-org:device:WFADevice:1"


def build_found_libcrypto():
    """Whether the build's configuration found a libcrypto for its target."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("OPENSSL_CRYPTO_LIBRARY:"):
                return not line.rstrip().endswith("-NOTFOUND")
    return False


def parse_output(text):
    """Lines of `kind key=value ...` into (kind, dict) pairs."""
    rows = []
    for line in text.splitlines():
        kind, *fields = line.split(" ")
        rows.append((kind, dict(f.split("=", 1) for f in fields)))
    return rows


class Lab:
    def __init__(self, test):
        self.test = test
        self.name = f"wpsst{os.getpid()}x{next(_serial)}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        test.addCleanup(subprocess.run, ["ip", "netns", "del", self.name], check=False)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)

    def _setns(self, fd):
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))

    def udp(self, port=None):
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        lab = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            self._setns(lab)
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            finally:
                self._setns(home)
        finally:
            os.close(home)
            os.close(lab)
        self.test.addCleanup(sock.close)
        sock.settimeout(10)
        if port is not None:
            sock.bind(("127.0.0.1", port))
        return sock

    def command(self, *args):
        return ["ip", "netns", "exec", self.name, *EMULATOR, TOOL, *args]

    def run(self, *args):
        return subprocess.run(self.command(*args), capture_output=True, timeout=60)

    def serve(self, *args):
        """Starts `serve` (bounded by a generous --timeout) and waits for its ready line."""
        proc = subprocess.Popen(self.command("serve", "--timeout", "60", *args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.test.addCleanup(self._stop, proc)
        readable, _, _ = select.select([proc.stdout], [], [], 30)
        line = proc.stdout.readline() if readable else ""
        self.test.assertTrue(line.startswith("ready "), f"no ready line: {line!r}, {proc.stderr.read() if proc.poll() is not None else ''}")
        return proc

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def finish(self, proc):
        """Waits for a bounded run to end; returns its output lines parsed."""
        out, err = proc.communicate(timeout=60)
        self.test.assertEqual(proc.returncode, 0, err)
        return parse_output(out)


class ControlCommands(unittest.TestCase):
    def test_datagram_bytes_and_ports(self):
        lab = Lab(self)
        tmp = tempfile.NamedTemporaryFile(delete=False)
        self.addCleanup(os.unlink, tmp.name)
        tmp.write(bytes(range(256)) + b"\n=\0")
        tmp.close()
        blob = bytes(range(256)) + b"\n=\0"

        def ev(data):
            return b"WLANEvent=" + base64.b64encode(data) + b"\n"

        cases = [
            (["attach"], 0, b"attach WFADevice.xml"),
            (["attach", "--lf", "Other.xml"], 0, b"attach Other.xml\n"),
            (["-i", "7", "detach"], 7, b"detach WFADevice.xml"),
            (["detach", "--index=254", "X", "--lf"], 254, b"detach X\n"),
            (["notify", "*", "WLANEvent=QUJD"], 0, b"notify * " + SERVICE + b"\nWLANEvent=QUJD\n"),
            (["-i3", "notify", "--no-lf", "10.0.0.2", "urn:x", "A=1", "B="], 3, b"notify 10.0.0.2 urn:x\nA=1\nB="),
            (["notify", "--service", "S=T", "*", "plain"], 0, b"notify * S=T\nplain\n"),
            (["notify", "*"], 0, b"notify * " + SERVICE + b"\n"),
            (["notify", "--no-lf", "*"], 0, b"notify * " + SERVICE),
            # Event lines keep command-line order; base64 padding of 1, 2 and 3 bytes.
            (["notify", "*", "--wlan-event-hex", "00ff10", "--wlan-event-hex", "00 ff", "X=1",
              "--wlan-event-hex", "01", "--wlan-event-file", tmp.name], 0,
             b"notify * " + SERVICE + b"\n" + ev(b"\x00\xff\x10") + ev(b"\x00\xff") + b"X=1\n"
             + ev(b"\x01") + ev(blob)),
            (["raw", "--text", "attach ", "--hex", "00:41", "--text", "x", "--file", tmp.name], 0,
             b"attach \x00Ax" + blob),
            (["raw", "--lf", "--", "-notify"], 0, b"-notify\n"),
            (["raw", "--text", ""], 0, b""),
            (["raw", "--hex", "6162", "--repeat-to", "9001"], 0, (b"ab" * 4501)[:9001]),
            (["raw", "--text", "abcdef", "--repeat-to", "3", "--lf"], 0, b"abc\n"),
            (["raw", "--hex", "00", "--repeat-to", str(MAX_DATAGRAM)], 0, b"\0" * MAX_DATAGRAM),
        ]
        socks = {i: lab.udp(CONTROL + i) for i in (0, 1, 2, 3, 7, 254)}
        for args, index, expected in cases:
            with self.subTest(args=args):
                result = lab.run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(socks[index].recv(70000), expected)

        with self.subTest("several indexes"):
            result = lab.run("attach", "-i", "1,2")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(socks[1].recv(100), b"attach WFADevice.xml")
            self.assertEqual(socks[2].recv(100), b"attach WFADevice.xml")


class Serving(unittest.TestCase):
    def setUp(self):
        self.lab = Lab(self)
        self.client = self.lab.udp()

    def send(self, index, data):
        self.client.sendto(data, ("127.0.0.1", RELAY + index))

    def test_prints_every_type_and_answers_two_and_three(self):
        tmp = tempfile.NamedTemporaryFile(delete=False)
        self.addCleanup(os.unlink, tmp.name)
        tmp.write(b"device\0info")
        tmp.close()
        answers = self.lab.udp(ANSWER)
        proc = self.lab.serve("--count", "5", "--answer", "2=echo", "--answer", "3=file:" + tmp.name)
        self.send(0, header(1, b"10.0.0.9", 1) + b"\x01")
        self.send(0, header(4, b"10.0.0.9", 2) + b"\x04\x05")
        self.send(0, header(2, b"10.0.0.2", 3) + b"\x01\x02\x03")
        self.send(0, header(3, b"192.168.100.200", 0))
        self.send(0, header(2, b"10.0.0.3", 0) + b"\xfe")

        self.assertEqual(split_answer(answers.recv(70000)), (2, b"10.0.0.2".ljust(16, b"\0"), 3, b"\x01\x02\x03"))
        self.assertEqual(split_answer(answers.recv(70000)), (3, b"192.168.100.200\0", 11, b"device\0info"))
        self.assertEqual(split_answer(answers.recv(70000)), (2, b"10.0.0.3".ljust(16, b"\0"), 1, b"\xfe"))
        rows = self.lab.finish(proc)
        answers.setblocking(False)
        with self.assertRaises(BlockingIOError):
            answers.recv(70000)  # nothing for types 1 and 4

        recv = [f for kind, f in rows if kind == "recv"]
        self.assertEqual(recv[0], {"index": "0", "type": "1", "addr": "10.0.0.9", "len": "1", "size": "1", "payload": "01"})
        self.assertEqual(recv[1], {"index": "0", "type": "4", "addr": "10.0.0.9", "len": "2", "size": "2", "payload": "0405"})
        self.assertEqual(recv[2], {"index": "0", "type": "2", "addr": "10.0.0.2", "len": "3", "size": "3", "payload": "010203"})
        self.assertEqual(recv[3], {"index": "0", "type": "3", "addr": "192.168.100.200", "len": "0", "size": "0", "payload": ""})
        # The length field is printed as sent, apart from the payload's real size.
        self.assertEqual((recv[4]["len"], recv[4]["size"]), ("0", "1"))
        sent = [f for kind, f in rows if kind == "sent"]
        self.assertEqual([(s["type"], s["size"]) for s in sent], [("2", "3"), ("3", "11"), ("2", "1")])
        self.assertEqual(rows[-1], ("done", {"reason": "count", "messages": "5"}))

    def test_answer_shapes_wrong_type_header_only_delay_oversize(self):
        answers = self.lab.udp(ANSWER + 1)
        proc = self.lab.serve("-i", "1", "--count", "1",
                              "--answer", "2=empty,type=3",
                              "--answer", "2=hex:01 02,delay=300",
                              "--answer", "2=hex:ab,size=1500,len=7,addr=1.2.3.4",
                              "--answer", "2=text:hi,size=0",
                              "--answer", "3=hex:99")
        start = time.monotonic()
        self.send(1, header(2, b"10.0.0.2", 1) + b"\x10")
        self.assertEqual(answers.recv(70000), header(3, b"10.0.0.2", 0))
        self.assertEqual(split_answer(answers.recv(70000)), (2, b"10.0.0.2".ljust(16, b"\0"), 2, b"\x01\x02"))
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(split_answer(answers.recv(70000)), (2, b"1.2.3.4".ljust(16, b"\0"), 7, b"\xab" * 1500))
        self.assertEqual(answers.recv(70000), header(2, b"10.0.0.2", 0))
        rows = self.lab.finish(proc)
        self.assertEqual([k for k, _ in rows], ["recv", "sent", "sent", "sent", "sent", "done"])
        self.assertEqual(rows[3][1]["payload"], "ab" * 64 + "...")

    def test_several_indexes(self):
        answers = {i: self.lab.udp(ANSWER + i) for i in (0, 2, 5)}
        proc = self.lab.serve("-i", "0,2", "-i", "5", "--count", "3", "--answer", "2=echo")
        for i in (5, 0, 2):
            self.send(i, header(2, b"10.0.0.%d" % i, 1) + bytes([i]))
        for i in (0, 2, 5):
            self.assertEqual(split_answer(answers[i].recv(100)), (2, (b"10.0.0.%d" % i).ljust(16, b"\0"), 1, bytes([i])))
        rows = self.lab.finish(proc)
        self.assertEqual(sorted(f["index"] for k, f in rows if k == "recv"), ["0", "2", "5"])
        self.assertEqual(sorted(f["index"] for k, f in rows if k == "sent"), ["0", "2", "5"])

    def test_long_short_and_odd_datagrams(self):
        proc = self.lab.serve("--count", "3")
        self.send(0, header(1, b"", 9) + bytes(range(200)))
        self.send(0, b"\x02\x00\x00\x00\x31")
        self.send(0, header(4, b"a b\\\x01\xff" + b"x" * 10, 0))  # no terminator in the field
        rows = self.lab.finish(proc)
        self.assertEqual(rows[0][1]["payload"], bytes(range(64)).hex() + "...")
        self.assertEqual((rows[0][1]["addr"], rows[0][1]["len"], rows[0][1]["size"]), ("", "9", "200"))
        self.assertEqual(rows[1], ("short", {"index": "0", "size": "5", "data": "0200000031"}))
        self.assertEqual(rows[2][1]["addr"], "a\\x20b\\x5c\\x01\\xff" + "x" * 10)

        # The largest datagram there is, in and out, printed whole.
        answers = self.lab.udp(ANSWER)
        proc = self.lab.serve("--count", "1", "--full", "--answer", "2=echo")
        payload = bytes(i % 251 for i in range(MAX_DATAGRAM - 24))
        self.send(0, header(2, b"10.0.0.2", len(payload)) + payload)
        rows = self.lab.finish(proc)  # first: the tool prints its recv line before it answers
        self.assertEqual(split_answer(answers.recv(70000))[3], payload)
        self.assertEqual([f["payload"] for _, f in rows[:2]], [payload.hex()] * 2)

    def test_ends_on_signal_idle_and_timeout(self):
        proc = self.lab.serve()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.lab.finish(proc)[-1], ("done", {"reason": "signal", "messages": "0"}))

        proc = self.lab.serve("--idle", "0.2")
        self.assertEqual(self.lab.finish(proc)[-1], ("done", {"reason": "idle", "messages": "0"}))

        # The run's time limit also cuts an answer's delay short.
        answers = self.lab.udp(ANSWER)
        proc = self.lab.serve("--timeout", "1", "--answer", "2=hex:01,delay=600000")
        self.send(0, header(2, b"10.0.0.2", 1) + b"\x01")
        rows = self.lab.finish(proc)
        self.assertEqual([k for k, _ in rows], ["recv", "done"])
        self.assertEqual(rows[-1][1]["reason"], "timeout")
        answers.setblocking(False)
        with self.assertRaises(BlockingIOError):
            answers.recv(100)


class ApMode(unittest.TestCase):
    """What ap shows on the relay without a registrar: M1, and no answer to
    bytes it cannot trust. Whole runs are the registrar tests' and the unit
    tests' business."""

    def setUp(self):
        self.lab = Lab(self)
        probe = self.lab.run("ap", *AP_ARGS, "--timeout", "0")
        if b"not available" in probe.stderr:
            # Only a build that found no libcrypto for its target may lack ap.
            self.assertFalse(build_found_libcrypto(), "the build found libcrypto, yet wps-standin has no ap")
            self.skipTest("this wps-standin was built without libcrypto")
        fd, self.nvram = tempfile.mkstemp(prefix="wpsst-nvram-")
        os.close(fd)
        self.addCleanup(os.unlink, self.nvram)
        self.client = self.lab.udp()
        self.answers = self.lab.udp(ANSWER)

    def start(self, hwaddr):
        env = dict(os.environ, NVRAM_FILE=self.nvram)
        if hwaddr is not None:
            subprocess.run([*EMULATOR, os.path.join(BUILD, "nvram"), "set", "lan_hwaddr=" + hwaddr],
                           env=env, check=True, timeout=60)
        proc = subprocess.Popen(self.lab.command("ap", *AP_ARGS, "--timeout", "60"), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.lab._stop, proc)
        readable, _, _ = select.select([proc.stdout], [], [], 30)
        kind, fields = parse_output(proc.stdout.readline() if readable else "")[0]
        self.assertEqual(kind, "ready")
        return proc, fields

    def ask(self, type_, payload=b""):
        self.client.sendto(header(type_, b"10.0.0.2", len(payload)) + payload, ("127.0.0.1", RELAY))
        got_type, addr, length, body = split_answer(self.answers.recv(70000))
        self.assertEqual((got_type, addr.split(b"\0")[0], length), (type_, b"10.0.0.2", len(body)))
        return body

    def test_m1_carries_the_device_uuid_and_fresh_keys(self):
        for hwaddr, mac in (("02:00:00:00:00:01", bytes.fromhex("020000000001")),
                            ("0A:1b:2C:3d:4E:5f", bytes.fromhex("0a1b2c3d4e5f")), (None, bytes(6))):
            with self.subTest(hwaddr=hwaddr):
                with open(self.nvram, "wb"):
                    pass
                proc, ready = self.start(hwaddr)
                uuid = hashlib.md5(mac + DEVICE_TYPE).digest()
                h = uuid.hex()
                self.assertEqual(ready["uuid"], f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}")
                first, second = (dict(tlvs(self.ask(3))) for _ in range(2))
                for m1 in (first, second):
                    self.assertEqual(m1[0x1022], b"\x04")
                    self.assertEqual(m1[0x1047], uuid)
                    self.assertEqual(m1[0x1020], mac)
                    self.assertEqual(len(m1[0x1032]), 192)
                # Every GetDeviceInfo opens a session of its own.
                self.assertNotEqual(first[0x101A], second[0x101A])
                self.assertNotEqual(first[0x1032], second[0x1032])
                proc.kill()
                proc.communicate()

    def test_messages_it_cannot_trust_get_an_empty_answer(self):
        proc, _ = self.start("02:00:00:00:00:01")
        m1 = dict(tlvs(self.ask(3)))
        n1 = m1[0x101A]

        def attr(type_, value):
            return struct.pack(">HH", type_, len(value)) + value

        m2_head = attr(0x104A, b"\x10") + attr(0x1022, b"\x05")
        cases = [
            ("unreadable", b"\x10\x4a\x00"),
            ("no session", m2_head + attr(0x101A, bytes(16)) + attr(0x1039, bytes(16))),
            ("no Authenticator", m2_head + attr(0x101A, n1) + attr(0x1039, bytes(16)) + attr(0x1048, bytes(16))
             + attr(0x1032, bytes(191) + b"\x02")),
            ("the session that message ended", m2_head + attr(0x101A, n1) + attr(0x1039, bytes(16))),
        ]
        for name, payload in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(2, payload), b"")
        # Types 1 and 4 get no answer: the next answer is GetDeviceInfo's.
        self.client.sendto(header(1, b"10.0.0.2", 3) + b"abc", ("127.0.0.1", RELAY))
        self.assertEqual(dict(tlvs(self.ask(3)))[0x1022], b"\x04")
        proc.send_signal(signal.SIGTERM)
        lines = proc.communicate(timeout=60)[0].splitlines()
        self.assertEqual(lines[:3], ["relay in type=3 len=0", f"relay out type=3 len={sum(4 + len(v) for v in m1.values())} M1",
                                     "relay in type=2 len=3 ?"])
        self.assertEqual(lines.count("relay out type=2 len=0 (empty)"), 4)
        self.assertEqual(len([ln for ln in lines if ln.startswith("ap run failed: ")]), 4)
        self.assertIn("relay in type=1 len=3", lines)
        self.assertEqual(lines[-1], "done reason=signal messages=7")


class CommandLine(unittest.TestCase):
    def test_help_usage_and_system_errors(self):
        lab = Lab(self)
        result = lab.run("--help")
        self.assertEqual(result.returncode, 0)
        for text in (b"40100", b"40000", b"40040", b"24-byte", b"GetDeviceInfo"):
            self.assertIn(text, result.stdout)

        usage = [
            [], ["bogus"], ["attach", "a", "b"], ["-i", "255", "attach"], ["-i", "1,1", "attach"],
            ["--bogus", "attach"], ["attach", "--lf=1"], ["attach", "--answer", "2=echo"],
            ["serve", "--lf"], ["notify"], ["raw"], ["raw", "--hex", "0g"], ["raw", "--hex", "123"],
            ["raw", "--text", "", "--repeat-to", "3"], ["raw", "--hex", "00", "--repeat-to", str(MAX_DATAGRAM + 1)],
            ["notify", "*", "--wlan-event-hex", "xx"], ["serve", "--answer", "4=echo"],
            ["serve", "--answer", "2=echo,hex:01"], ["serve", "--answer", "2=type=3"],
            ["serve", "--answer", "2=echo,bogus"], ["serve", "--answer", "2=echo,addr=1234567890123456"],
            ["serve", "--count", "0"], ["serve", "--timeout", "1.x"], ["serve", "extra"], ["-i"],
            ["serve", "--pin", "12345670"], ["ap"], ["ap", "--ssid", "x", "--auth", "open", "--encr", "none"],
        ]
        # ap: every option but the one a case changes is valid.
        def ap(**change):
            opts = dict(zip(AP_ARGS[::2], AP_ARGS[1::2]), **{"--" + k.replace("_", "-"): v for k, v in change.items()})
            return ["ap"] + [x for k, v in opts.items() if v is not None for x in (k, v)]
        usage += [
            ap(pin="12345671"), ap(pin="1234567"), ap(pin="1234567a"), ap(pin="123456700"), ap(ssid=""),
            ap(ssid="x" * 33), ap(auth="wpa"), ap(auth="WPA2PSK"), ap(encr="aes"), ap(key=None),
            ap(key="short"), ap(key="x" * 64), ap(key="x" * 65), ap(encr="none"), ap(auth="open"),
            ap(auth="open", encr="none"), ap(lock_seconds="0"), ap(index="0,1"), ap() + ["extra"],
        ]
        for args in usage:
            with self.subTest(args=args):
                result = lab.run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"wps-standin: ", result.stderr)
        result = lab.run(*ap(pin="12345671"))
        if b"not available" not in result.stderr:
            self.assertIn(b"checksum", result.stderr)

        missing = "/nonexistent/wps-standin-test"
        for args in (["raw", "--file", missing], ["serve", "--answer", "3=file:" + missing]):
            with self.subTest(args=args):
                result = lab.run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"No such file or directory", result.stderr)

        with self.subTest("port in use"):
            lab.udp(RELAY)
            result = lab.run("serve", "--count", "1")
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"Address already in use", result.stderr)


if __name__ == "__main__":
    unittest.main()
