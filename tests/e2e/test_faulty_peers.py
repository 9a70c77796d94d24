"""Targets that misbehave on the wire: each probe of one fails the way a sending failure does (500
with 'Get "URL": cause' for one target, the item left out of a batch), and the service goes on
answering. The two slow peers (one byte a second, silence after the TLS handshake) end only at the
10-second header deadline, so they run at the same time: as single probes on threads and as items
of one batch.
"""

import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Service, Target, answer, post_json, request, tls_context

SINGLE = "/http/response-time/single"
MULTI = "/http/response-time/multi"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CERTS = tempfile.mkdtemp(prefix="hostprobe-certs-")
TIMEOUT_CAUSE = "net/http: timeout awaiting response headers"


def setUpModule():
    # A self-signed certificate for ssl.test, made the only trusted one inside this test's
    # private mount namespace, so the handshake with the hanging peer succeeds.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", "k.pem", "-out", "c.pem", "-days", "2", "-subj", "/CN=ssl.test",
                    "-addext", "subjectAltName=DNS:ssl.test"],
                   check=True, cwd=CERTS, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["mount", "--bind", os.path.join(CERTS, "c.pem"), BUNDLE], check=True)


def tearDownModule():
    subprocess.run(["umount", BUNDLE], check=False)


def reset_mid_headers(conn, _head):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/pl")
    # Linger with a zero time-out: close sends RST instead of FIN.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def huge_headers(conn, _head):
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    line = b"X-Filler: " + b"a" * 8000 + b"\r\n"
    for _ in range(200):  # about 1.6 MB of header lines, never a blank line
        conn.sendall(line)
    conn.sendall(b"\r\n")


def trickle(conn, _head):
    for b in b"HTTP/1.1 200 OK\r\nX-Slow: " + b"z" * 100:
        conn.sendall(bytes([b]))
        time.sleep(1)


def close_during_handshake(conn, _head):
    conn.recv(65536)  # the client hello


def hold_until_closed(conn, _head):
    while conn.recv(65536):
        pass


def item(host, ident):
    return {"host": host, "id": ident, "config": {"follow_redirects": False, "follow_redirects_limit": 0}}


class FaultyPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()
        cls.targets = []

    @classmethod
    def tearDownClass(cls):
        for t in cls.targets:
            t.close()
        cls.svc.stop()

    def http_peer(self, handler, path="/"):
        t = Target(handler=handler)
        self.targets.append(t)
        return f"http://target.test:{t.port}{path}"

    def tls_peer(self, handler, handshake=False):
        """A peer on https://ssl.test that gets each connection before the client's hello, or, with
        handshake=True, once the TLS handshake has completed."""
        tls = tls_context(os.path.join(CERTS, "c.pem"), os.path.join(CERTS, "k.pem")) if handshake else None
        t = Target(handler=handler, tls=tls, read_head=False)
        self.targets.append(t)
        return f"https://ssl.test:{t.port}/"

    def assert_still_serving(self):
        r = request("GET", "/robots.txt")
        self.assertEqual(r.status, 200, r)

    def assert_send_failure(self, r, url, cause=None):
        self.assertEqual(r.status, 500, r)
        prefix = f'Get "{url}": '
        self.assertTrue(r.text.startswith(prefix), r.text)
        self.assertGreater(len(r.text), len(prefix), "a cause follows the URL")
        if cause is not None:
            self.assertEqual(r.text, prefix + cause)

    def test_fast_faults(self):
        cases = [
            ("reset in the middle of the headers", self.http_peer(reset_mid_headers, "/reset")),
            ("malformed status line", self.http_peer(lambda c, _h: c.sendall(b"HTTP/1.1 2x0 OK\r\n\r\n"), "/bad")),
            ("no status line at all", self.http_peer(lambda c, _h: c.sendall(b"hello\r\n\r\n"), "/junk")),
            ("headers past any sane size", self.http_peer(huge_headers, "/huge")),
            ("close during the TLS handshake", self.tls_peer(close_during_handshake)),
        ]
        for name, url in cases:
            with self.subTest(name):
                r = post_json(SINGLE, item(url, "one"))
                self.assert_send_failure(r, url)
                self.assert_still_serving()
        # The same peers as items of one batch, beside one that answers: only that one is listed.
        good = self.http_peer(answer("200 OK"), "/good")
        batch = [item(url, f"bad-{i}") for i, (_, url) in enumerate(cases)] + [item(good, "good")]
        r = post_json(MULTI, batch)
        self.assertEqual(r.status, 200, r)
        body = r.json()
        self.assertEqual([e["id"] for e in body], ["good"])
        self.assertEqual(body[0]["status_code"], 200)
        self.assert_still_serving()

    def test_slow_peers_end_at_the_header_deadline(self):
        slow = [self.http_peer(trickle, "/trickle"), self.tls_peer(hold_until_closed, handshake=True)]
        answers = {}

        def probe(url):
            answers[url] = post_json(SINGLE, item(url, "slow"), timeout=40)

        def batch():
            answers["batch"] = post_json(MULTI, [item(url, f"slow-{i}") for i, url in enumerate(slow)], timeout=40)

        threads = [threading.Thread(target=probe, args=(u,)) for u in slow] + [threading.Thread(target=batch)]
        for t in threads:
            t.start()
        # While the slow probes wait, the service keeps answering others.
        self.assert_still_serving()
        for t in threads:
            t.join()
        for url in slow:
            with self.subTest(url):
                self.assert_send_failure(answers[url], url, TIMEOUT_CAUSE)
        self.assertEqual(answers["batch"].status, 200, answers["batch"])
        self.assertEqual(answers["batch"].json(), [])
        self.assertEqual(self.svc.log_text().count(f"(code: 9XKJ3D4C): Get \"{slow[0]}\": {TIMEOUT_CAUSE}"), 2)
        self.assert_still_serving()


if __name__ == "__main__":
    unittest.main(verbosity=2)
