"""The response-time endpoints end to end: the built service probes loopback targets whose names
tests/e2e/hosts maps to 127.0.0.1, and the tests look at the answers, at what the targets received,
and at the service's log, CSV rows and standard error.

HTTPS targets use certificates made here with the openssl CLI; the test CA is bind-mounted over the
system bundle inside this test's private mount namespace before the service starts.
"""

import base64
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Service, Target, TestPki, answer, post_json, tls_context, track

SINGLE = "/http/response-time/single"
MULTI = "/http/response-time/multi"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CERTS = tempfile.mkdtemp(prefix="hostprobe-certs-")


def make_certs():
    pki = TestPki(CERTS)
    pki.ca("ca", subject="/CN=hostprobe test CA", days=2)
    pki.leaf("srv", "ca", "subjectAltName=DNS:ssl.test\n")
    pki.openssl("req", "-x509", *pki.EC, "-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=ssl.test",
                "-addext", "subjectAltName=DNS:ssl.test")


def tls_target(cert, key):
    """A loopback HTTPS target answering 200 OK; its requests are the heads that got through."""
    return Target(handler=answer("200 OK"), tls=tls_context(os.path.join(CERTS, cert), os.path.join(CERTS, key)))


def raw_answer(data, delay=0.0):
    """A Target handler that sends exactly `data` (bytes) after `delay` seconds."""
    def h(conn, _head):
        if delay:
            time.sleep(delay)
        conn.sendall(data)
    return h


def silent(conn, _head):
    """A Target handler that never answers: it waits until the client gives up."""
    while conn.recv(4096):
        pass


def single(host, follow=False, limit=0, ident="id-1"):
    return post_json(SINGLE, {"host": host, "id": ident,
                              "config": {"follow_redirects": follow, "follow_redirects_limit": limit}})


def setUpModule():
    make_certs()
    subprocess.run(["mount", "--bind", os.path.join(CERTS, "ca.pem"), BUNDLE], check=True)


def tearDownModule():
    subprocess.run(["umount", BUNDLE], check=False)


class ResponseTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_answer_fields_and_status_text_as_sent(self):
        cases = [
            (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "200 OK"),
            (b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "200"),
            (b"HTTP/1.0 404 Not  Found <here>\r\n\r\n", 404, "404 Not  Found <here>"),
        ]
        for data, code, text in cases:
            with Target(handler=raw_answer(data)) as t:
                url = f"http://target.test:{t.port}/p?q=1"
                r = single(url, ident="a\tb")
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.header("Content-Type"), "application/json")
                body = r.json()
                self.assertEqual(list(body), ["id", "original_host", "host", "status_code", "status_text",
                                              "response_time", "redirects"])
                self.assertEqual(body["id"], "a\tb")
                self.assertEqual(body["original_host"], url)
                self.assertEqual(body["host"], url)
                self.assertEqual(body["status_code"], code)
                self.assertEqual(body["status_text"], text)
                self.assertIsInstance(body["response_time"], int)
                self.assertGreaterEqual(body["response_time"], 0)
                self.assertEqual(body["redirects"], [])
                if "<" in text:
                    self.assertIn(b"\\u003chere\\u003e", r.body)

    def test_request_the_target_receives(self):
        with Target(handler=answer("204 No Content")) as t:
            r = single(f"http://target.test:{t.port}/a%20b/c?x=1&y=2#frag")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(t.requests, [
                f"GET /a%20b/c?x=1&y=2 HTTP/1.1\r\nHost: target.test:{t.port}\r\n"
                "User-Agent: pelora fetcher/v1.0\r\nAccept-Encoding: gzip\r\n\r\n".encode()])
        with Target(handler=answer("200 OK")) as t:
            self.assertEqual(single(f"http://www.example.test:{t.port}").status, 200)
            self.assertTrue(t.requests[0].startswith(
                f"GET / HTTP/1.1\r\nHost: www.example.test:{t.port}\r\n".encode()), t.requests)

    def test_credentials_from_user_information(self):
        with Target(handler=answer("200 OK")) as t:
            self.assertEqual(single(f"http://alice:s3cr:et@target.test:{t.port}/").status, 200)
            self.assertEqual(single(f"http://bob@target.test:{t.port}/").status, 200)
            heads = [h.decode() for h in t.requests]
        self.assertIn("\r\nAuthorization: Basic " + base64.b64encode(b"alice:s3cr:et").decode() + "\r\n", heads[0])
        # A user name alone: the client's own credentials from the URL, with an empty password.
        self.assertIn("\r\nAuthorization: Basic " + base64.b64encode(b"bob:").decode() + "\r\n", heads[1])
        self.assertNotIn("s3cr:et", self.svc.log_text() + self.svc.csv_text())

    def chain(self):
        """Targets A -> B -> C -> D on a.target.test, b.target.test, target.test and example.test."""
        d = Target(handler=answer("200 OK"))
        c = Target(handler=answer("307 Temporary Redirect", [("Location", f"http://example.test:{d.port}/d")]))
        b = Target(handler=answer("301 Moved Permanently", [("Location", f"http://target.test:{c.port}/c")]))
        a = Target(handler=answer("302 Found", [("Location", f"http://b.target.test:{b.port}/b")]))
        urls = [f"http://a.target.test:{a.port}/a", f"http://b.target.test:{b.port}/b",
                f"http://target.test:{c.port}/c", f"http://example.test:{d.port}/d"]
        return [a, b, c, d], urls

    def test_redirect_chain_with_limits(self):
        for follow, limit, sent, final, code in [(True, 0, 1, 0, 302), (False, 10, 1, 0, 302), (True, 2, 3, 2, 307),
                                                 (True, 10, 4, 3, 200)]:
            targets, urls = self.chain()
            try:
                r = single(urls[0], follow, limit)
                self.assertEqual(r.status, 200, r)
                body = r.json()
                self.assertEqual([len(t.requests) for t in targets], [1] * sent + [0] * (4 - sent))
                self.assertEqual(body["original_host"], urls[0])
                self.assertEqual(body["host"], urls[final])
                self.assertEqual(body["status_code"], code)
                self.assertEqual(body["redirects"], urls[1:final + 1])
            finally:
                for t in targets:
                    t.close()

    def test_loop_between_two_urls(self):
        ports = {}
        a = Target(handler=lambda conn, head: answer("302 Found", [("Location", f"http://b.example.test:{ports['b']}/")])(conn, head))
        b = Target(handler=lambda conn, head: answer("302 Found", [("Location", f"http://a.example.test:{ports['a']}/")])(conn, head))
        ports.update(a=a.port, b=b.port)
        try:
            r = single(f"http://a.example.test:{a.port}/", True, 5)
            self.assertEqual(r.status, 200, r)
            body = r.json()
            self.assertEqual(len(a.requests) + len(b.requests), 6)
            self.assertEqual(len(body["redirects"]), 5)
            self.assertEqual(body["host"], f"http://b.example.test:{b.port}/")
            self.assertEqual(body["status_code"], 302)
        finally:
            a.close()
            b.close()

    def test_relative_location(self):
        def h(conn, head):
            if head.startswith(b"GET /start"):
                answer("302 Found", [("Location", "/next?x=1")])(conn, head)
            else:
                answer("200 OK")(conn, head)
        with Target(handler=h) as t:
            r = single(f"http://target.test:{t.port}/start/here", True, 3)
            body = r.json()
            self.assertEqual(body["redirects"], [f"http://target.test:{t.port}/next?x=1"])
            self.assertEqual(body["host"], f"http://target.test:{t.port}/next?x=1")
            self.assertEqual(len(t.requests), 2)

    def test_redirect_without_location(self):
        with Target(handler=answer("303 See Other")) as t:
            url = f"http://target.test:{t.port}/"
            plain = single(url, False, 5)
            self.assertEqual(plain.status, 200)
            self.assertEqual(plain.json()["status_code"], 303)
            followed = single(url, True, 5)
            self.assertEqual(followed.status, 500)
            self.assertEqual(followed.text, "http: no Location header in response")
            self.assertIn("[ERROR] Error occurred (code: D3MWOQ8F): http: no Location header in response\n",
                          self.svc.log_text())

    def test_unparsable_location_fails_at_sending(self):
        with Target(handler=answer("301 Moved Permanently", [("Location", "/a%zz")])) as t:
            url = f"http://target.test:{t.port}/"
            r = single(url, False, 0)
            self.assertEqual(r.status, 500)
            self.assertEqual(r.text, f'Get "{url}": failed to parse Location header "/a%zz": '
                                     'parse "/a%zz": invalid URL escape "%zz"')

    def test_target_without_scheme(self):
        r = single("example.com")
        self.assertEqual(r.status, 500)
        self.assertEqual(r.text, 'Get "example.com": unsupported protocol scheme ""')
        self.assertIn('(code: 9XKJ3D4C): Get "example.com": unsupported protocol scheme ""\n', self.svc.log_text())

    def test_ip_literal_target_fails_in_the_parser(self):
        with Target(handler=answer("200 OK")) as t:
            r = single(f"http://127.0.0.1:{t.port}/")
            self.assertEqual(r.status, 500)
            self.assertIn('cannot derive eTLD+1 for domain "127.0.0.1"', r.text)
            self.assertIn(f"(code: 5NPU80BT): {r.text}\n", self.svc.log_text())
            self.assertEqual(t.requests, [])

    def test_unbuildable_request_is_masked(self):
        r = single("http://carol:hunter2@target.test:1/%zz")
        self.assertEqual(r.status, 500)
        self.assertEqual(r.text, 'parse "http://carol:***@target.test:1/%zz": invalid URL escape "%zz"')
        log = self.svc.log_text()
        self.assertIn("(code: RXIIYPEE)", log)
        self.assertNotIn("hunter2", log)

    def test_refused_connection(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        r = single(f"http://target.test:{port}/")
        self.assertEqual(r.status, 500)
        self.assertEqual(r.text, f'Get "http://target.test:{port}/": dial tcp 127.0.0.1:{port}: connect: '
                                 'connection refused')

    def test_ipv6_target(self):
        with Target(host="::1", family=socket.AF_INET6, handler=answer("200 OK")) as t:
            r = single(f"http://v6only.test:{t.port}/six")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.json()["status_code"], 200)
            self.assertTrue(t.requests[0].startswith(f"GET /six HTTP/1.1\r\nHost: v6only.test:{t.port}\r\n".encode()))
        s = socket.socket(socket.AF_INET6)
        s.bind(("::1", 0))
        port = s.getsockname()[1]
        s.close()
        r = single(f"http://v6only.test:{port}/six")
        self.assertEqual(r.status, 500)
        self.assertEqual(r.text, f'Get "http://v6only.test:{port}/six": dial tcp [::1]:{port}: connect: '
                                 'connection refused')

    def test_https_verification(self):
        good = tls_target("srv.pem", "srv.key")
        self_signed = tls_target("self.pem", "self.key")
        try:
            r = single(f"https://ssl.test:{good.port}/")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.json()["status_text"], "200 OK")
            self.assertTrue(good.requests[0].startswith(f"GET / HTTP/1.1\r\nHost: ssl.test:{good.port}\r\n".encode()))

            r = single(f"https://wrong.test:{good.port}/")
            self.assertEqual(r.status, 500)
            self.assertEqual(r.text, f'Get "https://wrong.test:{good.port}/": tls: failed to verify certificate: '
                                     'x509: certificate is valid for ssl.test, not wrong.test')
            r = single(f"https://ssl.test:{self_signed.port}/")
            self.assertEqual(r.status, 500)
            self.assertEqual(r.text, f'Get "https://ssl.test:{self_signed.port}/": tls: failed to verify '
                                     'certificate: x509: certificate signed by unknown authority')
            self.assertEqual(len(good.requests), 1)
            self.assertEqual(self_signed.requests, [])
            self.assertEqual(self.svc.log_text().count("(code: 9XKJ3D4C): Get \"https://"), 2)
        finally:
            good.close()
            self_signed.close()

    def test_target_that_never_answers(self):
        with Target(handler=silent) as t:
            url = f"http://target.test:{t.port}/hang"
            r = single(url)
            self.assertEqual(r.status, 500)
            self.assertEqual(r.text, f'Get "{url}": net/http: timeout awaiting response headers')
            self.assertEqual(len(t.requests), 1)

    def test_request_checks(self):
        r = post_json(SINGLE, {"id": "x"})
        self.assertEqual((r.status, r.text), (400, "Host is required"))
        r = post_json(SINGLE, "{")
        self.assertEqual((r.status, r.text), (500, "Error parsing request"))
        r = post_json(MULTI, [])
        self.assertEqual((r.status, r.text), (400, "At least one host is required"))
        r = post_json(MULTI, "null")
        self.assertEqual((r.status, r.text), (400, "At least one host is required"))
        r = post_json(MULTI, {"host": "http://target.test/"})
        self.assertEqual((r.status, r.text), (500, "Error parsing request"))

    def test_batch_in_finishing_order(self):
        slow = Target(handler=answer("200 OK", delay=1.0))
        fast = Target(handler=answer("201 Created"))
        hop = Target(handler=answer("302 Found", [("Location", f"http://fast.test:{fast.port}/")]))
        try:
            items = [
                {"host": f"http://slow.test:{slow.port}/", "id": "slow"},
                {"host": "", "id": "empty"},
                {"host": f"http://fast.test:{fast.port}/", "id": "fast"},
                {"host": f"http://beta.test:{hop.port}/", "id": "hop",
                 "config": {"follow_redirects": True, "follow_redirects_limit": 1}},
            ]
            r = post_json(MULTI, items)
            self.assertEqual(r.status, 200, r)
            body = r.json()
            self.assertEqual(sorted(x["id"] for x in body), ["fast", "hop", "slow"])
            self.assertEqual(body[-1]["id"], "slow")
            by_id = {x["id"]: x for x in body}
            self.assertEqual(by_id["hop"]["original_host"], f"http://beta.test:{hop.port}/")
            self.assertEqual(by_id["hop"]["host"], f"http://fast.test:{fast.port}/")
            self.assertEqual(by_id["hop"]["redirects"], [f"http://fast.test:{fast.port}/"])
            self.assertEqual(by_id["fast"]["status_text"], "201 Created")
        finally:
            for t in (slow, fast, hop):
                t.close()

    def test_batch_where_every_item_fails(self):
        r = post_json(MULTI, [{"host": ""}, {"host": "http://127.0.0.1/"}])
        self.assertEqual((r.status, r.body), (200, b"[]"))


class StandardError(unittest.TestCase):
    """Failed batch items on standard error, and no password anywhere the service writes."""

    def test_lines_and_secrets(self):
        svc = Service().start()
        try:
            with Target(handler=answer("302 Found", [("Location", "/%zz")])) as t:
                items = [
                    {"host": f"http://dave:pa55word@gamma.test:{t.port}/", "id": "1",
                     "config": {"follow_redirects": True, "follow_redirects_limit": 2}},
                    {"host": "http://erin:pa55word@gamma.test:1/%zz", "id": "2"},
                    {"host": "erin:pa55word@gamma.test:1", "id": "3"},
                    {"host": "example.com", "id": "4"},
                ]
                r = post_json(MULTI, items)
                self.assertEqual((r.status, r.body), (200, b"[]"))
        finally:
            _, out, err = svc.stop()
        self.assertEqual(out, b"")
        lines = err.decode().splitlines(keepends=True)
        self.assertEqual(len(lines), 4, err)
        stamp = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$")
        texts = sorted(stamp.match(line).group(1) for line in lines)
        self.assertIn('Get "example.com": unsupported protocol scheme ""', texts)
        self.assertIn('parse "http://erin:***@gamma.test:1/%zz": invalid URL escape "%zz"', texts)
        self.assertIn('Get "erin:***@gamma.test:1": unsupported protocol scheme "erin"', texts)
        for where in (err.decode(), svc.log_text(), svc.csv_text()):
            self.assertNotIn("pa55word", where)


if __name__ == "__main__":
    unittest.main(verbosity=2)
