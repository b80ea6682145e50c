"""More LANs than the kernel's default join limit of 20: with the router
namespace's net.ipv4.igmp_max_memberships raised, 24 LANs are served at
once, each with its own address, and a control command acts on its own
LAN alone."""

import time
import unittest

import http_support as H
import lab as L
import ssdp_support as S

LANS = 24
ATTACH = b"attach " + S.DESCRIPTION.encode()
DETACH = b"detach " + S.DESCRIPTION.encode()


class TwentyFourLans(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab = L.Lab(lans=LANS)
        cls.addClassCleanup(lab.close)
        lab.setup()
        lab.router_sysctl("net.ipv4.igmp_max_memberships", LANS + 8)
        cls.daemon = lab.start_daemon()

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop()
        if status != 0:
            raise AssertionError(f"daemon exited with {status}\n{cls.daemon.describe()}")

    def search(self, index):
        """Responses to ssdp:all from LAN index's client address."""
        s = S.Searcher(self.lab, self.lab.client_ip(index))
        self.addCleanup(s.close)
        s.send(S.msearch("ssdp:all"))
        return s

    def served(self):
        return [i for i in range(LANS) if H.served(self.lab, i)]

    def test_each_lan_served_alone_then_all(self):
        lab = self.lab
        self.assertEqual(self.daemon.stderr, "")
        self.assertEqual(self.served(), [])
        # attach on one LAN's control port: that LAN alone serves and answers.
        H.attach(lab, 17)
        self.assertEqual(self.served(), [17])
        quiet = [self.search(i) for i in range(LANS) if i != 17]
        self.assertEqual(len(self.search(17).responses(4)), 4)
        time.sleep(0.5)  # one wait for all the searches that must go unanswered
        self.assertEqual([s.pending() for s in quiet], [[]] * (LANS - 1))

        for i in range(LANS):
            if i != 17:
                H.control(lab, i, ATTACH)
        for i in range(LANS):
            H.wait_served(lab, i, True)
        searches = [self.search(i) for i in range(LANS)]
        for i, s in enumerate(searches):
            with self.subTest(lan=i):
                ip = lab.router_ip(i)
                got = s.responses(4)
                self.assertEqual(len(got), 4, got)
                self.assertEqual({L.header(L.parse_http_response(r)[2], "location") for r in got},
                                 {f"http://{ip}:1780/{S.DESCRIPTION}"})
                # The description, from the socket on the LAN's own address.
                status, _, _, body = L.parse_http_response(H.get(lab, i, "/" + S.DESCRIPTION))
                self.assertEqual(status, 200)
                self.assertIn(b"<deviceType>urn:schemas-wifialliance-org:device:WFADevice:1</deviceType>", body)

        # detach on one LAN's control port: the others go on serving.
        H.detach(lab, 5)
        self.assertEqual(self.served(), [i for i in range(LANS) if i != 5])


if __name__ == "__main__":
    unittest.main()
