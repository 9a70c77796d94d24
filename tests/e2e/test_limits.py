"""Caps on what one request may cost: content-coding chains, target text length and redirect
chains. Each row shows the answer at the cap and just past it."""

import gzip
import json
import unittest

from harness import Service, Target, post_json, recv_head, request

SINGLE = "/http/response-time/single"
PING = "/ping/single"


def gzipped(data, layers):
    for _ in range(layers):
        data = gzip.compress(data)
    return data


def self_redirect(conn, head):
    """Answers every request on the connection with a redirect to the same path, keeping it open,
    so that a chain costs one connection however long it runs."""
    while True:
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")
        if recv_head(conn) is None:
            return


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = Target()  # accepts and closes: alive for ping
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.target.close()
        cls.svc.stop()

    def test_content_coding_chain(self):
        body = json.dumps({"host": f"target.test:{self.target.port}"}).encode()
        for layers, status in [(4, 200), (5, 500), (60, 500)]:
            with self.subTest(layers=layers):
                r = request("POST", PING, body=gzipped(body, layers),
                            headers=[("Content-Encoding", ", ".join(["gzip"] * layers))])
                self.assertEqual(r.status, status, r)
                if status == 500:
                    self.assertEqual(r.body, b"Error parsing request")
                else:
                    self.assertTrue(r.json()["alive"], r)

    def test_target_text_length(self):
        port = self.target.port
        for path, make in [(PING, lambda h: {"host": h}), (SINGLE, lambda h: {"host": "http://" + h, "id": "x"})]:
            for extra, refused in [(0, False), (1, True)]:
                with self.subTest(path=path, extra=extra):
                    prefix = "http://" if path == SINGLE else ""
                    # The whole text as sent is measured, scheme and port included.
                    name = "target.test:%d" % port
                    pad = 65536 - len(prefix) - len(name) - 1 + extra
                    host = name + "/" + "a" * pad
                    r = post_json(path, make(host))
                    if refused:
                        self.assertEqual((r.status, r.body), (500, b"address longer than 65536 bytes"), r)
                    else:
                        self.assertNotEqual(r.body, b"address longer than 65536 bytes", r)
        # The refused text itself is never copied into the log, only the reason.
        self.assertIn("Error occurred (code: 5NPU80BT): address longer than 65536 bytes\n", self.svc.log_text())

    def test_redirect_limit_past_the_most_counts_as_the_most(self):
        with Target(handler=self_redirect) as loop:
            r = post_json(SINGLE, {"host": f"http://target.test:{loop.port}/loop", "id": "l",
                                   "config": {"follow_redirects": True, "follow_redirects_limit": 1_000_000_000}},
                          timeout=300)
        self.assertEqual(r.status, 200, r)
        body = r.json()
        self.assertEqual((body["status_code"], len(body["redirects"])), (302, 10_000))
        # One address-log row per hop taken apart: the first request and every redirect.
        rows = [row for row in self.svc.csv_text().splitlines() if f":{loop.port}/loop," in row]
        self.assertEqual(len(rows), 10_001)


if __name__ == "__main__":
    unittest.main(verbosity=2)
