"""The server seen byte for byte from a raw socket: the static files, routing answers, method check,
request limits, header order, keep-alive and closing, and the process's start and end."""

import re
import signal
import socket
import subprocess
import time
import unittest

from harness import Service, connect, read_response, request, wait_for_port

DATE = re.compile(r"^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
                  r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$")
LAUNCH = re.compile(r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[INFO\] Launched app in "
                    r"(\d+ns|\d+(\.\d+)?(µs|ms|s))$")
PLAIN = "text/plain; charset=utf-8"
ROBOTS = b"User-Agent: *\nDisallow: /"


def normalize(raw):
    """The answers in `raw` (one or more, back to back; a HEAD answer only last) with each Date value checked and replaced by
    D, and the rate-limit headers (another stage's business) removed."""
    out = b""
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        kept = []
        length = 0
        for line in lines:
            if line.startswith("Date: "):
                assert DATE.match(line), line
                line = "Date: D"
            if line.startswith("X-RateLimit-"):
                continue
            if line.startswith("Content-Length: "):
                length = int(line.split(": ", 1)[1])
            kept.append(line)
        out += "\r\n".join(kept).encode("latin-1") + sep + rest[:length]
        raw = rest[length:]
    return out


def answer(status, body, headers=(), close=False, content_type=PLAIN, length=None):
    """The expected bytes of an answer after normalize()."""
    out = f"HTTP/1.1 {status}\r\nDate: D\r\n"
    if content_type:
        out += f"Content-Type: {content_type}\r\n"
    out += f"Content-Length: {len(body) if length is None else length}\r\n"
    for k, v in headers:
        out += f"{k}: {v}\r\n"
    if close:
        out += "Connection: close\r\n"
    return out.encode() + b"\r\n" + body


def read_to_end(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class Answers(unittest.TestCase):
    svc = None

    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def req(self, method, target, extra=b"", body=b"", version="HTTP/1.1", auth=True):
        head = f"{method} {target} {version}\r\nHost: 127.0.0.1:8080\r\n".encode()
        if auth:
            head += f"Authorization: {self.svc.auth_header()}\r\n".encode()
        return head + extra + b"\r\n" + body

    def exchange(self, data, source=None):
        """Sends bytes on a new connection, ends sending, returns all the server sent until it closed."""
        with connect(source) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            return read_to_end(s)

    def test_static_files_and_head(self):
        cases = [
            ("GET", "/robots.txt", answer("200 OK", ROBOTS)),
            ("HEAD", "/robots.txt", answer("200 OK", b"", length=25)),
            ("GET", "/llms.txt", answer("200 OK", b"Fuck AI.")),
            ("HEAD", "/llms.txt", answer("200 OK", b"", length=8)),
            ("GET", "/robots.txt/", answer("200 OK", ROBOTS)),
            ("GET", "/robots.txt?x=1", answer("200 OK", ROBOTS)),
        ]
        for method, target, want in cases:
            with self.subTest(method=method, target=target):
                self.assertEqual(normalize(self.exchange(self.req(method, target))), want)

    def test_routing_errors(self):
        cases = [
            ("GET", "/nothing?x=1", "404 Not Found", b"Cannot GET /nothing", ()),
            ("GET", "/a<b>", "404 Not Found", b"Cannot GET /a&lt;b&gt;", ()),
            ("GET", "/q&'\"", "404 Not Found", b"Cannot GET /q&amp;&#39;&#34;", ()),
            ("GET", "/%3Cx", "404 Not Found", b"Cannot GET /%3Cx", ()),
            ("HEAD", "/missing", "404 Not Found", b"", ()),
            ("POST", "/PING/single", "404 Not Found", b"Cannot POST /PING/single", ()),
            ("POST", "/robots.txt", "405 Method Not Allowed", b"Method Not Allowed", (("Allow", "GET, HEAD"),)),
            ("GET", "/ping/single", "405 Method Not Allowed", b"Method Not Allowed", (("Allow", "POST"),)),
            ("DELETE", "/ping/multi/", "405 Method Not Allowed", b"Method Not Allowed", (("Allow", "POST"),)),
        ]
        for method, target, status, body, headers in cases:
            with self.subTest(method=method, target=target):
                got = normalize(self.exchange(self.req(method, target)))
                if method == "HEAD":
                    self.assertEqual(got, answer(status, b"", headers, length=len("Cannot HEAD /missing")))
                else:
                    self.assertEqual(got, answer(status, body, headers))

    def test_trailing_slash_reaches_the_handler(self):
        got = read_response_of(self.exchange(self.req("POST", "/ping/single/", b"Content-Length: 2\r\n", b"{}")))
        self.assertNotIn(got.status, (404, 405))
        self.assertNotIn(b"Cannot", got.body)

    def test_unaccepted_methods(self):
        for method in ("FOO", "get", "Post"):
            with self.subTest(method=method):
                # The connection stays open: the GET after it is answered on the same connection.
                data = self.req(method, f"/unlogged-{method}") + self.req("GET", "/robots.txt")
                got = normalize(self.exchange(data))
                self.assertEqual(got, answer("400 Bad Request", b"Invalid http method") + answer("200 OK", ROBOTS))
                self.assertNotIn(f"/unlogged-{method}", self.svc.log_text())
        got = normalize(self.exchange(self.req("FOO", "/x", b"Connection: close\r\n") + self.req("GET", "/robots.txt")))
        self.assertEqual(got, answer("400 Bad Request", b"Invalid http method", close=True))

    def test_body_limit(self):
        limit = 1048576
        # The limit counts the body as received; GET /robots.txt ignores it, so arrival is visible.
        got = normalize(self.exchange(self.req("GET", "/robots.txt", f"Content-Length: {limit}\r\n".encode(),
                                               b"x" * limit)))
        self.assertEqual(got, answer("200 OK", ROBOTS))
        too_large = answer("413 Request Entity Too Large", b"Request Entity Too Large", close=True)
        got = normalize(self.exchange(self.req("GET", "/robots.txt", f"Content-Length: {limit + 1}\r\n".encode(),
                                               b"x" * (limit + 1))))
        self.assertEqual(got, too_large)

        def chunked(sizes):
            return b"".join(b"%x\r\n" % n + b"y" * n + b"\r\n" for n in sizes) + b"0\r\n\r\n"

        te = b"Transfer-Encoding: chunked\r\n"
        got = normalize(self.exchange(self.req("GET", "/robots.txt", te, chunked([limit // 2, limit // 2]))))
        self.assertEqual(got, answer("200 OK", ROBOTS))
        got = normalize(self.exchange(self.req("GET", "/robots.txt", te, chunked([limit // 2, limit // 2, 1]))))
        self.assertEqual(got, too_large)

    def test_body_reaches_the_handler(self):
        limit = 1048576
        body = b"{}" + b" " * (limit - 2)
        got = read_response_of(self.exchange(self.req("POST", "/ping/single", f"Content-Length: {limit}\r\n".encode(),
                                                      body)))
        self.assertNotIn(got.status, (404, 405, 413))

    def test_header_block_limit(self):
        def head_of(total):
            start = self.req("GET", "/robots.txt", b"X-Pad: ")
            start = start[:-2]  # without the final empty line
            return start + b"a" * (total - len(start) - 4) + b"\r\n\r\n"

        exact, over = head_of(4096), head_of(4097)
        self.assertEqual((len(exact), len(over)), (4096, 4097))
        too_large = answer("431 Request Header Fields Too Large", b"Request Header Fields Too Large", close=True)
        self.assertEqual(normalize(self.exchange(exact)), answer("200 OK", ROBOTS))
        self.assertEqual(normalize(self.exchange(over)), too_large)
        # However the bytes arrive, the verdict is the same.
        for split in (1, 100, 4000, 4095, 4096):
            for data, want in ((exact, answer("200 OK", ROBOTS)), (over, too_large)):
                with self.subTest(split=split, size=len(data)):
                    with connect() as s:
                        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        s.sendall(data[:split])
                        time.sleep(0.05)
                        s.sendall(data[split:])
                        s.shutdown(socket.SHUT_WR)
                        self.assertEqual(normalize(read_to_end(s)), want)

    def test_malformed_requests(self):
        prefix = b"error when reading request headers: "
        cases = [
            b"GET /robots.txt\r\n\r\n",
            b"GET /robots.txt HTTP/1.1\r\nNo colon here\r\n\r\n",
            b"GET /robots.txt HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
            b"GET /robots.txt HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        ]
        for data in cases:
            with self.subTest(data=data):
                got = normalize(self.exchange(data))
                head, _, body = got.partition(b"\r\n\r\n")
                self.assertTrue(body.startswith(prefix), got)
                self.assertEqual(got, answer("400 Bad Request", body, close=True))
        got = normalize(self.exchange(b"GET /robots.txt HTTP/1.1\r\nHost: x"))
        self.assertEqual(got, answer("400 Bad Request", prefix + b"unexpected EOF", close=True))
        self.assertEqual(self.exchange(b""), b"")

    def test_malformed_multipart_form(self):
        extra = b"Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: 2\r\n"
        got = read_response_of(self.exchange(self.req("POST", "/ping/single", extra, b"{}")))
        self.assertEqual(got.status, 400)
        self.assertEqual(got.header("Connection"), "close")
        form = b"--zz\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\nexample.test\r\n--zz--\r\n"
        extra = b"Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: %d\r\n" % len(form)
        got = read_response_of(self.exchange(self.req("POST", "/ping/single", extra, form)))
        self.assertNotIn(got.status, (400, 404, 405, 413))

    def test_header_order_and_date(self):
        got = read_response_of(self.exchange(self.req("POST", "/robots.txt")))
        names = [n for n in got.header_names if not n.startswith("X-RateLimit-")]
        self.assertEqual(names, ["Date", "Content-Type", "Content-Length", "Allow"])
        self.assertRegex("Date: " + got.header("Date"), DATE)
        stamp = time.strptime(got.header("Date"), "%a, %d %b %Y %H:%M:%S GMT")
        self.assertLess(abs(time.mktime(stamp) - time.mktime(time.gmtime())), 5)
        for absent in ("Server", "ETag", "Transfer-Encoding", "Content-Encoding"):
            self.assertIsNone(got.header(absent))

    def test_no_compression(self):
        got = read_response_of(self.exchange(self.req("GET", "/robots.txt", b"Accept-Encoding: gzip, br\r\n")))
        self.assertEqual(got.body, ROBOTS)
        self.assertIsNone(got.header("Content-Encoding"))

    def test_keep_alive_and_closing(self):
        two = self.req("GET", "/robots.txt") + self.req("GET", "/llms.txt")
        with connect() as s:
            s.sendall(self.req("GET", "/robots.txt"))
            first = read_response(s)
            s.sendall(self.req("GET", "/llms.txt"))
            second = read_response(s)
            self.assertEqual(normalize(first.raw), answer("200 OK", ROBOTS))
            self.assertEqual(normalize(second.raw), answer("200 OK", b"Fuck AI."))
        # Pipelined requests are answered in order.
        self.assertEqual(normalize(self.exchange(two)), answer("200 OK", ROBOTS) + answer("200 OK", b"Fuck AI."))
        closing = [
            (self.req("GET", "/robots.txt", b"Connection: close\r\n"), answer("200 OK", ROBOTS, close=True)),
            (self.req("GET", "/robots.txt", version="HTTP/1.0"), answer("200 OK", ROBOTS, close=True)),
        ]
        for data, want in closing:
            with self.subTest(data=data[:40]):
                with connect() as s:
                    s.sendall(data)
                    # The server closes by itself: nothing else follows, whatever is sent.
                    got = read_to_end(s)
                    self.assertEqual(normalize(got), want)
        kept = self.req("GET", "/robots.txt", b"Connection: keep-alive\r\n", version="HTTP/1.0")
        got = normalize(self.exchange(kept + self.req("GET", "/llms.txt", version="HTTP/1.0")))
        self.assertEqual(got, answer("200 OK", ROBOTS) + answer("200 OK", b"Fuck AI.", close=True))

    def test_ipv4_only(self):
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.settimeout(5)
        with s:
            with self.assertRaises(OSError):
                s.connect(("::1", 8080))


def read_response_of(raw):
    from harness import Response
    return Response(raw)


class Lifecycle(unittest.TestCase):
    def test_signals_end_the_process_with_status_1_silently(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                with Service() as svc:
                    # A connection in progress does not hold the process up.
                    with connect() as s:
                        s.sendall(b"GET /robots.txt HTTP/1.1\r\n")
                        code, out, err = svc.stop(sig)
                self.assertEqual((code, out, err), (1, b"", b""))

    def test_launch_line(self):
        with Service() as svc:
            lines = svc.log_text().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], LAUNCH)
            code, out, err = svc.stop(signal.SIGINT)
        self.assertEqual((code, out, err), (1, b"", b""))

    def test_port_taken_fails_loudly(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 8080))
        blocker.listen(1)
        failure = "listen tcp 0.0.0.0:8080: bind: address already in use"
        with blocker:
            with Service(wait=False) as svc:
                try:
                    svc.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail("the service stays up without its port")
                code, out, err = svc.stop()
            self.assertEqual((code, out, err), (1, b"", failure.encode() + b"\n"))
            lines = svc.log_text().splitlines()
            self.assertEqual(len(lines), 2, lines)
            self.assertRegex(lines[0], LAUNCH)
            self.assertRegex(lines[1], r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[CRITICAL\] " + re.escape(failure) + "$")

    def test_stray_signals_are_ignored(self):
        with Service() as svc:
            for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
                svc.proc.send_signal(sig)
            r = request("GET", "/robots.txt")
            self.assertEqual(r.status, 200, r)
            self.assertIsNone(svc.proc.poll())
            code, out, err = svc.stop(signal.SIGTERM)
        self.assertEqual((code, out, err), (1, b"", b""))

    def test_missing_password_exits_2_before_listening(self):
        with Service(password=None, wait=False) as svc:
            code, out, err = svc.stop(signal.SIGCONT)
        self.assertEqual(code, 2)
        self.assertEqual(out, b"")
        self.assertTrue(err.endswith(b"\n") and err.count(b"\n") == 1, err)
        self.assertEqual(svc.log_text(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
