"""TLS on the API and metrics listeners, with a test CA made at run time: good and wrong CAs, old
protocol versions, a slow handshake, a plain request on the TLS port, client certificates, the
limits over TLS, a reload on SIGHUP while a keep-alive connection stays up, the start-up checks,
and the expiry warning."""

import glob
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import SOURCE_DIR, Service, TestPki, basic_auth, next_source, read_response, wait_for_port

PKI = tempfile.mkdtemp(prefix="hostprobe-tls-")
ROBOTS = b"User-Agent: *\nDisallow: /"


PKI_FILES = TestPki(PKI)


def make_ca(name):
    PKI_FILES.ca(name)


def make_leaf(name, ca, days=90, client=False):
    """A P-256 certificate for localhost, 127.0.0.1 and ::1 (or a client certificate), signed by `ca`."""
    return PKI_FILES.leaf(name, ca, "extendedKeyUsage=clientAuth\n" if client else
                          "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n",
                          subject=f"/CN={name}", days=days)


def pki(name):
    return os.path.join(PKI, name)


make_ca("ca")
make_ca("other-ca")
make_leaf("server", "ca")
make_leaf("server2", "ca")
make_leaf("soon", "ca", days=5)
make_leaf("client", "ca", client=True)
make_leaf("stranger", "other-ca", client=True)


def tls_env(cert="server", extra=None):
    env = {"HOSTPROBE_TLS_CERT_FILE": pki(f"{cert}.pem"), "HOSTPROBE_TLS_KEY_FILE": pki(f"{cert}.key")}
    env.update(extra or {})
    return env


def client_context(ca="ca", cert=None, minimum=None, maximum=None):
    ctx = ssl.create_default_context(cafile=pki(f"{ca}.pem"))
    ctx.set_alpn_protocols(["http/1.1"])
    if cert:
        ctx.load_cert_chain(pki(f"{cert}.pem"), pki(f"{cert}.key"))
    if minimum:
        ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    return ctx


def tls_connect(ctx, port=8080, host="127.0.0.1", source=None, timeout=20):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    raw = socket.socket(family, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    raw.bind((source or (next_source() if family == socket.AF_INET else "::1"), 0))
    raw.connect((host, port))
    try:
        return ctx.wrap_socket(raw, server_hostname="localhost")
    except BaseException:
        raw.close()
        raise


def get(sock, path="/robots.txt", auth=basic_auth("admin", "e2e-secret-Pa55"), close=False):
    head = f"GET {path} HTTP/1.1\r\nHost: localhost\r\nAuthorization: {auth}\r\n"
    if close:
        head += "Connection: close\r\n"
    sock.sendall((head + "\r\n").encode())
    return read_response(sock)


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, timeout=30)


def closed_without_answer(sock):
    """True when the peer closes (or resets) without sending a byte."""
    try:
        return sock.recv(4096) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True


class TlsApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(env=tls_env(extra={"HOSTPROBE_MAX_CONNS_PER_CLIENT": "3"})).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.__exit__()

    def test_curl_and_python_with_the_right_ca(self):
        r = curl("-i", "--cacert", pki("ca.pem"), "-u", "admin:e2e-secret-Pa55", "https://localhost:8080/robots.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"HTTP/1.1 200 OK\r\n"), r.stdout)
        self.assertTrue(r.stdout.endswith(b"\r\n\r\n" + ROBOTS), r.stdout)
        with tls_connect(client_context()) as s:
            self.assertIn(s.version(), ("TLSv1.2", "TLSv1.3"))
            self.assertEqual(s.selected_alpn_protocol(), "http/1.1")
            # Keep-alive: two requests on one session, the second answered as the first.
            for _ in range(2):
                r = get(s)
                self.assertEqual((r.status, r.body), (200, ROBOTS))
            self.assertEqual(get(s, auth="Basic eDp5").status, 401)

    def test_tls12_serves_and_a_returning_client_resumes(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx = client_context(minimum=version, maximum=version)
                with tls_connect(ctx) as s:
                    self.assertEqual(get(s).status, 200)
                    session = s.session
                raw = socket.create_connection(("127.0.0.1", 8080), timeout=20)
                with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
                    self.assertEqual(get(s).status, 200)
                    self.assertTrue(s.session_reused)

    def test_wrong_ca_fails_verification(self):
        r = curl("--cacert", pki("other-ca.pem"), "https://localhost:8080/robots.txt")
        self.assertEqual(r.returncode, 60, r.stderr)  # peer certificate cannot be authenticated
        with self.assertRaises(ssl.SSLCertVerificationError):
            tls_connect(client_context(ca="other-ca"))

    def test_tls_1_1_and_1_0_are_refused_by_the_server(self):
        for flag in ("--tlsv1.1", "--tlsv1.0"):
            with self.subTest(flag=flag):
                max_flag = "1.1" if flag == "--tlsv1.1" else "1.0"
                r = curl("-v", flag, "--tls-max", max_flag, "--ciphers", "DEFAULT:@SECLEVEL=0", "--cacert",
                         pki("ca.pem"), "https://localhost:8080/robots.txt")
                self.assertNotEqual(r.returncode, 0)
                # The server's own alert, not the client giving up before it asked.
                self.assertIn(b"alert protocol version", r.stderr)

    def test_plain_http_on_the_tls_port_is_closed_unanswered(self):
        with socket.create_connection(("127.0.0.1", 8080), timeout=20) as s:
            s.sendall(b"GET /robots.txt HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                      basic_auth("admin", "e2e-secret-Pa55").encode() + b"\r\n\r\n")
            self.assertTrue(closed_without_answer(s))
        # The service is unharmed.
        with tls_connect(client_context()) as s:
            self.assertEqual(get(s).status, 200)

    def test_slow_handshake_is_closed_at_ten_seconds(self):
        # Half a ClientHello, then silence: the deadline runs from the accept, not from the last byte.
        hello = bytes.fromhex("160301020001") + b"\x00" * 40
        with socket.create_connection(("127.0.0.1", 8080), timeout=30) as s:
            start = time.monotonic()
            s.sendall(hello[:20])
            self.assertTrue(closed_without_answer(s))
            waited = time.monotonic() - start
        self.assertGreater(waited, 9.0)
        self.assertLess(waited, 13.0)

    def test_limits_hold_over_tls(self):
        source = next_source()
        # The per-client cap (3 here): a fourth connection is closed at once.
        held = [tls_connect(client_context(), source=source) for _ in range(3)]
        try:
            time.sleep(0.3)
            raw = socket.socket()
            raw.settimeout(20)
            raw.bind((source, 0))
            raw.connect(("127.0.0.1", 8080))
            with self.assertRaises((ssl.SSLError, ConnectionResetError, OSError)):
                client_context().wrap_socket(raw, server_hostname="localhost")
            raw.close()
        finally:
            for s in held:
                s.close()
        time.sleep(0.3)
        # The rate limit counts by client address over TLS as in clear: ten, then 429.
        with tls_connect(client_context(), source=source) as s:
            remaining = [get(s).header("X-RateLimit-Remaining") for _ in range(10)]
            self.assertEqual(remaining, [str(n) for n in range(9, -1, -1)])
            self.assertEqual(get(s).status, 429)
        # A head too large is answered 431 over TLS and closed, as in clear.
        with tls_connect(client_context()) as s:
            r = get(s, path="/" + "a" * 5000)
            self.assertEqual(r.status, 431)
            self.assertTrue(closed_without_answer(s))

    def test_request_head_fuzz_corpus_through_tls(self):
        corpus = sorted(glob.glob(os.path.join(SOURCE_DIR, "fuzz", "corpus", "request_head", "*")))
        self.assertTrue(corpus)
        for path in corpus:
            with open(path, "rb") as f:
                data = f.read()
            with self.subTest(seed=os.path.basename(path)):
                with tls_connect(client_context()) as s:
                    s.sendall(data)
                    s.sendall(b"\r\n\r\n")
                    try:
                        r = read_response(s)
                    except (ConnectionResetError, ssl.SSLError):
                        r = None
                    # Whatever the head, an answer is a whole HTTP/1.1 status line or nothing.
                    if r is not None:
                        self.assertTrue(r.status_line.startswith("HTTP/1.1 "), r)
        self.assertEqual(self.svc.proc.poll(), None)
        with tls_connect(client_context()) as s:
            self.assertEqual(get(s).status, 200)


class ClientCertificateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(env=tls_env(extra={"HOSTPROBE_TLS_CLIENT_CA_FILE": pki("ca.pem")})).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.__exit__()

    def test_a_certificate_from_the_ca_is_required(self):
        with tls_connect(client_context(cert="client")) as s:
            self.assertEqual(get(s).status, 200)
            # Basic auth still decides.
            self.assertEqual(get(s, auth="Basic eDp5").status, 401)
        for cert in (None, "stranger"):
            with self.subTest(cert=cert):
                # TLS 1.3 settles the client's certificate after the client's side of the
                # handshake: the refusal comes as an alert on the first read.
                with self.assertRaises((ssl.SSLError, ConnectionResetError)):
                    with tls_connect(client_context(cert=cert)) as s:
                        r = get(s)
                        self.assertIsNone(r)
                        raise ConnectionResetError("closed without an answer")
        r = curl("--cacert", pki("ca.pem"), "-u", "admin:e2e-secret-Pa55", "https://localhost:8080/robots.txt")
        self.assertNotEqual(r.returncode, 0)
        r = curl("--cacert", pki("ca.pem"), "--cert", pki("client.pem"), "--key", pki("client.key"), "-u",
                 "admin:e2e-secret-Pa55", "https://localhost:8080/robots.txt")
        self.assertEqual((r.returncode, r.stdout), (0, ROBOTS), r.stderr)


def serial_of(sock):
    return sock.getpeercert()["serialNumber"]


def wait_for_log(svc, text, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in svc.log_text():
            return True
        time.sleep(0.05)
    return False


class ReloadTest(unittest.TestCase):
    def test_sighup_swaps_the_pair_for_new_handshakes_only(self):
        workdir = tempfile.mkdtemp(prefix="hostprobe-reload-")
        cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
        shutil.copy(pki("server.pem"), cert)
        shutil.copy(pki("server.key"), key)
        env = {"HOSTPROBE_TLS_CERT_FILE": cert, "HOSTPROBE_TLS_KEY_FILE": key}
        with Service(env=env) as svc:
            kept = tls_connect(client_context())
            first = serial_of(kept)
            self.assertEqual(get(kept).status, 200)
            shutil.copy(pki("server2.pem"), cert)
            shutil.copy(pki("server2.key"), key)
            svc.proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_for_log(svc, "[INFO] TLS certificate reloaded from " + cert))
            with tls_connect(client_context()) as s:
                second = serial_of(s)
                self.assertEqual(get(s).status, 200)
            self.assertNotEqual(first, second)
            # The connection made before the reload keeps its session and its certificate.
            self.assertEqual(get(kept).status, 200)
            self.assertEqual(serial_of(kept), first)
            kept.close()

            # A pair that does not load: the one in use stays, and one error entry says why.
            shutil.copy(pki("server.pem"), cert)
            svc.proc.send_signal(signal.SIGHUP)
            reason = f"tls: key file {key} does not match certificate file {cert}"
            self.assertTrue(wait_for_log(svc, reason))
            log = svc.log_text()
            self.assertEqual(log.count("[ERROR] Error occurred (code: TLSRLD01): " + reason + "\n"), 1, log)
            with tls_connect(client_context()) as s:
                self.assertEqual(serial_of(s), second)
                self.assertEqual(get(s).status, 200)
            self.assertIsNone(svc.proc.poll())
            status, _, err = svc.stop(signal.SIGINT)
            self.assertEqual((status, err), (1, b""))
            with open(key, "rb") as f:
                secret = f.read()
            self.assertNotIn(secret[30:60], log.encode())


class ExpiryWarningTest(unittest.TestCase):
    def test_warns_at_start_only_for_a_certificate_about_to_end(self):
        with Service(env=tls_env(cert="soon")) as svc:
            self.assertTrue(wait_for_log(svc, "[WARNING] TLS certificate " + pki("soon.pem") + " expires in 4 days, at "))
            self.assertEqual(svc.log_text().count("[WARNING]"), 1)
        with Service(env=tls_env()) as svc:
            with tls_connect(client_context()) as s:
                self.assertEqual(get(s).status, 200)
            self.assertNotIn("[WARNING]", svc.log_text())


class MetricsTlsTest(unittest.TestCase):
    def test_metrics_listener_takes_the_same_pair(self):
        env = tls_env(extra={"HOSTPROBE_METRICS_LISTEN": "127.0.0.1:9100", "HOSTPROBE_METRICS_TLS": "1"})
        with Service(env=env):
            wait_for_port(9100)
            with tls_connect(client_context(), port=9100) as s:
                r = get(s, path="/healthz")
                self.assertEqual((r.status, r.body), (200, b"ok"))
            with socket.create_connection(("127.0.0.1", 9100), timeout=20) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(closed_without_answer(s))
        # Without the setting the metrics listener stays plain beside a TLS API.
        env = tls_env(extra={"HOSTPROBE_METRICS_LISTEN": "127.0.0.1:9100"})
        with Service(env=env):
            wait_for_port(9100)
            with socket.create_connection(("127.0.0.1", 9100), timeout=20) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(read_response(s).status, 200)


def port_open(port=8080):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class StartUpChecksTest(unittest.TestCase):
    def test_bad_tls_settings_refuse_to_start(self):
        with open(pki("garbage.pem"), "w") as f:
            f.write("not a certificate\n")
        missing = pki("missing.pem")
        cases = [
            ({"HOSTPROBE_TLS_CERT_FILE": missing, "HOSTPROBE_TLS_KEY_FILE": pki("server.key")},
             f"hostprobe: tls: certificate file {missing}: No such file or directory"),
            ({"HOSTPROBE_TLS_CERT_FILE": pki("garbage.pem"), "HOSTPROBE_TLS_KEY_FILE": pki("server.key")},
             f"hostprobe: tls: certificate file {pki('garbage.pem')}: no PEM certificate in it"),
            ({"HOSTPROBE_TLS_CERT_FILE": pki("server.pem"), "HOSTPROBE_TLS_KEY_FILE": pki("server2.key")},
             f"hostprobe: tls: key file {pki('server2.key')} does not match certificate file {pki('server.pem')}"),
            ({"HOSTPROBE_TLS_CERT_FILE": pki("server.pem"), "HOSTPROBE_TLS_KEY_FILE": missing},
             f"hostprobe: tls: key file {missing}: No such file or directory"),
            (tls_env(extra={"HOSTPROBE_TLS_CLIENT_CA_FILE": pki("garbage.pem")}),
             f"hostprobe: tls: client CA file {pki('garbage.pem')}: no PEM certificate in it"),
            ({"HOSTPROBE_TLS_CERT_FILE": pki("server.pem")},
             "hostprobe: HOSTPROBE_TLS_CERT_FILE and HOSTPROBE_TLS_KEY_FILE go together: set both or neither"),
            ({"HOSTPROBE_TLS_CLIENT_CA_FILE": pki("ca.pem")},
             "hostprobe: HOSTPROBE_TLS_CLIENT_CA_FILE needs HOSTPROBE_TLS_CERT_FILE and HOSTPROBE_TLS_KEY_FILE"),
            ({"HOSTPROBE_METRICS_TLS": "1", "HOSTPROBE_METRICS_LISTEN": "127.0.0.1:9100"},
             "hostprobe: HOSTPROBE_METRICS_TLS=1 needs HOSTPROBE_TLS_CERT_FILE and HOSTPROBE_TLS_KEY_FILE"),
            (tls_env(extra={"HOSTPROBE_METRICS_TLS": "1"}),
             "hostprobe: HOSTPROBE_METRICS_TLS=1 needs HOSTPROBE_METRICS_LISTEN"),
            (tls_env(extra={"HOSTPROBE_METRICS_TLS": "yes"}),
             'hostprobe: HOSTPROBE_METRICS_TLS must be 1 or 0, not "yes"'),
            ({"HOSTPROBE_LISTEN": "[::1]"},
             'hostprobe: HOSTPROBE_LISTEN must be an IPv6 address in brackets and a port such as [::]:8080, '
             'not "[::1]"'),
            ({"HOSTPROBE_LISTEN": "[fe80::1%lo]:8080"},
             'hostprobe: HOSTPROBE_LISTEN must be an IPv6 address in brackets and a port such as [::]:8080, '
             'not "[fe80::1%lo]:8080"'),
            ({"HOSTPROBE_METRICS_LISTEN": "[::ffff:127.0.0.1]:9100"},
             'hostprobe: HOSTPROBE_METRICS_LISTEN must be an IPv6 address in brackets and a port such as '
             '[::]:8080, not "[::ffff:127.0.0.1]:9100"'),
            ({"HOSTPROBE_LISTEN": "::1:8080"},
             'hostprobe: HOSTPROBE_LISTEN must be an IPv4 address and port such as 0.0.0.0:8080, not "::1:8080"'),
        ]
        with open(pki("server.key"), "rb") as f:
            key_bytes = f.read()
        for env, line in cases:
            with self.subTest(env=env):
                svc = Service(env=env, wait=False)
                with svc:
                    svc.start()
                    out, err = svc.proc.communicate(timeout=20)
                self.assertEqual((svc.proc.returncode, out, err.decode()), (2, b"", line + "\n"))
                self.assertNotIn(key_bytes[40:80], err)
                self.assertFalse(port_open(8080))
                self.assertFalse(os.path.exists(svc.path("logs")))


if __name__ == "__main__":
    unittest.main()
