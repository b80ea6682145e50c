"""GENA eventing of the real daemon: SUBSCRIBE / UNSUBSCRIBE at the event URL,
the initial event and posted events to receivers in the client namespace,
callback and TIMEOUT forms and the control bytes refused in them, the
subscriber limits (16 per service and interface, 4 per requester) and the
room made for new subscriptions, the NVRAM subscriber count, and subscribers
that never answer or never accept.

The SUBSCRIBE reply ends before the initial event is sent. The reply has no
Content-Length, so a control point reads it to its end; many only then know
the SID and take the events for it: the initial event (SEQ 0) must then
still reach such a client and its answer the daemon.

Subscribers that accept the event connection and never answer, and ones
that never accept it: each message to them costs the daemon its bounded
waits and no more; the daemon closes what it opened, keeps the silent
subscription, drops the one it could not reach twice in a row, and serves
the next request.

Who may subscribe and for how long: test_gena_access.py; the expiry pass,
which runs every 30 seconds: test_gena_expiry.py; the SIDs:
test_gena_sid.py.
"""

import re
import socket
import unittest

import fault_support as F
import gena_support as G
import http_support as H
import lab as L
import soap_support as S

OK = "HTTP/1.1 200 OK\r\n"
E400 = b"HTTP/1.1 400 Bad Request\r\n"
E404 = b"HTTP/1.1 404 Not Found\r\n"
E412 = b"HTTP/1.1 412 Precondition Fail\r\n"
E500 = b"HTTP/1.1 500 Internal Server Error\r\n"
HEAD = '<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">\r\n'
TAIL = "</e:propertyset>\r\n\r\n"
DATE = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"


def prop(name, text):
    return f"<e:property><e:{name}>{text}</e:{name}></e:property>\r\n"


def propset(*props):
    return (HEAD + "".join(props) + TAIL).encode()


INITIAL = propset(prop("STAStatus", "1"), prop("APStatus", "1"), prop("WLANEvent", ""))


class GenaCase(unittest.TestCase):
    def make(self, lans=1, attach=(0,), nvram=None, env=None):
        self.lab = L.Lab.for_test(self, lans=lans, nvram=nvram)
        self.daemon = self.lab.start_daemon(env=env)
        for index in attach:
            G.attach(self.lab, index)
        return self.lab

    def receiver(self, index=0, ip=None, port=0, mode="answer"):
        return G.receiver(self, self.lab, ip or self.lab.lan(index).peer_ip, port, mode)

    def add_client_address(self, index, address):
        self.lab.ip(self.lab.client_ns, "addr", "add", f"{address}/24", "dev", self.lab.lan(index).peer_name)

    def subscribed(self, index, callback, timeout=None, source=None):
        reply = G.subscribe(self.lab, index, callback, timeout, source=source)
        self.assertEqual(reply.status, 200, reply)
        return reply

    def quiet(self, *receivers):
        """No receiver has got anything beyond what it has already."""
        G.barrier(self.lab)
        return [len(r.events) for r in receivers]

    def wps_standin(self, *args):
        res = self.lab.run_in_router([L.find_binary("wps-standin"), *args])
        self.assertEqual(res.returncode, 0, res.stderr)
        G.barrier(self.lab)


class DispatchTest(GenaCase):
    def test_header_combinations(self):
        lab = self.make(lans=2)
        rx = self.receiver()
        cb = f"CALLBACK: {rx.url('/d')}"
        nt = "NT: upnp:event"
        first = self.subscribed(0, rx.url("/d"))
        sid = f"SID: {first.sid}"
        rows = [
            # method, header lines, status (200: served)
            ("SUBSCRIBE", [nt], 400),                     # no CALLBACK
            ("SUBSCRIBE", [cb], 400),                     # no NT
            ("SUBSCRIBE", [cb, "NT: upnp:Event"], 400),   # NT compared exactly
            ("SUBSCRIBE", [cb, "NT:"], 400),              # present but empty
            ("SUBSCRIBE", [sid, nt], 400),
            ("SUBSCRIBE", [sid, cb], 400),
            ("SUBSCRIBE", [sid, nt, cb], 400),
            ("SUBSCRIBE", [sid, "NT:"], 400),
            ("SUBSCRIBE", [sid, "CALLBACK:"], 400),
            ("SUBSCRIBE", [f"SID: {first.sid.upper()}"], 412),
            ("SUBSCRIBE", ["SID:"], 412),
            ("SUBSCRIBE", [sid], 200),                    # renewal
            ("UNSUBSCRIBE", [], 412),
            ("UNSUBSCRIBE", [nt, cb], 412),
            ("UNSUBSCRIBE", [sid, nt], 400),
            ("UNSUBSCRIBE", [sid, cb], 400),
            ("UNSUBSCRIBE", [f"SID: {first.sid}x"], 412),
        ]
        for method, headers, status in rows:
            with self.subTest(method=method, headers=headers):
                reply = G.request(lab, 0, method, headers)
                self.assertEqual(reply.status, status, reply)
                if status != 200:
                    self.assertEqual(reply.body, b"")
        # Other URLs, and an interface without the device.
        for url in ("/event?wfawlanconfig", "/event?WFAWLANConfig/", "/control?WFAWLANConfig", "/"):
            with self.subTest(url=url):
                self.assertEqual(G.request(lab, 0, "SUBSCRIBE", [cb, nt], url).raw, E404)
                self.assertEqual(G.request(lab, 0, "UNSUBSCRIBE", [sid], url).raw, E404)
                self.assertEqual(G.request(lab, 0, "SUBSCRIBE", [sid], url).raw, E404)
        self.assertEqual(G.request(lab, 1, "SUBSCRIBE", [f"CALLBACK: <http://{lab.lan(1).peer_ip}/>", nt]).raw,
                         E404)
        # None of that made a subscription or sent an event.
        self.assertEqual(self.quiet(rx), [1])
        self.assertEqual(G.subc_num(lab, 0), "1")
        self.assertEqual(G.request(lab, 0, "UNSUBSCRIBE", [sid]).raw, G.UNSUBSCRIBE_OK)


class SubscriptionTest(GenaCase):
    def test_reply_headers_and_initial_event(self):
        lab = self.make(nvram={"os_name": "TestOS", "os_version": "4.2-x"})
        rx = self.receiver()
        sids = []
        for n, path in enumerate(("/first", "/second")):
            reply = G.subscribe(lab, 0, rx.url(path))
            # The SID is a random (version 4) UUID.
            m = re.fullmatch(
                r"HTTP/1\.1 200 OK\r\nServer: POSIX, UPnP/1\.0 TestOS/4\.2-x\r\nDate: " + DATE +
                r"\r\nSID: (uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\r\n"
                r"Timeout: Second-300\r\nConnection: close\r\n\r\n", reply.raw.decode())
            self.assertIsNotNone(m, reply.raw)
            sid = m.group(3)
            sids.append(sid)

            event = rx.wait_events(n + 1)[n]
            host = f"{lab.lan(0).peer_ip}:{rx.port}"
            expected = (f"NOTIFY {path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: text/xml\r\n"
                        f"Content-Length: {len(INITIAL)}\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\n"
                        f"SID: {sid}\r\nSEQ: 0\r\nConnection: close\r\n\r\n").encode() + INITIAL
            self.assertEqual(event.raw, expected)
        self.assertTrue(INITIAL.endswith(b"\r\n\r\n"))
        self.assertNotEqual(sids[0], sids[1])

    def test_renewal_sends_nothing_and_keeps_seq(self):
        lab = self.make()
        rx = self.receiver()
        sid = self.subscribed(0, rx.url("/r")).sid
        rx.wait_events(1)
        for timeout in ("Second-100", None):
            reply = G.renew(lab, 0, sid, timeout)
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.sid, sid)
            self.assertEqual(reply.header("timeout"), timeout or "Second-300")
        self.assertEqual(self.quiet(rx), [1])
        G.post(lab, 0, ["WLANEvent=AQID"])
        event = rx.wait_events(2)[1]
        self.assertEqual((event.seq, event.sid), (1, sid))
        self.assertEqual(event.properties(), [("WLANEvent", "AQID")])

    def test_same_callback_replaces_the_subscription(self):
        lab = self.make()
        rx = self.receiver()
        old = self.subscribed(0, rx.url("/same")).sid
        other = self.subscribed(0, rx.url("/other")).sid
        new = self.subscribed(0, rx.url("/same")).sid
        self.assertNotEqual(new, old)
        events = rx.wait_events(3)
        self.assertEqual([(e.path, e.sid, e.seq) for e in events],
                         [("/same", old, 0), ("/other", other, 0), ("/same", new, 0)])
        self.assertEqual(G.renew(lab, 0, old).raw, E412)
        self.assertEqual(G.unsubscribe(lab, 0, old).raw, E412)
        self.assertEqual(G.subc_num(lab, 0), "2")
        G.post(lab, 0, ["WLANEvent=AQID"])
        later = rx.wait_events(5)[3:]
        self.assertEqual(sorted((e.sid, e.seq) for e in later), sorted([(new, 1), (other, 1)]))

    def test_unsubscribe(self):
        lab = self.make()
        rx = self.receiver()
        sid = self.subscribed(0, rx.url("/u")).sid
        self.assertEqual(G.unsubscribe(lab, 0, sid).raw, G.UNSUBSCRIBE_OK)
        G.post(lab, 0, ["WLANEvent=AQID"])
        self.assertEqual(self.quiet(rx), [1])
        self.assertEqual(G.renew(lab, 0, sid).raw, E412)
        self.assertEqual(G.unsubscribe(lab, 0, sid).raw, E412)


class CallbackTest(GenaCase):
    def test_accepted_callbacks(self):
        lab = self.make()
        peer = lab.lan(0).peer_ip
        rx = self.receiver()
        rx80 = self.receiver(port=80)
        p = rx.port
        long_path = "/" + "p" * 1700
        cases = [
            # CALLBACK, receiver, request path, Host header
            (f"<http://{peer}>", rx80, "/", peer),
            (f"<http://{peer}:0/zero>", rx80, "/zero", peer),
            (f"<http://{peer}:junk/junk>", rx80, "/junk", peer),
            (f"<http://{peer}:{p}>", rx, "/", f"{peer}:{p}"),
            (f"<http://{peer}:{p}/first><http://{peer}:{p}/second>", rx, "/first", f"{peer}:{p}"),
            (f"<http://{peer}:{p:08d}/padded>", rx, "/padded", f"{peer}:{p}"),  # host part of 21 characters
            (f"<http://{peer}:{p}/a/b?c=d&e>", rx, "/a/b?c=d&e", f"{peer}:{p}"),
            (f"<http://{peer}:{p}{long_path}>", rx, long_path, f"{peer}:{p}"),
        ]
        for callback, receiver, path, host in cases:
            with self.subTest(callback=callback[:60]):
                before = len(receiver.events)
                reply = self.subscribed(0, callback)
                event = receiver.wait_events(before + 1)[before]
                self.assertEqual(event.request_line, f"NOTIFY {path} HTTP/1.1")
                self.assertEqual(event.header("Host"), host)
                self.assertEqual(event.sid, reply.sid)
                self.assertEqual(G.unsubscribe(lab, 0, reply.sid).raw, G.UNSUBSCRIBE_OK)

    def test_refused_callbacks(self):
        lab = self.make(lans=2)
        peer = lab.lan(0).peer_ip
        rx = self.receiver()
        p = rx.port
        cases = [
            f"<http://localhost:{p}/name>",                 # host names are not resolved
            f"<http://{peer}:{p:09d}/padded>",               # host part of 22 characters
            f"<http://{lab.lan(1).peer_ip}:{p}/lan1>",       # another LAN of the router
            f"<http://10.20.30.40:{p}/far>",                 # no LAN of the router
            f"<http://127.0.0.1:{p}/loopback>",
            f"<http://192.168.9.2:{p}/next-subnet>",
            f"<http://{peer}:70000/big>",
            f"<http://{peer}:65536/big>",
            f"<http://{peer}:-1/negative>",
            f"http://{peer}:{p}/no-bracket",
            f"<HTTP://{peer}:{p}/upper>",
            f"<https://{peer}:{p}/tls>",
            f"<http://{peer}:{p}/" + "p" * 2100 + ">",      # the NOTIFY would not fit its buffer
            "",
            # The URL goes into the NOTIFY request line: no blank, no control byte.
            f"<http://{peer}:{p}/a b>",
            f"<http://{peer}:{p}/a\rX-Injected: 1>",
            f"<http://{peer}:{p}/a\tb>",
            f"<http://{peer}:{p}/a\x01>",
            f"<http://{peer}:{p}/a\x1f>",
            f"<http://{peer}:{p}/a\x7f>",
            f"<http://{peer}:{p}/a\x00b>",
            f"<http://{peer}:{p}/a b",                       # no ">": the blank is still inside
        ]
        fds = F.fd_table(self.daemon)
        for callback in cases:
            with self.subTest(callback=callback[:60]):
                self.assertEqual(G.subscribe(lab, 0, callback).raw, E500)
        self.assertEqual(self.quiet(rx), [0])
        self.assertIsNone(G.subc_num(lab, 0))
        F.assert_serves(self, lab)
        F.assert_same_fds(self, self.daemon, fds, "the refused callbacks")


class TimeoutTest(GenaCase):
    def test_timeout_forms(self):
        lab = self.make(nvram={"upnp_sub_timeout": "45"})
        # Two callback hosts: one holds at most 4 subscriptions.
        rxs = [self.receiver(), self.receiver(ip=G.add_client_addresses(lab, 0, 1)[0])]
        accepted = ["Second-infinite", "Second-0", "Second-abc", "Second-", "Second--5", "Second-1800",
                    "Second-" + "9" * 3900]
        for n, timeout in enumerate(accepted):
            with self.subTest(timeout=timeout[:40]):
                rx = rxs[n % 2]
                reply = G.subscribe(lab, 0, rx.url(f"/t{n}"), timeout, source=rx.ip)
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.header("timeout"), timeout)
        reply = G.subscribe(lab, 0, rxs[1].url("/default"), source=rxs[1].ip)
        self.assertEqual(reply.header("timeout"), "Second-45")
        rxs[0].wait_events(4)
        rxs[1].wait_events(4)
        for timeout in ("300", "second-300", "Seconds-300", "", "Second-" + "9" * 4100):
            with self.subTest(timeout=timeout[:40]):
                reply = G.subscribe(lab, 0, rxs[0].url("/refused"), timeout)
                self.assertEqual(reply.raw, E500 if len(timeout) > 4000 else E412)
        self.assertEqual(self.quiet(*rxs), [4, 4])
        self.assertEqual(G.subc_num(lab, 0), str(len(accepted) + 1))


class ControlBytesTest(GenaCase):
    def test_timeout_with_a_control_byte_is_refused_like_a_malformed_one(self):
        lab = self.make()
        rx = self.receiver()
        fds = F.fd_table(self.daemon)
        for timeout in ("Second-300\rX-Injected: 1", "Second-\x01" "300", "Second-300\x1f", "Second-300\x7f",
                        "Second-300\t", "Second-300\x00X", "Second-infinite\r"):
            with self.subTest(timeout=timeout):
                self.assertEqual(G.subscribe(lab, 0, rx.url("/t"), timeout).raw, E412)
        self.assertEqual(self.quiet(rx), [0])
        self.assertIsNone(G.subc_num(lab, 0))
        # A renewal's TIMEOUT likewise; the subscription stays as it was.
        sid = self.subscribed(0, rx.url("/ok"), "Second-300").sid
        self.assertEqual(G.renew(lab, 0, sid, "Second-30\r0").raw, E412)
        self.assertEqual(G.renew(lab, 0, sid, "Second-300").status, 200)
        self.assertEqual(self.quiet(rx), [1])
        self.assertEqual(G.subc_num(lab, 0), "1")
        F.assert_serves(self, lab)
        F.assert_same_fds(self, self.daemon, fds, "the refused TIMEOUT values")


class LimitTest(GenaCase):
    """16 subscriptions per service and interface, 4 per requester: a new
    subscription that would pass its requester's share takes the place of
    that requester's one created or renewed longest ago, and one that would
    pass 16 the place of the least recent one of the requester holding the
    most."""

    def test_no_host_locks_the_others_out_and_renewals_evict_nobody(self):
        # With the trace on, each eviction is named.
        lab = self.make(lans=2, attach=(0, 1), env={"ZAVUPNP_TRACE": "stderr"})
        fds = F.fd_table(self.daemon)
        hosts = [lab.lan(0).peer_ip] + G.add_client_addresses(lab, 0, 4)  # .2, then .3 to .6
        rx = {ip: self.receiver(ip=ip) for ip in hosts}
        hog, fresh, others, newcomer = hosts[1], hosts[0], hosts[2:4], hosts[4]

        def count():
            G.barrier(lab)
            return G.subc_num(lab, 0)

        # One host's 16 infinite subscriptions: it keeps its 4 latest.
        hogged = [self.subscribed(0, rx[hog].url(f"/hog{i}"), "Second-infinite", hog).sid for i in range(16)]
        self.assertEqual(count(), "4")
        self.assertEqual([G.renew(lab, 0, sid).status for sid in hogged], [412] * 12 + [200] * 4)
        self.assertEqual(count(), "4")
        evicted = [ln for ln in self.daemon.stderr.splitlines() if "trace: gena evict " in ln]
        self.assertEqual(len(evicted), 12, evicted)
        self.assertIn(f"sid={hogged[0]} callback={rx[hog].url('/hog0')[1:-1]}", evicted[0])
        self.assertTrue(evicted[0].endswith("reason=the requester holds its share"), evicted[0])

        # A fresh registrar is admitted and gets its initial event.
        mine = [self.subscribed(0, rx[fresh].url("/registrar")).sid]
        self.assertEqual(rx[fresh].wait_events(1)[0].body, INITIAL)
        self.assertEqual(count(), "5")

        # Fill the cap: 4 of the hog, 4 of the registrar's host, 4 each of two others.
        mine += [self.subscribed(0, rx[fresh].url(f"/more{i}")).sid for i in range(3)]
        theirs = [self.subscribed(0, rx[h].url(f"/o{i}"), source=h).sid for h in others for i in range(4)]
        self.assertEqual(count(), "16")

        # Renewing every one removes nobody. The least recent is now hogged[12].
        kept = hogged[12:] + mine + theirs
        self.assertEqual([G.renew(lab, 0, sid).status for sid in kept], [200] * 16)
        self.assertEqual(count(), "16")

        # A new host on a full chain: all four hold 4, so the least recent of all goes.
        newcomer_sid = self.subscribed(0, rx[newcomer].url("/new"), source=newcomer).sid
        self.assertEqual(count(), "16")
        last = [ln for ln in self.daemon.stderr.splitlines() if "trace: gena evict " in ln][-1]
        self.assertIn(f"sid={hogged[12]} ", last)
        self.assertTrue(last.endswith("reason=the chain is full: the requester holding the most gives one up"), last)
        self.assertEqual(G.renew(lab, 0, hogged[12]).status, 412)
        self.assertEqual(G.renew(lab, 0, hogged[13]).status, 200)
        # Taking the place of the same callback removes nobody else.
        replaced = self.subscribed(0, rx[newcomer].url("/new"), source=newcomer).sid
        self.assertNotEqual(replaced, newcomer_sid)
        self.assertEqual(G.renew(lab, 0, newcomer_sid).status, 412)
        self.assertEqual(count(), "16")

        # A post reaches exactly the 16 held: the hog's 3, and everyone else's.
        before = {ip: len(r.events) for ip, r in rx.items()}
        G.post(lab, 0, ["WLANEvent=AQID"])
        want = {hog: 3, fresh: 4, others[0]: 4, others[1]: 4, newcomer: 1}
        for ip, n in want.items():
            rx[ip].wait_events(before[ip] + n)
        self.assertEqual({ip: len(r.events) - before[ip] for ip, r in rx.items()}, want)

        # The limits are per interface: LAN 1 is untouched.
        rx1 = self.receiver(index=1)
        self.subscribed(1, rx1.url("/lan1"))
        G.barrier(lab, 1)
        self.assertEqual(G.subc_num(lab, 1), "1")
        F.assert_serves(self, lab)
        F.assert_same_fds(self, self.daemon, fds, "the evictions")


class NvramCountTest(GenaCase):
    def test_count_follows_subscribe_and_unsubscribe_and_detach_clears_it(self):
        lab = self.make(lans=2, attach=(0, 1))
        rx0, rx1 = self.receiver(0), self.receiver(1)
        a = self.subscribed(0, rx0.url("/a")).sid
        G.barrier(lab)
        self.assertEqual((G.subc_num(lab, 0), G.subc_num(lab, 1)), ("1", None))
        self.subscribed(1, rx1.url("/c"))
        b = self.subscribed(0, rx0.url("/b")).sid
        G.barrier(lab)
        self.assertEqual((G.subc_num(lab, 0), G.subc_num(lab, 1)), ("2", "1"))
        self.assertEqual(G.renew(lab, 0, a).status, 200)
        self.assertEqual(G.unsubscribe(lab, 0, b).raw, G.UNSUBSCRIBE_OK)
        G.barrier(lab)
        self.assertEqual(G.subc_num(lab, 0), "1")

        L.control_send(lab, 0, "detach WFADevice.xml")
        G.barrier(lab, 1)
        self.assertEqual((G.subc_num(lab, 0), G.subc_num(lab, 1)), ("0", "1"))
        # The subscriptions went with the device.
        G.attach(lab, 0)
        self.assertEqual(G.renew(lab, 0, a).raw, E412)
        G.post(lab, 0, ["WLANEvent=AQID"])
        self.assertEqual(self.quiet(rx0, rx1), [2, 1])
        L.control_send(lab, 1, "detach WFADevice.xml")
        G.barrier(lab, 0)
        self.assertEqual(G.subc_num(lab, 1), "0")


class NotifyTest(GenaCase):
    def setUp(self):
        lab = self.make(lans=2, attach=(0, 1))
        self.add_client_address(0, "192.168.10.3")
        self.a = self.receiver(0)
        self.b = self.receiver(ip="192.168.10.3")
        self.c = self.receiver(1)
        self.subscribed(0, self.a.url("/a"))
        self.subscribed(0, self.b.url("/b"), source=self.b.ip)
        self.subscribed(1, self.c.url("/c"))
        self.all = (self.a, self.b, self.c)
        for r in self.all:
            r.wait_events(1)
        del lab

    def counts(self):
        return self.quiet(*self.all)

    def test_post_reaches_the_interface_and_seq_rises(self):
        self.wps_standin("notify", "*", "--wlan-event-hex", "0102030405")
        for r in (self.a, self.b):
            event = r.wait_events(2)[1]
            self.assertEqual(event.seq, 1)
            self.assertEqual(event.body, propset(prop("WLANEvent", "AQIDBAU=")))
            self.assertEqual(int(event.header("Content-Length")), len(event.body))
        self.assertEqual(self.counts(), [2, 2, 1])
        self.wps_standin("notify", "*", "WLANEvent=Bg==")
        self.assertEqual([r.wait_events(3)[2].seq for r in (self.a, self.b)], [2, 2])
        # Interface 1's control port reaches interface 1 only.
        self.wps_standin("-i", "1", "notify", "*", "WLANEvent=Bw==")
        event = self.c.wait_events(2)[1]
        self.assertEqual((event.seq, event.properties()), (1, [("WLANEvent", "Bw==")]))
        self.assertEqual(self.counts(), [3, 3, 2])
        # A new subscriber's initial event carries the interface's last value.
        late = self.receiver(0, port=0)
        self.subscribed(0, late.url("/late"))
        self.assertEqual(late.wait_events(1)[0].properties(),
                         [("STAStatus", "1"), ("APStatus", "1"), ("WLANEvent", "Bg==")])

    def test_post_to_one_address(self):
        G.post(self.lab, 0, ["WLANEvent=AQID"], target="192.168.10.3")
        self.assertEqual(self.counts(), [1, 2, 1])
        self.assertEqual(self.b.events[1].properties(), [("WLANEvent", "AQID")])
        # A target on no interface, or on the other one, reaches nobody here.
        for target in ("192.168.10.9", "192.168.11.2", "192.168.10.999", "somehost", ""):
            with self.subTest(target=target):
                G.post(self.lab, 0, ["WLANEvent=AQID"], target=target)
                self.assertEqual(self.counts(), [1, 2, 1])

    def test_values_that_change_nothing_still_deliver(self):
        # An unknown variable, a variable that is not evented, a value that
        # does not convert, one too long for the payload: empty property sets.
        for line in ("Nothing=1", "APSettings=AQID", "WLANEvent=!!!!", "WLANEvent=" + "Q" * 1024,
                     "no equals sign"):
            with self.subTest(line=line[:30]):
                before = len(self.a.events)
                G.post(self.lab, 0, [line])
                event = self.a.wait_events(before + 1)[before]
                self.assertEqual(event.body, propset())
        # The stored value was left alone by the failed ones.
        late = self.receiver(0)
        self.subscribed(0, late.url("/late"))
        self.assertEqual(late.wait_events(1)[0].properties()[2], ("WLANEvent", ""))
        # 1023 characters fit.
        G.post(self.lab, 0, ["WLANEvent=" + "QUJD" * 255 + "QUI"])
        self.assertEqual(self.a.events[-1].properties(), [("WLANEvent", "QUJD" * 255 + "QUI=")])

    def test_malformed_commands_do_nothing(self):
        service = G.SERVICE.encode()
        for raw in (b"notify *", b"notify * " + service, b"notify * " + service + b"\n",
                    b"notify *\n" + service + b"\nWLANEvent=AQID\n",
                    b"notify * " + service + b":1\nWLANEvent=AQID\n",
                    b"NOTIFY * " + service + b"\nWLANEvent=AQID\n",
                    b"notify  * " + service + b"\nWLANEvent=AQID\n"):
            with self.subTest(raw=raw):
                L.control_send(self.lab, 0, raw)
                self.assertEqual(self.counts(), [1, 1, 1])

    def test_only_fifteen_lines_apply(self):
        lines = [f"Nothing{i}=1" for i in range(13)] + ["WLANEvent=AQID", "WLANEvent=BAUG", "WLANEvent=BwgJ"]
        G.post(self.lab, 0, lines)
        self.assertEqual(self.a.wait_events(2)[1].properties(), [("WLANEvent", "BAUG")])
        self.assertEqual(self.counts(), [2, 2, 1])


class SlowSubscriberTest(GenaCase):
    def test_daemon_goes_on_after_silent_and_unreachable_subscribers(self):
        lab = self.make()
        silent = self.receiver(mode="silent")
        blocked = self.receiver(mode="no-accept")
        fine = self.receiver()
        # Each costs the daemon its waits; each SUBSCRIBE is still answered.
        self.subscribed(0, silent.url("/silent"))
        silent.wait_closed(1)   # the daemon gave up on the answer and closed
        self.subscribed(0, blocked.url("/blocked"))
        self.assertTrue(G.barrier(lab))
        self.subscribed(0, fine.url("/fine"))
        G.post(lab, 0, ["WLANEvent=AQID"])
        self.assertEqual([e.seq for e in fine.wait_events(2)], [0, 1])
        self.assertEqual([e.seq for e in silent.wait_events(2)], [0, 1])
        self.assertEqual(blocked.events, [])
        # The one never reached on two deliveries (initial event, post) is
        # dropped; the silent one took its connections and stays.
        self.assertEqual(G.subc_num(lab, 0), "2")
        self.assertTrue(G.barrier(lab))



class ReplyFirst(unittest.TestCase):
    """A client that accepts the NOTIFY only once it has read the SUBSCRIBE
    reply to its end."""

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


class StuckSubscribers(unittest.TestCase):
    def test_silent_and_unaccepting_subscribers(self):
        lab = L.Lab.for_test(self)
        daemon = lab.start_daemon()
        G.attach(lab)
        ip = lab.client_ip(0)
        silent = G.receiver(self, lab, ip, mode="silent")
        unaccepting = G.receiver(self, lab, ip, mode="no-accept")
        answering = G.receiver(self, lab, ip)
        fds = F.fd_table(daemon)

        for rx in (silent, unaccepting, answering):
            reply = G.subscribe(lab, 0, rx.url("/cb"))
            self.assertEqual(reply.status, 200, reply)
            F.assert_serves(self, lab)
        silent.wait_closed(1)
        answering.wait_events(1)
        self.assertEqual(G.subc_num(lab, 0), "3")

        # A post reaches all three in turn, costing the waits of the two
        # stuck ones; a GET sent right after is served when that pass is done.
        L.control_send(lab, 0, f"notify * {G.SERVICE}\nWLANEvent={S.b64(b'posted')}\n")
        reply = H.get(lab, 0, H.DEVICE_PATH, timeout=30)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:100])

        G.barrier(lab)
        self.assertEqual([e.properties() for e in answering.events[1:]], [[("WLANEvent", S.b64(b"posted"))]])
        self.assertEqual([e.seq for e in silent.wait_events(2)], [0, 1])
        silent.wait_closed(2)  # the daemon gave up on the answer and closed
        # The unaccepting one, not reached on two deliveries in a row, is
        # dropped; the silent one took both connections and stays.
        self.assertEqual(G.subc_num(lab, 0), "2")
        F.assert_serves(self, lab)
        F.assert_same_fds(self, daemon, fds, "the deliveries")
        F.stop_clean(self, lab, daemon)


if __name__ == "__main__":
    unittest.main()
