"""Per-probe detail (?detail=1) end to end: local targets that make one phase slow or fail in turn
(a slow name server, a listener that holds back its accept queue, TLS targets with an expired
certificate, a wrong name and an unknown CA, a target that stalls before its head, a redirect hop
that fails), each asserting the phase that grew or failed, the sum rule, and that a failed batch
item carries the text the single endpoint answers. The phase metrics are read off /metrics.

Names under slow.detail.test resolve through tests/e2e/fake_dns.py after a delay; gone.detail.test
does not exist there. dual.test has an IPv6 and an IPv4 address, of which only the IPv4 one listens.
"""

import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from fake_dns import FakeDns, use_fake_dns
from harness import Service, Target, TestPki, answer, post_json, read_response, recv_head, refusing_port, tls_context, use_hosts

SINGLE = "/http/response-time/single"
MULTI = "/http/response-time/multi"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CERTS = tempfile.mkdtemp(prefix="hostprobe-detail-certs-")
DNS_DELAY = 0.3
PHASES = ["dns", "connect", "tls", "write", "first_byte", "head"]
METRICS_PORT = 9101


def make_certs():
    """ca.pem (trusted), srv.pem (ssl.test by ca, 2 days), old.pem (ssl.test by ca, expired a day
    ago), rogue.pem (ssl.test by a CA nobody trusts)."""
    pki = TestPki(CERTS)
    pki.ca("ca", subject="/CN=detail CA")
    pki.ca("rogue-ca", subject="/CN=rogue CA")
    for name, issuer, days in [("srv", "ca", 2), ("old", "ca", -1), ("rogue", "rogue-ca", 2)]:
        pki.leaf(name, issuer, "subjectAltName=DNS:ssl.test,DNS:alt.ssl.test\n", days=days)


def tls_target(name, handler=None):
    return Target(handler=handler or answer("200 OK"),
                  tls=tls_context(os.path.join(CERTS, f"{name}.pem"), os.path.join(CERTS, f"{name}.key")))


class HeldAccept:
    """A listener whose accept queue is full when a probe's SYN arrives, so the kernel drops it and
    the client sends it again a second later (RFC 6298): its connect phase grows. The queue is
    emptied after `hold` seconds; connections are then answered by `handler` (or closed)."""

    def __init__(self, handler=None, hold=0.3):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        # listen(0) queues one connection; a second waits as a half-open one. Two fill it.
        for _ in range(2):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(s)
        time.sleep(0.05)
        self.handler = handler
        self.hold = hold
        self._closed = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        time.sleep(self.hold)
        while not self._closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            try:
                conn.settimeout(5)
                if self.handler is None:
                    return
                head = recv_head(conn)
                if head is None:
                    return
                self.handler(conn, head)
            except OSError:
                pass

    def close(self):
        self._closed = True
        self.sock.close()
        for s in self.fillers:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def micros(ms):
    return round(ms * 1000)


def setUpModule():
    make_certs()
    subprocess.run(["mount", "--bind", os.path.join(CERTS, "ca.pem"), BUNDLE], check=True)
    with open("/etc/hosts") as f:
        hosts = f.read()
    use_hosts(hosts + "::1 dual.test\n127.0.0.1 dual.test\n")
    use_fake_dns()


def tearDownModule():
    subprocess.run(["umount", BUNDLE], check=False)


class Detail(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dns = FakeDns(delay=DNS_DELAY, missing="gone.detail.test").__enter__()
        cls.svc = Service(env={"HOSTPROBE_METRICS_LISTEN": f"127.0.0.1:{METRICS_PORT}"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.dns.__exit__(None, None, None)

    def assertSumRule(self, phases, number=None):
        """The phases that ran add up to total_ms exactly (in microseconds), and the record's own
        whole milliseconds are total_ms rounded down."""
        ran = [micros(phases[p + "_ms"]) for p in PHASES if p + "_ms" in phases]
        self.assertEqual(sum(ran), micros(phases["total_ms"]), phases)
        if number is not None:
            self.assertEqual(number, micros(phases["total_ms"]) // 1000, phases)

    def largest_phase(self, phases):
        return max((p for p in PHASES if p + "_ms" in phases), key=lambda p: phases[p + "_ms"])

    def fetch(self, url, follow=False, limit=0):
        """The single answer with detail, the single answer's text without it, and the item of a
        one-item batch with detail."""
        item = {"host": url, "id": "x", "config": {"follow_redirects": follow, "follow_redirects_limit": limit}}
        single = post_json(SINGLE + "?detail=1", item)
        plain = post_json(SINGLE, item)
        batch = post_json(MULTI + "?detail=1", [item])
        self.assertEqual(batch.status, 200, batch)
        self.assertEqual(len(batch.json()), 1, batch)
        return single, plain, batch.json()[0]

    def test_response_time_phases_that_grow(self):
        def stalling(conn, _head):
            time.sleep(0.5)
            answer("200 OK", body=b"late")(conn, _head)

        # Each row's target is made just before its probes: a held accept queue is held from then.
        rows = [
            ("slow name server", lambda: Target(handler=answer("200 OK", body=b"hello")), "slow.detail.test", "dns",
             DNS_DELAY * 0.8),
            ("accept queue full", lambda: HeldAccept(handler=answer("200 OK")), "target.test", "connect", 0.8),
            ("stall before the head", lambda: Target(handler=stalling), "target.test", "first_byte", 0.45),
        ]
        for name, make, host, phase, at_least in rows:
            with self.subTest(name), make() as target:
                single, _, item = self.fetch(f"http://{host}:{target.port}/")
                self.assertEqual(single.status, 200, single)
                body = single.json()
                self.assertEqual(list(body)[-1], "detail")
                hop = body["detail"]["requests"][-1]
                self.assertSumRule(hop, body["response_time"])
                self.assertEqual(self.largest_phase(hop), phase, hop)
                self.assertGreaterEqual(hop[phase + "_ms"], at_least * 1000, hop)
                self.assertEqual((hop["address"], hop["family"], hop["http_version"]),
                                 ("127.0.0.1", "ipv4", "HTTP/1.1"))
                self.assertEqual(item["detail"]["requests"][-1]["status_code"], 200)
                self.assertNotIn("phase", item["detail"])

    def test_response_time_failures_by_phase(self):
        ok = Target(handler=answer("200 OK"))
        refused, refused_port = refusing_port()
        hop_to_refused = Target(handler=answer("302 Found", [("Location", f"http://b.target.test:{refused_port}/b")]))
        no_location = Target(handler=answer("302 Found"))
        expired, wrong, rogue = tls_target("old"), tls_target("srv"), tls_target("rogue")
        try:
            rows = [
                ("unparsable", "http://127.0.0.1/", False, "parse", 0),
                ("no such name", f"http://gone.detail.test:{ok.port}/", False, "dns", 1),
                ("refused", f"http://target.test:{refused_port}/", False, "connect", 1),
                ("expired certificate", f"https://ssl.test:{expired.port}/", False, "tls", 1),
                ("wrong name", f"https://wrong.test:{wrong.port}/", False, "tls", 1),
                ("unknown CA", f"https://ssl.test:{rogue.port}/", False, "tls", 1),
                ("redirect hop refused", f"http://a.target.test:{hop_to_refused.port}/a", True, "connect", 2),
                ("redirect without Location", f"http://target.test:{no_location.port}/", True, "redirect", 1),
            ]
            for name, url, follow, phase, sent in rows:
                with self.subTest(name):
                    single, plain, item = self.fetch(url, follow, 3)
                    # The single endpoint answers as without detail: 500 and the error's text.
                    self.assertEqual((single.status, single.text), (500, plain.text))
                    detail = item["detail"]
                    self.assertEqual((item["id"], item["original_host"]), ("x", url))
                    self.assertEqual((detail["phase"], detail["error"]), (phase, plain.text), item)
                    self.assertEqual(len(detail["requests"]), sent, item)
                    for hop in detail["requests"]:
                        self.assertSumRule(hop)
            self.assertEqual(item["redirects"], [])
            item = self.fetch(f"http://a.target.test:{hop_to_refused.port}/a", True, 3)[2]
            self.assertEqual(item["host"], f"http://b.target.test:{refused_port}/b")
            self.assertEqual(item["redirects"], [item["host"]])
            self.assertEqual(item["detail"]["requests"][0]["status_code"], 302)
            self.assertEqual(item["detail"]["requests"][1]["attempts"][0]["address"], "127.0.0.1")
        finally:
            refused.close()
            for t in (ok, hop_to_refused, no_location, expired, wrong, rogue):
                t.close()

    def test_tls_facts(self):
        good, expired, wrong, rogue = tls_target("srv"), tls_target("old"), tls_target("srv"), tls_target("rogue")
        try:
            body = post_json(SINGLE + "?detail=1", {"host": f"https://ssl.test:{good.port}/"}).json()
            hop = body["detail"]["requests"][0]
            self.assertSumRule(hop, body["response_time"])
            self.assertGreater(hop["tls_ms"], 0)
            tls = hop["tls"]
            self.assertEqual(tls["version"], "TLSv1.3")
            self.assertTrue(tls["cipher"].startswith("TLS_"), tls)
            self.assertIs(tls["verified"], True)
            self.assertNotIn("verify_error", tls)
            self.assertEqual((tls["subject"], tls["issuer"]), ("CN=ssl.test", "CN=detail CA"))
            self.assertEqual(tls["dns_names"], ["ssl.test", "alt.ssl.test"])
            self.assertEqual(tls["days_left"], 1)  # two days from now, less the seconds since
            self.assertRegex(tls["not_after"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertLess(tls["not_before"], tls["not_after"])
            # The server sent only its leaf.
            self.assertEqual(tls["chain_earliest_not_after"], tls["not_after"])

            cases = [(f"https://ssl.test:{expired.port}/", "certificate has expired", -1),
                     (f"https://wrong.test:{wrong.port}/", "hostname mismatch", 1),
                     (f"https://ssl.test:{rogue.port}/", "unable to get local issuer certificate", 1)]
            # Whole days, truncated toward zero: expired a day (and a few seconds) ago is -1.
            items = [{"host": url, "id": url} for url, _, _ in cases]
            by_id = {i["id"]: i for i in post_json(MULTI + "?detail=1", items).json()}
            for url, why, days in cases:
                tls = by_id[url]["detail"]["requests"][0]["tls"]
                self.assertEqual((tls["verified"], tls["verify_error"], tls["version"]), (False, why, ""), url)
                self.assertEqual((tls["subject"], tls["days_left"]), ("CN=ssl.test", days), url)
        finally:
            for t in (good, expired, wrong, rogue):
                t.close()

    def test_redirect_chain_and_reused_connection(self):
        def h(conn, head):
            if head.startswith(b"GET /start"):
                # No body: the connection goes back to the pool for the next hop.
                conn.sendall(b"HTTP/1.1 301 Moved\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n")
                head = conn.recv(65536)
            if head:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

        with Target(handler=h) as t:
            body = post_json(SINGLE + "?detail=1", {"host": f"http://target.test:{t.port}/start", "config": {
                "follow_redirects": True, "follow_redirects_limit": 2}}).json()
        first, second = body["detail"]["requests"]
        self.assertEqual((first["reused"], first["status_code"]), (False, 301))
        self.assertIn("dns_ms", first)
        self.assertEqual((second["reused"], second["status_code"], second["address"]), (True, 200, "127.0.0.1"))
        self.assertNotIn("dns_ms", second)
        self.assertNotIn("connect_ms", second)
        self.assertSumRule(second, body["response_time"])
        self.assertEqual(second["head_bytes"], len(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"))

    def test_ping_phases_and_attempts(self):
        listener = Target()
        v4only = Target(port=0)
        refused, refused_port = refusing_port()
        try:
            rows = [("slow name server", Target, "slow.detail.test", "dns", DNS_DELAY * 0.8),
                    ("accept queue full", HeldAccept, "target.test", "connect", 0.8)]
            for name, make, name_only, phase, at_least in rows:
                with self.subTest(name), make() as target:
                    host = f"{name_only}:{target.port}"
                    body = post_json("/ping/single?detail=1", {"host": host}).json()
                    detail = body["detail"]
                    self.assertSumRule(detail, body["ping"])
                    self.assertGreaterEqual(detail[phase + "_ms"], at_least * 1000, detail)
                    self.assertEqual((detail["address"], detail["port"]), ("127.0.0.1", int(host.split(":")[1])))

            body = post_json("/ping/single?detail=true", {"host": f"dual.test:{v4only.port}"}).json()
            detail = body["detail"]
            self.assertTrue(body["alive"])
            self.assertEqual((detail["address"], detail["family"]), ("127.0.0.1", "ipv4"))
            self.assertEqual(detail["attempts"], [
                {"address": "::1", "error": f"dial tcp [::1]:{v4only.port}: connect: connection refused"},
                {"address": "127.0.0.1"}])
            self.assertSumRule(detail, body["ping"])

            items = [{"host": f"target.test:{listener.port}"}, {"host": f"a.target.test:{refused_port}"},
                     {"host": "target.test:70000"}]
            got = post_json("/ping/multi?detail=1", items).json()
            by_host = {i["host"]: i for i in got}
            self.assertEqual(len(got), 3)
            self.assertTrue(by_host[f"target.test:{listener.port}"]["alive"])
            gone = by_host[f"a.target.test:{refused_port}"]
            self.assertEqual((gone["alive"], gone["ping"]), (False, -1))
            self.assertEqual(gone["detail"]["attempts"][0]["error"],
                             f"dial tcp 127.0.0.1:{refused_port}: connect: connection refused")
            self.assertNotIn("phase", gone["detail"])
            bad = by_host["target.test:70000"]["detail"]
            self.assertEqual((bad["phase"], bad["error"]), ("parse", "dial tcp: address 70000: invalid port"))
            for item in got:
                self.assertSumRule(item["detail"], item["ping"] if item["alive"] else None)
            # Without the parameter the failed item is left out, as always.
            self.assertEqual(len(post_json("/ping/multi", items).json()), 2)

            # A target the parser rejects fails a batch without detail as a whole; with detail it is
            # answered, with the single endpoint's text, and the items behind it are still probed.
            unparsable = "target.test:http"
            single = post_json("/ping/single", {"host": unparsable})
            self.assertEqual(single.status, 500)
            with_bad = [{"host": unparsable}] + items
            whole = post_json("/ping/multi", with_bad)
            self.assertEqual((whole.status, whole.body), (500, single.body))
            got = post_json("/ping/multi?detail=1", with_bad).json()
            self.assertEqual(len(got), 4)
            rejected = [i for i in got if i["host"] == unparsable]
            self.assertEqual(len(rejected), 1)
            self.assertEqual((rejected[0]["alive"], rejected[0]["ping"]), (False, 0))
            self.assertEqual((rejected[0]["detail"]["phase"], rejected[0]["detail"]["error"]), ("parse", single.body.decode()))
            self.assertTrue(by_host[f"target.test:{listener.port}"]["alive"])
        finally:
            refused.close()
            for t in (listener, v4only):
                t.close()

    def test_parameter_values(self):
        with Target() as listener:
            body = {"host": f"target.test:{listener.port}"}
            for query, has_detail in [("", False), ("?detail=0", False), ("?detail=false", False), ("?x=1", False),
                                      ("?detail", True), ("?detail=", True), ("?a=b&detail=1", True),
                                      ("?de%74ail=tru%65", True), ("?detail=1&detail=0", True)]:
                r = post_json("/ping/single" + query, body)
                self.assertEqual(r.status, 200, (query, r))
                self.assertEqual("detail" in r.json(), has_detail, query)
            for query in ["?detail=yes", "?detail=TRUE", "?detail=2"]:
                r = post_json("/ping/single" + query, body)
                self.assertEqual((r.status, r.text), (400, "detail must be 1, true, 0 or false"), query)

    def test_phase_metrics(self):
        refused, refused_port = refusing_port()
        try:
            with Target(handler=answer("200 OK")) as t:
                post_json(SINGLE, {"host": f"http://target.test:{t.port}/"})
            post_json(SINGLE, {"host": f"http://target.test:{refused_port}/"})
            post_json(MULTI, [{"host": f"http://target.test:{refused_port}/"}])
        finally:
            refused.close()
        with socket.create_connection(("127.0.0.1", METRICS_PORT), timeout=10) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n")
            text = read_response(s).text
        for phase in ["dns", "connect", "write", "first_byte", "head"]:
            m = re.search(r'^hostprobe_probe_phase_seconds_count\{kind="response_time",phase="%s"\} (\d+)$' % phase,
                          text, re.M)
            self.assertTrue(m and int(m.group(1)) >= 1, phase)
        m = re.search(r'^hostprobe_probe_failures_total\{kind="response_time",phase="connect"\} (\d+)$', text, re.M)
        self.assertTrue(m and int(m.group(1)) >= 2, text)
        self.assertRegex(text, r'(?m)^hostprobe_probe_phase_seconds_count\{kind="ping",phase="connect"\} \d+$')
        self.assertNotRegex(text, r'kind="ping",phase="tls"')


if __name__ == "__main__":
    unittest.main()
