"""Test support for end-to-end tests of the built binary.

Every test file runs inside tests/e2e/in_netns (a private network and mount namespace, set up by
ctest), so port 8080 is free and /etc/hosts maps the test names of tests/e2e/hosts to loopback.

    from harness import Service, request

    with Service() as svc:                 # starts build/hostprobe in a fresh temporary directory
        r = request("GET", "/robots.txt")  # authenticated with svc's credentials by default
        assert r.status == 200

Each request comes from a new loopback source address (127.0.x.y) unless `source` is given, so the
per-address rate limit only shows where a test pins the source on purpose.
"""

import atexit
import base64
import itertools
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("HOSTPROBE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "hostprobe")
SOURCE_DIR = os.environ.get("HOSTPROBE_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")

DEFAULT_USER = "admin"
DEFAULT_PASSWORD = "e2e-secret-Pa55"

_started = []  # every process a test started, stopped at exit whatever happens


def _stop_all():
    for p in _started:
        if p.poll() is None:
            p.kill()
            p.wait()


atexit.register(_stop_all)


def _on_signal(signum, _frame):
    _stop_all()
    os._exit(128 + signum)


signal.signal(signal.SIGTERM, _on_signal)
signal.signal(signal.SIGINT, _on_signal)


def track(proc):
    """Registers a process started by a test so that it is stopped at exit on every path."""
    _started.append(proc)
    return proc


def use_hosts(text):
    """Replaces /etc/hosts inside this test's namespace with `text`."""
    fd, path = tempfile.mkstemp(prefix="hosts-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)


def wait_for_port(port, host="127.0.0.1", timeout=10.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on {host}:{port}")


class Service:
    """The binary under test, in its own temporary working directory."""

    def __init__(self, password=DEFAULT_PASSWORD, user=None, env=None, wait=True, cwd=None, args=(), port=8080,
                 host="127.0.0.1"):
        self.port = port
        self.host = host
        self.user = user if user is not None else DEFAULT_USER
        self.password = password
        self.cwd = cwd or tempfile.mkdtemp(prefix="hostprobe-e2e-")
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": os.environ.get("TZ", "UTC")}
        if password is not None:
            e["BASIC_AUTH_PASSWORD"] = password
        if user is not None:
            e["BASIC_AUTH_USER"] = user
        e.update(env or {})
        self.env = e
        self.wait = wait
        self.args = list(args)
        self.proc = None

    def start(self):
        self.proc = track(subprocess.Popen([os.path.abspath(BIN), *self.args], cwd=self.cwd, env=self.env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE))
        if self.wait:
            wait_for_port(self.port, host=self.host, proc=self.proc)
        global _current
        _current = self
        return self

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends `sig` and returns (exit status, stdout bytes, stderr bytes)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out, err

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def path(self, *parts):
        return os.path.join(self.cwd, *parts)

    def log_text(self):
        """All severity-log files, concatenated in name order ('' when there are none)."""
        d = self.path("logs")
        if not os.path.isdir(d):
            return ""
        text = ""
        for n in sorted(os.listdir(d)):
            if n.endswith(".log"):
                with open(os.path.join(d, n), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def csv_text(self):
        p = self.path("logs", "urls.csv")
        if not os.path.exists(p):
            return ""
        with open(p, encoding="utf-8", errors="replace") as f:
            return f.read()

    def auth_header(self):
        return basic_auth(self.user, self.password)


_current = None
_sources = itertools.count(1)


def next_source():
    n = next(_sources)
    return f"127.0.{(n // 250) % 250 + 1}.{n % 250 + 1}"


def basic_auth(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.headers = [tuple(l.split(": ", 1)) for l in lines[1:] if l]
        self.header_names = [h[0] for h in self.headers]

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def json(self):
        import json
        return json.loads(self.body)

    def __repr__(self):
        return f"Response({self.raw[:300]!r})"


def read_response(sock, head_only=False):
    """Reads one answer: the head, then Content-Length bytes (none for HEAD)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return Response(buf) if buf else None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b": ")
        if k.lower() == b"content-length":
            length = int(v)
    if head_only:
        length = 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return Response(head + b"\r\n\r\n" + rest[:length])


def connect(source=None, port=8080, timeout=60, host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source or next_source(), 0))
    s.connect((host, port))
    return s


def request(method, path, body=None, headers=None, auth=True, source=None, raw=None, timeout=60,
            service=None, port=None):
    """Sends one request on a new connection and returns its Response (None if the server closed
    without answering). `raw` sends those bytes as they are instead of building a request. `port`
    defaults to the service's."""
    svc = service or _current
    if port is None:
        port = svc.port if svc is not None else 8080
    host = svc.host if svc is not None else "127.0.0.1"
    if raw is None:
        hdrs = [("Host", "127.0.0.1:8080")]
        if auth is True and svc is not None:
            hdrs.append(("Authorization", svc.auth_header()))
        elif isinstance(auth, str):
            hdrs.append(("Authorization", auth))
        hdrs += list(headers or [])
        if isinstance(body, str):
            body = body.encode()
        if body is not None and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in hdrs):
            hdrs.append(("Content-Length", str(len(body))))
        hdrs.append(("Connection", "close"))
        raw = f"{method} {path} HTTP/1.1\r\n".encode() + b"".join(
            f"{k}: {v}\r\n".encode() for k, v in hdrs) + b"\r\n" + (body or b"")
    with connect(source, port=port, timeout=timeout, host=host) as s:
        s.sendall(raw)
        return read_response(s, head_only=(method == "HEAD"))


def post_json(path, obj, **kw):
    import json
    body = obj if isinstance(obj, (str, bytes)) else json.dumps(obj)
    return request("POST", path, body=body, headers=[("Content-Type", "application/json")], **kw)


def recv_head(conn):
    """Reads up to the end of one request head (more may follow it); None when the peer closes first."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    return buf


class Target:
    """The one threaded loopback peer of the tests, HTTP or TCP, plain or TLS. Each connection is
    served on a thread of its own: wrapped in TLS first when `tls` is given (a server-side
    ssl.SSLContext), then its request head is read and recorded, and `handler(conn, head_bytes)`
    answers. With read_head=False the handler gets the connection before anything is read, and
    `head_bytes` is None (for peers that must act before or during the client's first bytes). Without
    a handler, connections are accepted and closed (a listener for ping probes). A handshake, read or
    write that fails ends that connection quietly: faulty peers are the point of many tests."""

    def __init__(self, port=0, host="127.0.0.1", handler=None, family=socket.AF_INET, tls=None, read_head=True):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.tls = tls
        self.read_head = read_head
        self.requests = []  # raw heads received, in order
        self.peers = []  # address of every connection accepted, whether or not a request came, in order
        self._lock = threading.Lock()
        self._closed = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self._closed:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.peers.append(peer)
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        # ssl.SSLError is an OSError: a failed handshake ends here like a reset does.
        try:
            if self.tls is not None and self.handler is not None:
                conn = self.tls.wrap_socket(conn, server_side=True)
            with conn:
                if self.handler is None:
                    return
                if not self.read_head:
                    self.handler(conn, None)
                    return
                buf = recv_head(conn)
                if buf is None:
                    return
                with self._lock:
                    self.requests.append(buf)
                self.handler(conn, buf)
        except OSError:
            conn.close()

    def close(self):
        self._closed = True
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TestPki:
    """Certificates made at run time with openssl in `directory`: P-256 CAs and the leaves they sign,
    each NAME.pem beside NAME.key."""

    EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]

    def __init__(self, directory):
        self.dir = directory

    def path(self, name):
        return os.path.join(self.dir, name)

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, cwd=self.dir, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def ca(self, name, subject=None, days=30):
        self.openssl("req", "-x509", *self.EC, "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", str(days),
                     "-subj", subject or f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def leaf(self, name, ca, extensions, subject="/CN=ssl.test", days=2):
        """NAME.pem signed by CA with `extensions` (openssl x509 extension lines); (cert, key) paths."""
        self.openssl("req", *self.EC, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subject)
        with open(self.path(f"{name}.ext"), "w") as f:
            f.write(extensions)
        self.openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                     "-CAcreateserial", "-out", f"{name}.pem", "-days", str(days), "-extfile", f"{name}.ext")
        return self.path(f"{name}.pem"), self.path(f"{name}.key")


def tls_context(cert, key):
    """A server-side TLS context for Target(tls=...) from PEM files."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def refusing_port():
    """A loopback port that is bound but not listening, so every connection to it is refused and
    nothing else takes it while the returned socket stays open: (socket, port)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


def answer(status_line, headers=(), body=b"", delay=0.0):
    """A Target handler that sends a fixed answer after `delay` seconds."""
    def h(conn, _head):
        if delay:
            time.sleep(delay)
        data = f"HTTP/1.1 {status_line}\r\n".encode()
        for k, v in headers:
            data += f"{k}: {v}\r\n".encode()
        data += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body
        conn.sendall(data)
    return h
