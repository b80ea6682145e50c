"""The description documents as the real daemon serves them: the device
description byte for byte (with the UUID made from lan_hwaddr), the service
description byte for byte also when it leaves in many sends, and both only
where the device is attached and only at their exact paths. (Every answer
against the release's: test_answers.py.)"""

import socket
import time
import unittest

import http_support as H
import lab as L

ROUTER_MAC = H.ROUTER_MAC

class DescriptionTest(H.HttpCase):
    def test_device_description_byte_for_byte(self):
        reply = self.exchange(f"GET {H.DEVICE_PATH} HTTP/1.1\r\n\r\n".encode())
        code, _, headers, doc = L.parse_http_response(reply)
        self.assertEqual(code, 200)
        self.assertEqual(int(L.header(headers, "content-length")), len(doc))
        self.assertIn(f"<UDN>uuid:{H.device_uuid(ROUTER_MAC)}</UDN>".encode(), doc)
        # Header fields in this order and spelling, then the document.
        self.assertEqual(reply, H.description_reply_header(len(doc)) + doc)
        self.assertEqual(H.normalise_device_description(doc), self.device_doc)

    def test_service_description_byte_for_byte_over_several_sends(self):
        s = H.connect(self.lab, 0)
        try:
            # A small receive buffer makes the document arrive in many pieces.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.sendall(f"GET {H.SERVICE_PATH} HTTP/1.0\r\n\r\n".encode())
            time.sleep(0.2)
            reply, calls = H.recv_all(s, bufsize=512)
        finally:
            s.close()
        self.assertEqual(len(self.service_doc), H.SERVICE_DESCRIPTION_LENGTH)
        self.assertEqual(reply, H.description_reply_header(H.SERVICE_DESCRIPTION_LENGTH) + self.service_doc)
        self.assertGreater(calls, 1)

    def test_documents_only_where_attached_and_only_at_their_exact_paths(self):
        not_found = H.short_error("404 Not Found")
        for index, path in [(1, H.DEVICE_PATH), (1, H.SERVICE_PATH),
                            (0, "/wfadevice.xml"), (0, "/WFADevice.xml?x=1"), (0, "/WFADevice.xml/"),
                            (0, "/X_WFAWLANCONFIG.XML"), (0, "/"), (0, "/control?WFAWLANConfig")]:
            with self.subTest(index=index, path=path):
                self.assertEqual(self.exchange(f"GET {path} HTTP/1.1\r\n\r\n".encode(), index), not_found)


if __name__ == "__main__":
    unittest.main()
