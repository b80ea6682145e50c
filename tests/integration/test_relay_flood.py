"""A local process floods the relay's answer port with datagrams of the
awaited type (about 47,000 a second) while two registrars call PutMessage
in turn, the WPS side answering each request at once. A flood datagram can
pass for an answer (the relay's answers carry no request identifier), but
an answer queued before a request never does: the daemon empties the port
before every request. So each call gets its own message back, a flood
datagram or nothing, and never the other registrar's (or an earlier) one.
Afterwards a GET and an action are answered and no descriptor leaked."""

import base64
import os
import subprocess
import sys
import unittest

import fault_support as F
import lab as L
import soap_support as S

ROUNDS = 100       # calls per registrar
FLOOD_RATE = 47000  # datagrams a second
FLOOD_SECONDS = 120  # at most; stopped when the calls are done
FLOOD_PAYLOAD = b"flood"

# The flooder: its own process in the router namespace, paced in 1 ms
# batches, bounded in time and count.
FLOODER = r"""
import socket, struct, sys, time
order, port, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
payload = sys.argv[5].encode()
dgram = struct.pack(order + "I16sI", 2, b"127.0.0.1", len(payload)) + payload
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
batch, limit = rate // 1000, int(rate * seconds)
start = tick = time.monotonic()
sent = 0
print("flooding", flush=True)
while sent < limit and time.monotonic() - start < seconds:
    for _ in range(batch):
        try:
            s.sendto(dgram, ("127.0.0.1", port))
        except OSError:
            pass
    sent += batch
    tick += 0.001
    delay = tick - time.monotonic()
    if delay > 0:
        time.sleep(delay)
"""


class FloodedAnswerPort(unittest.TestCase):
    def test_no_registrar_gets_a_message_queued_before_its_request(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        F.attach(lab)
        fds = F.fd_table(daemon)
        wps = S.WpsSide(lab, 0)
        self.addCleanup(wps.close)
        flood = lab.popen_in_router(["python3", "-c", FLOODER, L.RELAY_ORDER, str(S.RELAY_PORT_BASE),
                                     str(FLOOD_RATE), str(FLOOD_SECONDS), FLOOD_PAYLOAD.decode()],
                                    stdout=subprocess.PIPE)
        self.assertEqual(flood.stdout.readline(), b"flooding\n")

        registrars = {"A": S.ControlPoint(lab, 0), "B": S.ControlPoint(lab, 0)}
        got = {"own": 0, "flood": 0, "empty": 0}
        wrong = []
        for i in range(ROUNDS):
            for name, cp in registrars.items():
                msg = f"M1 of registrar {name}, call {i}".encode()
                call = F.background(lambda cp=cp, msg=msg: cp.call("PutMessage",
                                                                   S.arg("NewInMessage", S.b64(msg))))
                type_, _, _, payload, _ = wps.recv()
                self.assertEqual((type_, payload), (2, msg))
                # The answer goes out once the request is here: queued on
                # the port before the next request, whoever's it is.
                wps.answer(2, msg)
                reply = call.result(S.CALL_TIMEOUT)
                self.assertEqual(reply.status, 200, reply.raw)
                out = base64.b64decode(reply.out("NewOutMessage"))
                if out == msg:
                    got["own"] += 1
                elif out == FLOOD_PAYLOAD:
                    got["flood"] += 1
                elif out == b"":
                    got["empty"] += 1
                else:
                    wrong.append((msg, out))
        self.assertIsNone(flood.poll(), "the flood stopped before the calls ended")
        flood.terminate()
        flood.wait(10)
        if os.environ.get("FAULTS_VERBOSE"):
            print(f"\n[flood] answers: {got}, another's message: {len(wrong)}", file=sys.stderr)
        self.assertEqual(wrong, [], f"answers that were another call's message (of {2 * ROUNDS} calls)")
        self.assertGreater(got["flood"], 0, "the flood never reached a wait")
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the flood")
        F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
