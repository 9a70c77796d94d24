"""The request pipeline seen from outside: Basic authentication refusals, the two severity-log
entries per authenticated request, and the per-address rate limit with its headers."""

import base64
import re
import unittest

from harness import Service, basic_auth, next_source, request

STAMP = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[INFO\] "
OPEN = re.compile("^" + STAMP + r"-> \((\d+)\) \[([^\]]*)\] (.*)$")
CLOSE = re.compile("^" + STAMP + r"<- \((\d+)\) \[([^\]]*)\] (.*) :: (\d+) / (\S+)$")
DURATION = re.compile(r"^(0s|\d+ns|\d+(\.\d+)?(µs|ms|s))$")
RATE_HEADERS = ("X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Reset")


def entries(svc, path):
    """The pipeline's log entries for one request path, in file order, as
    ("open", id, method) or ("close", id, method, status, duration)."""
    found = []
    for line in svc.log_text().splitlines():
        m = OPEN.match(line)
        if m and m.group(3) == path:
            found.append(("open", m.group(1), m.group(2)))
            continue
        m = CLOSE.match(line)
        if m and m.group(3) == path:
            found.append(("close", m.group(1), m.group(2), int(m.group(4)), m.group(5)))
    return found


class Pipeline(unittest.TestCase):
    svc = None

    @classmethod
    def setUpClass(cls):
        # "admin:" + this password is 20 bytes, so its Base64 ends in padding that a test can drop.
        cls.svc = Service(password="pipeline-pass1").start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def credentials(self):
        return base64.b64encode(f"{self.svc.user}:{self.svc.password}".encode()).decode()

    def test_refusal_is_exact_unlogged_and_the_same_for_every_failure(self):
        right = self.credentials()
        self.assertTrue(right.endswith("="))
        refused = [
            False,                                        # no header
            "Basic ",                                     # scheme alone
            "Basic  " + right,                            # two blanks
            "Bearer " + right,                            # other scheme
            "Basic " + right.rstrip("="),                 # padding left out
            basic_auth(self.svc.user, "wrong"),
            basic_auth(self.svc.user.upper(), self.svc.password),
            basic_auth(self.svc.user, ""),
            "Basic " + base64.b64encode(b"no-colon").decode(),
        ]
        for i, auth in enumerate(refused):
            with self.subTest(authorization=auth):
                r = request("GET", f"/refused-{i}", auth=auth)
                self.assertIsNotNone(r)
                self.assertEqual(r.status_line, "HTTP/1.1 401 Unauthorized")
                self.assertEqual(r.header_names,
                                 ["Date", "Content-Type", "Content-Length", "WWW-Authenticate", "Connection"])
                self.assertEqual(r.header("WWW-Authenticate"), "basic realm=Restricted")
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.body, b"Unauthorized")
                self.assertEqual(entries(self.svc, f"/refused-{i}"), [])

    def test_scheme_in_any_letter_case_is_admitted(self):
        for scheme in ("BASIC", "bAsIc", "basic"):
            with self.subTest(scheme=scheme):
                r = request("GET", "/robots.txt", auth=f"{scheme} {self.credentials()}")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b"User-Agent: *\nDisallow: /")

    def test_refused_requests_are_never_counted(self):
        source = next_source()
        for _ in range(25):
            r = request("GET", "/llms.txt", auth=False, source=source)
            self.assertEqual(r.status, 401)
            self.assertIsNone(r.header("Retry-After"))
        r = request("GET", "/llms.txt", source=source)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("X-RateLimit-Remaining"), "9")
        self.assertEqual(r.header("X-RateLimit-Reset"), "10")

    def test_authenticated_request_leaves_two_entries_with_one_id(self):
        r = request("HEAD", "/robots.txt/")
        self.assertEqual(r.status, 200)
        found = entries(self.svc, "/robots.txt/")
        self.assertEqual(len(found), 2, found)
        opening, closing = found
        self.assertEqual(opening[0], "open")
        self.assertEqual(closing[0], "close")
        self.assertRegex(opening[1], r"^[1-9]\d{18}$")
        self.assertEqual(opening[1], closing[1])
        self.assertEqual(opening[2], "HEAD")
        self.assertEqual(closing[3], 200)
        self.assertRegex(closing[4], DURATION)

    def test_unrouted_path_is_counted_logged_as_200_and_answered_404_with_rate_headers(self):
        r = request("GET", "/nothing?x=1")
        self.assertEqual(r.status_line, "HTTP/1.1 404 Not Found")
        self.assertEqual(r.body, b"Cannot GET /nothing")
        self.assertEqual(r.header_names, ["Date", "Content-Type", "Content-Length", *RATE_HEADERS, "Connection"])
        self.assertEqual([r.header(h) for h in RATE_HEADERS], ["10", "9", "10"])
        found = entries(self.svc, "/nothing")
        self.assertEqual([e[0] for e in found], ["open", "close"])
        self.assertEqual(found[1][3], 200)

    def test_eleventh_request_from_one_address_is_refused_and_logged(self):
        source = next_source()
        resets = []
        for i in range(10):
            r = request("GET", "/robots.txt//", source=source)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("X-RateLimit-Limit"), "10")
            self.assertEqual(r.header("X-RateLimit-Remaining"), str(9 - i))
            self.assertIsNone(r.header("Retry-After"))
            resets.append(int(r.header("X-RateLimit-Reset")))
        self.assertTrue(all(1 <= x <= 10 for x in resets), resets)
        self.assertEqual(resets, sorted(resets, reverse=True), "one window, counting down")

        other = request("GET", "/robots.txt")  # another address is not held back
        self.assertEqual(other.status, 200)

        r = request("GET", "/robots.txt//", source=source)
        self.assertEqual(r.status_line, "HTTP/1.1 429 Too Many Requests")
        self.assertEqual(r.body, b"Too Many Requests")
        self.assertEqual(r.header_names, ["Date", "Content-Type", "Content-Length", "Retry-After", "Connection"])
        retry = int(r.header("Retry-After"))
        self.assertTrue(1 <= retry <= resets[-1], (retry, resets))
        for h in RATE_HEADERS:
            self.assertIsNone(r.header(h))

        closing = [e[3] for e in entries(self.svc, "/robots.txt//") if e[0] == "close"]
        self.assertEqual(closing, [200] * 10 + [429])

    def test_unaccepted_method_never_enters_the_pipeline(self):
        for method in ("FOO", "get"):
            with self.subTest(method=method):
                r = request(method, "/unaccepted")
                self.assertEqual(r.status, 400)
                self.assertEqual(r.body, b"Invalid http method")
                self.assertIsNone(r.header("X-RateLimit-Limit"))
        self.assertEqual(entries(self.svc, "/unaccepted"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
