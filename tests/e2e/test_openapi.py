"""Real answers of the running service checked against api/openapi.yaml: every answer's status is
documented for its operation, its Content-Type is a documented media type, its body validates
against the documented schema, and the documented headers are present and valid. Every response
example (or const body) of every operation is provoked and compared with what the service sends.

The document is read with the small YAML reader below (python3 has no YAML module); the API check
in tests/api runs this file with --dump-json and compares the result with a full YAML parser, so
the reader cannot silently misread the document.
"""

import contextlib
import gzip
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

DOC_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "api", "openapi.yaml")


# --- YAML: the block subset that api/openapi.yaml is written in --------------------------------

_KEY = re.compile(r"""^('(?:[^']|'')*'|"(?:[^"\\]|\\.)*"|[^'"\[\]{}#\-\s][^:]*?|-[^\s:][^:]*?):(?: |$)""")
_INT = re.compile(r"^[-+]?[0-9]+$")
_FLOAT = re.compile(r"^[-+]?(\.[0-9]+|[0-9]+\.[0-9]*)([eE][-+]?[0-9]+)?$")


def _scalar(text):
    if text.startswith('"'):
        return json.loads(text)
    if text.startswith("'"):
        if not text.endswith("'") or len(text) < 2:
            raise ValueError(f"unterminated quoted scalar: {text}")
        return text[1:-1].replace("''", "'")
    if text.startswith("["):
        return _flow_sequence(text)
    if text == "{}":
        return {}
    if text in ("null", "~"):
        return None
    if text in ("true", "false"):
        return text == "true"
    if _INT.match(text):
        return int(text)
    if _FLOAT.match(text):
        return float(text)
    if text[0] in "{&*!|>%@`":
        raise ValueError(f"unsupported YAML: {text}")
    return text


def _flow_sequence(text):
    if not text.endswith("]"):
        raise ValueError(f"unsupported flow sequence: {text}")
    inner = text[1:-1].strip()
    items, current, quote = [], "", None
    for ch in inner:
        if quote:
            current += ch
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
            current += ch
        elif ch == ",":
            items.append(current.strip())
            current = ""
        elif ch in "[]{}":
            raise ValueError(f"nested flow collections are not supported: {text}")
        else:
            current += ch
    if current.strip():
        items.append(current.strip())
    return [_scalar(i) for i in items]


class _YamlReader:
    def __init__(self, text):
        self.lines = text.split("\n")
        self.i = 0

    def peek(self):
        while self.i < len(self.lines):
            line = self.lines[self.i]
            stripped = line.strip()
            if stripped and not stripped.startswith("#"):
                if "\t" in line[: len(line) - len(line.lstrip())]:
                    raise ValueError(f"tab in indentation, line {self.i + 1}")
                return len(line) - len(line.lstrip(" ")), stripped
            self.i += 1
        return None

    def node(self, indent):
        p = self.peek()
        if p is None or p[0] < indent:
            return None
        if p[1] == "-" or p[1].startswith("- "):
            return self.sequence(p[0])
        return self.mapping(p[0])

    def sequence(self, indent):
        out = []
        while True:
            p = self.peek()
            if p is None or p[0] != indent or not (p[1] == "-" or p[1].startswith("- ")):
                if p is not None and p[0] > indent:
                    raise ValueError(f"bad indentation, line {self.i + 1}")
                return out
            content = p[1][1:].strip()
            if not content:
                self.i += 1
                out.append(self.node(indent + 1))
            elif _KEY.match(content):
                # "- key: value" opens a mapping whose keys line up with "key".
                self.lines[self.i] = " " * (indent + 2) + content
                out.append(self.mapping(indent + 2))
            else:
                self.i += 1
                out.append(_scalar(content))

    def mapping(self, indent):
        out = {}
        while True:
            p = self.peek()
            if p is None or p[0] < indent:
                return out
            if p[0] > indent:
                raise ValueError(f"bad indentation, line {self.i + 1}")
            if p[1] == "-" or p[1].startswith("- "):
                return out
            m = _KEY.match(p[1])
            if not m:
                raise ValueError(f"expected a key, line {self.i + 1}: {p[1]}")
            key = _scalar(m.group(1)) if m.group(1)[0] in "'\"" else m.group(1)
            if key in out:
                raise ValueError(f"duplicate key {key!r}, line {self.i + 1}")
            rest = p[1][m.end():].strip()
            self.i += 1
            if rest in ("|", "|-"):
                out[key] = self.literal(indent, keep_last_newline=(rest == "|"))
            elif rest:
                out[key] = _scalar(rest)
            else:
                nxt = self.peek()
                if nxt is not None and nxt[0] > indent:
                    out[key] = self.node(nxt[0])
                elif nxt is not None and nxt[0] == indent and (nxt[1] == "-" or nxt[1].startswith("- ")):
                    out[key] = self.sequence(indent)
                else:
                    out[key] = None

    def literal(self, parent_indent, keep_last_newline):
        body, block_indent = [], None
        while self.i < len(self.lines):
            line = self.lines[self.i]
            if line.strip():
                ind = len(line) - len(line.lstrip(" "))
                if ind <= parent_indent:
                    break
                if block_indent is None:
                    block_indent = ind
                body.append(line[block_indent:])
            else:
                body.append("")
            self.i += 1
        while body and body[-1] == "":
            body.pop()
        text = "\n".join(body)
        return text + "\n" if keep_last_newline and text else text


def load_yaml(text):
    reader = _YamlReader(text)
    doc = reader.node(0)
    if reader.peek() is not None:
        raise ValueError(f"unread content from line {reader.i + 1}")
    return doc


# --- JSON Schema: the keywords the document uses --------------------------------------------

def deref(doc, node):
    seen = 0
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise ValueError(f"only local references are supported: {ref}")
        node = doc
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        seen += 1
        if seen > 32:
            raise ValueError(f"reference loop at {ref}")
    return node


_TYPES = {
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "array": lambda v: isinstance(v, list),
    "object": lambda v: isinstance(v, dict),
    "null": lambda v: v is None,
}
_KNOWN = {"type", "const", "enum", "pattern", "minimum", "maximum", "minItems", "required", "properties",
          "additionalProperties", "items", "anyOf", "oneOf", "$ref", "description", "format", "example",
          "examples", "title"}


def schema_errors(doc, schema, value, where="$"):
    schema = deref(doc, schema)
    unknown = set(schema) - _KNOWN
    if unknown:
        raise ValueError(f"the schema at {where} uses keywords this checker does not know: {sorted(unknown)}")
    errs = []
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(_TYPES[t](value) for t in types):
            return [f"{where}: {value!r} is not of type {schema['type']}"]
    if "const" in schema and value != schema["const"]:
        errs.append(f"{where}: {value!r} is not {schema['const']!r}")
    if "enum" in schema and value not in schema["enum"]:
        errs.append(f"{where}: {value!r} is not one of {schema['enum']!r}")
    if "pattern" in schema and isinstance(value, str) and not re.search(schema["pattern"], value):
        errs.append(f"{where}: {value!r} does not match {schema['pattern']!r}")
    if "minimum" in schema and _TYPES["number"](value) and value < schema["minimum"]:
        errs.append(f"{where}: {value!r} is below {schema['minimum']}")
    if "maximum" in schema and _TYPES["number"](value) and value > schema["maximum"]:
        errs.append(f"{where}: {value!r} is above {schema['maximum']}")
    if isinstance(value, list):
        if len(value) < schema.get("minItems", 0):
            errs.append(f"{where}: fewer than {schema['minItems']} items")
        if "items" in schema:
            for n, item in enumerate(value):
                errs += schema_errors(doc, schema["items"], item, f"{where}[{n}]")
    if isinstance(value, dict):
        props = schema.get("properties", {})
        for key in schema.get("required", []):
            if key not in value:
                errs.append(f"{where}: missing key {key!r}")
        for key, item in value.items():
            if key in props:
                errs += schema_errors(doc, props[key], item, f"{where}.{key}")
            elif schema.get("additionalProperties") is False:
                errs.append(f"{where}: key {key!r} is not documented")
    for combiner, need in (("anyOf", lambda n: n >= 1), ("oneOf", lambda n: n == 1)):
        if combiner in schema:
            matching = sum(1 for s in schema[combiner] if not schema_errors(doc, s, value, where))
            if not need(matching):
                errs.append(f"{where}: {matching} branches of {combiner} match")
    return errs


if __name__ == "__main__" and sys.argv[1:2] == ["--dump-json"]:
    with open(sys.argv[2], encoding="utf-8") as f:
        json.dump(load_yaml(f.read()), sys.stdout)
    sys.exit(0)


# --- The service against the document -------------------------------------------------------

from harness import (DEFAULT_PASSWORD, DEFAULT_USER, Service, Target, answer, basic_auth, next_source,  # noqa: E402
                     post_json, refusing_port, request, use_hosts)

with open(DOC_PATH, encoding="utf-8") as _f:
    DOC = load_yaml(_f.read())


class Conformance:
    """What `conform` found: the decoded body and the documented media type it matched."""

    def __init__(self, value, media):
        self.value = value
        self.media = media

    def example_values(self):
        out = [deref(DOC, e)["value"] for e in (self.media or {}).get("examples", {}).values()]
        if self.media and "example" in self.media:
            out.append(self.media["example"])
        return out


def header_value(schema, text):
    schema = deref(DOC, schema)
    if schema.get("type") == "integer":
        if not re.fullmatch(r"-?[0-9]+", text):
            return text
        return int(text)
    return text


class ServiceCase(unittest.TestCase):
    """Runs one service for the class and checks its answers against the document."""

    svc = None

    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def conform(self, r, path, method):
        self.assertIsNotNone(r, "the service closed the connection without an answer")
        op = DOC["paths"][path][method]
        where = f"{method.upper()} {path} {r.status}"
        self.assertIn(str(r.status), op["responses"], f"{where}: status not documented; body {r.body[:200]!r}")
        resp = deref(DOC, op["responses"][str(r.status)])
        for name, h in resp.get("headers", {}).items():
            h = deref(DOC, h)
            got = r.header(name)
            if h.get("required"):
                self.assertIsNotNone(got, f"{where}: header {name} missing")
            if got is not None:
                self.assertEqual(schema_errors(DOC, h["schema"], header_value(h["schema"], got)), [],
                                 f"{where}: header {name}")
        content = resp.get("content")
        if method == "head" or not content:
            self.assertEqual(r.body, b"", f"{where}: no body is documented")
            return Conformance(None, None)
        ctype = r.header("Content-Type")
        self.assertIn(ctype, content, f"{where}: Content-Type not documented")
        media = content[ctype]
        if ctype == "application/json":
            value = json.loads(r.body)
        else:
            value = r.body.decode("utf-8")
        self.assertEqual(schema_errors(DOC, media["schema"], value), [], f"{where}: body {value!r}")
        return Conformance(value, media)


class OpenApiCase(ServiceCase):
    def test_ping_answers(self):
        refusing, refused_port = refusing_port()
        with refusing, Target() as listener:
            ok = self.conform(post_json("/ping/single", {"host": f"example.test:{listener.port}"}),
                              "/ping/single", "post")
            self.assertEqual((ok.value["host"], ok.value["port"], ok.value["alive"]),
                             (f"example.test:{listener.port}", listener.port, True))
            refused = self.conform(post_json("/ping/single", {"host": f"http://a.example.test:{refused_port}"}),
                                   "/ping/single", "post")
            self.assertEqual((refused.value["alive"], refused.value["ping"]), (False, -1))
            many = self.conform(post_json("/ping/multi", [{"host": f"example.test:{listener.port}"},
                                                          {"host": f"example.test:{refused_port}"}]),
                                "/ping/multi", "post")
            self.assertEqual(sorted(v["alive"] for v in many.value), [False, True])

    def test_response_time_answers(self):
        def redirecting(conn, head):
            if head.startswith(b"GET /final "):
                answer("200 OK", body=b"done")(conn, head)
            else:
                answer("302 Found", headers=[("Location", "/final")])(conn, head)

        with Target(handler=redirecting) as target:
            url = f"http://example.test:{target.port}/start"
            plain = self.conform(post_json("/http/response-time/single", {"host": url, "id": "t1"}),
                                 "/http/response-time/single", "post")
            self.assertEqual((plain.value["id"], plain.value["original_host"], plain.value["host"],
                              plain.value["status_code"], plain.value["redirects"]),
                             ("t1", url, url, 302, []))
            followed = self.conform(post_json("/http/response-time/single", {
                "host": url, "id": "t2", "config": {"follow_redirects": True, "follow_redirects_limit": 3}}),
                "/http/response-time/single", "post")
            final = f"http://example.test:{target.port}/final"
            self.assertEqual((followed.value["host"], followed.value["status_text"], followed.value["redirects"]),
                             (final, "200 OK", [final]))
            many = self.conform(post_json("/http/response-time/multi", [{"host": url, "id": "m1"},
                                                                         {"host": "", "id": "m2"}]),
                                "/http/response-time/multi", "post")
            self.assertEqual([v["id"] for v in many.value], ["m1"])

    def test_handler_refusals_use_documented_texts(self):
        cases = [
            ("/ping/single", {}, 400),
            ("/ping/multi", [], 400),
            ("/http/response-time/single", {"id": "x"}, 400),
            ("/http/response-time/multi", None, 400),
            ("/ping/single", [], 500),
            ("/ping/multi", {"host": "example.test"}, 500),
            ("/http/response-time/single", "{", 500),
            ("/http/response-time/multi", {}, 500),
        ]
        for path, body, status in cases:
            with self.subTest(path=path, body=body):
                r = post_json(path, json.dumps(body) if not isinstance(body, str) else body)
                self.assertEqual(r.status, status, r)
                c = self.conform(r, path, "post")
                self.assertIn(c.value, c.example_values())

    def test_parser_failure_is_documented_plain_text(self):
        c = self.conform(post_json("/ping/single", {"host": "localhost"}), "/ping/single", "post")
        self.assertTrue(c.value.endswith('cannot derive eTLD+1 for domain "localhost"'), c.value)

    def test_static_files_and_head(self):
        for path, length in (("/robots.txt", 25), ("/llms.txt", 8)):
            with self.subTest(path=path):
                self.conform(request("GET", path), path, "get")
                head = request("HEAD", path)
                self.assertEqual(head.status, 200)
                self.conform(head, path, "head")
                self.assertEqual(int(head.header("Content-Length")), length)

    def test_refusals_before_the_handler(self):
        svc = self.svc
        filler = "a" * 5000
        cases = [
            ("no credentials", lambda: request("GET", "/robots.txt", auth=False), 401, ("/robots.txt", "get")),
            ("wrong password", lambda: post_json("/ping/single", {"host": "example.test"}, auth="Basic YWRtaW46eA=="),
             401, ("/ping/single", "post")),
            ("GET-only path", lambda: request("POST", "/robots.txt", body=""), 405, ("/robots.txt", "post")),
            ("POST-only path", lambda: request("GET", "/ping/single"), 405, ("/ping/single", "get")),
            ("header block too long", lambda: request("POST", "/ping/single", body="{}",
                                                      headers=[("X-Filler", filler)]), 431,
             ("/ping/single", "post")),
            ("body too long", lambda: request("POST", "/ping/single", raw=(
                "POST /ping/single HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                f"Authorization: {svc.auth_header()}\r\nContent-Length: 1048577\r\n\r\n").encode()), 413,
             ("/ping/single", "post")),
        ]
        for name, send, status, (path, method) in cases:
            with self.subTest(name):
                r = send()
                self.assertIsNotNone(r)
                self.assertEqual(r.status, status, r)
                self.conform(r, path, method)
        self.assertEqual(request("POST", "/robots.txt", body="").header("Allow"), "GET, HEAD")
        self.assertEqual(request("GET", "/ping/single").header("Allow"), "POST")

    def test_answers_without_an_operation_are_described_in_the_overview(self):
        # A path without a route and a method OpenAPI cannot name have no operation to hang a
        # response on; the overview quotes their texts, and the service must give exactly those.
        cases = [
            ("no route", lambda: request("GET", "/favicon.ico"), 404, "Cannot GET /favicon.ico", True),
            ("unknown method", lambda: request("FOO", "/robots.txt"), 400, "Invalid http method", False),
            ("unknown method without credentials", lambda: request("FOO", "/nothing", auth=False), 400,
             "Invalid http method", False),
        ]
        for name, send, status, body, counted in cases:
            with self.subTest(name):
                r = send()
                self.assertIsNotNone(r)
                self.assertEqual((r.status, r.header("Content-Type"), r.text),
                                 (status, "text/plain; charset=utf-8", body))
                self.assertIn(f"`{body}`", DOC["info"]["description"])
                self.assertEqual(r.header("X-RateLimit-Limit"), "10" if counted else None)
        r = request("GET", "/nothing?x=1&<a>")
        self.assertEqual((r.status, r.text), (404, "Cannot GET /nothing"))
        r = request("GET", "/a&'<b>\"")
        self.assertEqual((r.status, r.text), (404, "Cannot GET /a&amp;&#39;&lt;b&gt;&#34;"))

    def test_rate_limit_headers(self):
        source = next_source()
        for n in range(10):
            r = request("GET", "/llms.txt", source=source)
            self.conform(r, "/llms.txt", "get")
            self.assertEqual(int(r.header("X-RateLimit-Remaining")), 9 - n)
        r = request("GET", "/llms.txt", source=source)
        self.assertEqual(r.status, 429)
        self.conform(r, "/llms.txt", "get")
        self.assertIsNone(r.header("X-RateLimit-Remaining"))



# --- Every documented answer body, provoked ---------------------------------------------------

OPERATION_METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
HOSTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
NSSWITCH = "/etc/nsswitch.conf"
CERTS = tempfile.mkdtemp(prefix="hostprobe-openapi-certs-")


def setUpModule():
    # The success examples name example.com and example.org on their well-known ports, so this
    # namespace maps both to loopback, where a stand-in answers with a certificate the service
    # trusts; a missing name fails as "no such host" only when no name server is asked.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", "site.key", "-out", "site.pem", "-days", "2", "-subj", "/CN=example.com",
                    "-addext", "subjectAltName=DNS:example.com,DNS:www.example.com"],
                   check=True, cwd=CERTS, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["mount", "--bind", os.path.join(CERTS, "site.pem"), BUNDLE], check=True)
    with open(HOSTS, encoding="utf-8") as f:
        use_hosts(f.read() + "127.0.0.1 example.org\n")
    with open(os.path.join(CERTS, "nsswitch.conf"), "w", encoding="utf-8") as f:
        f.write("hosts: files\n")
    subprocess.run(["mount", "--bind", os.path.join(CERTS, "nsswitch.conf"), NSSWITCH], check=True)


class ExampleSite(Target):
    """HTTPS on 127.0.0.1:443: example.com redirects to www.example.com, which answers 200 OK. A
    connection that never starts TLS (a ping) is simply dropped."""

    def __init__(self):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(os.path.join(CERTS, "site.pem"), os.path.join(CERTS, "site.key"))
        super().__init__(port=443, handler=self.redirect_to_www)

    def _one(self, conn):
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True)
        except OSError:
            conn.close()
            return
        super()._one(tls)

    @staticmethod
    def redirect_to_www(conn, head):
        if b"\r\nhost: example.com\r\n" in head.lower():
            answer("301 Moved Permanently", headers=[("Location", "https://www.example.com/")])(conn, head)
        else:
            answer("200 OK", body=b"ok")(conn, head)


@contextlib.contextmanager
def listening(target):
    try:
        yield target
    finally:
        release(target.sock)


def release(listener):
    # close() alone leaves the port bound while the accepting thread still waits in accept();
    # shutdown() wakes it, so the next example can take the same well-known port.
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()


def response_examples():
    """(path, method, status, media type, example name, body) for every body the document shows:
    each named example, the single example, or the const of a schema that has neither."""
    for path, item in DOC["paths"].items():
        for method in OPERATION_METHODS:
            for status, resp in item.get(method, {}).get("responses", {}).items():
                for media, m in deref(DOC, resp).get("content", {}).items():
                    shown = [(name, deref(DOC, ex)["value"]) for name, ex in m.get("examples", {}).items()]
                    if "example" in m:
                        shown.append(("example", m["example"]))
                    if not shown and "const" in deref(DOC, m["schema"]):
                        shown.append(("const", deref(DOC, m["schema"])["const"]))
                    if not shown:
                        shown.append((None, None))
                    for name, value in shown:
                        yield path, method, status, media, name, value


def request_example(path):
    return DOC["paths"][path]["post"]["requestBody"]["content"]["application/json"]["example"]


def documented_request(path, _method):
    return post_json(path, request_example(path))


def raw_request(request_line, *lines, body=""):
    method, path = request_line.split(" ")[:2]
    head = [request_line, "Host: 127.0.0.1:8080", *lines]
    return request(method, path, raw=("\r\n".join(head) + "\r\n\r\n" + body).encode())


def over_the_limit(path, method):
    source = next_source()
    for _ in range(10):
        request("GET", "/llms.txt", source=source)
    return request(method.upper(), path, source=source)


def ping(path, method):
    # Port 443 accepts, port 80 refuses: a verdict of each kind.
    with listening(Target(port=443)):
        return documented_request(path, method)


def fetch_one(path, method):
    with listening(ExampleSite()):
        return documented_request(path, method)


def fetch_many(path, method):
    # The https item meets a port 443 that never speaks TLS and fails, so only the http item is
    # answered.
    with listening(Target(port=443)), listening(Target(port=80, handler=answer("200 OK", body=b"ok"))):
        return documented_request(path, method)


@contextlib.contextmanager
def held_batch():
    """A batch of one item whose target answers only when released, running for the block."""
    release = threading.Event()

    def held(conn, head):
        release.wait(60)
        answer("200 OK")(conn, head)

    gate = Target(handler=held)
    sender = threading.Thread(target=lambda: post_json("/http/response-time/multi",
                                                       [{"host": f"http://example.test:{gate.port}/"}], timeout=90))
    sender.start()
    try:
        for _ in range(600):
            if gate.requests:
                break
            release.wait(0.05)
        yield
    finally:
        release.set()
        sender.join(90)
        gate.close()


def batches_busy(path, _method):
    # More items than the whole default batch budget: admitted only while no other batch runs.
    body = gzip.compress(("[" + ",".join(["{}"] * 200_001) + "]").encode())
    with held_batch():
        return request("POST", path, body=body,
                       headers=[("Content-Type", "application/json"), ("Content-Encoding", "gzip")])


def auth_header():
    return basic_auth(DEFAULT_USER, DEFAULT_PASSWORD)


# Keyed by (path, status, example name), or by (status, example name) where the answer does not
# depend on the path; each sends, for (path, method), what the example shows the service answering.
PROVOKE = {
    ("/ping/single", "200", "example"): ping,
    ("/ping/multi", "200", "example"): ping,
    ("/http/response-time/single", "200", "example"): fetch_one,
    ("/http/response-time/multi", "200", "example"): fetch_many,
    ("200", "const"): lambda p, m: request(m.upper(), p),
    ("/ping/single", "400", "hostRequired"): lambda p, m: post_json(p, {"host": ""}),
    ("/http/response-time/single", "400", "hostRequired"): lambda p, m: post_json(p, {"id": "x"}),
    ("/ping/multi", "400", "listRequired"): lambda p, m: post_json(p, []),
    ("400", "badDetail"): lambda p, m: post_json(p + "?detail=yes", {"host": "example.com"}),
    ("/http/response-time/multi", "400", "listRequired"): lambda p, m: post_json(p, "null"),
    ("/ping/single", "500", "noSuchHost"): lambda p, m: post_json(p, {"host": "nosuchname.invalid"}),
    ("/ping/multi", "500", "noSuchHost"): lambda p, m: post_json(p, [{"host": "nosuchname.invalid"}]),
    ("/http/response-time/single", "500", "noSuchHost"): lambda p, m: post_json(p, {"host": "http://nosuchname.invalid/"}),
    ("/ping/single", "500", "notRegistrable"): lambda p, m: post_json(p, {"host": "localhost"}),
    ("/ping/multi", "500", "notRegistrable"): lambda p, m: post_json(p, [{"host": "localhost"}]),
    ("/http/response-time/single", "500", "noScheme"): lambda p, m: post_json(p, {"host": "example.com"}),
    ("500", "parsing"): lambda p, m: post_json(p, "{"),
    ("400", "malformedRequestLine"): lambda p, m: raw_request(f"{m.upper()} {p} HTTP/1.1 trailing"),
    ("400", "malformedChunk"): lambda p, m: raw_request(f"{m.upper()} {p} HTTP/1.1", f"Authorization: {auth_header()}",
                                                        "Transfer-Encoding: chunked", body="zz\r\n"),
    ("401", "const"): lambda p, m: request(m.upper(), p, auth=False),
    ("405", "const"): lambda p, m: request(m.upper(), p),
    ("413", "const"): lambda p, m: raw_request(f"{m.upper()} {p} HTTP/1.1", f"Authorization: {auth_header()}",
                                               "Content-Length: 1048577"),
    ("429", "const"): over_the_limit,
    ("503", "batchesBusy"): batches_busy,
    ("431", "const"): lambda p, m: request(m.upper(), p, headers=[("X-Filler", "a" * 5000)]),
}

# The only answers not provoked here, each because of the condition it needs: the 408 text is
# checked by nothing but this document until a test can afford the minute of silence before it.
NOT_PROVOKED = {
    ("408", "const"): "408 comes only after a begun request has stalled for 60 seconds, too long to wait in a test",
    ("503", "const"): "503 comes only beyond 262,144 simultaneous connections, a flood a test should not open",
}

# Measured durations and finishing order differ from run to run; everything else must match.
MEASURED = ("response_time", "ping")


def without_measurements(value):
    if isinstance(value, list):
        return sorted((without_measurements(v) for v in value), key=lambda v: json.dumps(v, sort_keys=True))
    return {k: v for k, v in value.items() if k not in MEASURED or v == -1}


class ResponseExamples(ServiceCase):
    def test_every_example_is_what_the_service_sends(self):
        used = set()
        for path, method, status, media, name, value in response_examples():
            with self.subTest(f"{method.upper()} {path} {status} {media} {name}"):
                self.assertIsNotNone(name, "no example, single example or const to compare with")
                key = (path, status, name) if (path, status, name) in PROVOKE else (status, name)
                if key in NOT_PROVOKED:
                    used.add(key)
                    self.skipTest(NOT_PROVOKED[key])
                self.assertTrue(key in PROVOKE, f"nothing here provokes the answer {key}")
                used.add(key)
                r = PROVOKE[key](path, method)
                self.assertIsNotNone(r, "the service closed the connection without an answer")
                self.assertEqual((r.status, r.header("Content-Type")), (int(status), media), r)
                if method == "head":
                    self.assertEqual((r.header("Content-Length"), r.body), (str(len(value.encode())), b""))
                elif media == "application/json":
                    self.assertEqual(without_measurements(r.json()), without_measurements(value))
                else:
                    self.assertEqual(r.body, value.encode())
                self.conform(r, path, method)
        self.assertEqual((set(PROVOKE) | set(NOT_PROVOKED)) - used, set(), "answers the document no longer shows")


class DetailAnswers(ServiceCase):
    """Answers with ?detail=1 against the documented detail schemas: verdicts, failed batch items
    of both kinds, and an https request with its TLS facts (the target's port 443 speaks no TLS,
    so its item fails in the tls phase)."""

    def test_detail_answers_conform(self):
        with listening(Target(port=443)), listening(Target(port=80, handler=answer("200 OK", body=b"ok"))):
            cases = [
                ("/ping/single", {"host": "example.com:443"}, 1),
                ("/ping/multi", [{"host": "example.com:443"}, {"host": "example.com:80"}, {"host": "example.com:70000"}], 3),
                ("/http/response-time/single", {"host": "http://example.com/"}, 1),
                ("/http/response-time/multi", [{"host": "http://example.com/", "id": "a"},
                                               {"host": "https://example.com/", "id": "b"}, {"host": "", "id": "c"}], 3),
            ]
            for path, body, records in cases:
                with self.subTest(path):
                    r = post_json(path + "?detail=1", body)
                    self.assertEqual(r.status, 200, r)
                    self.conform(r, path, "post")
                    got = r.json() if isinstance(r.json(), list) else [r.json()]
                    self.assertEqual(len(got), records)
                    self.assertTrue(all("detail" in g for g in got), got)


def closed_port():
    """A loopback port on which nothing listens (the kernel answers a connection with a reset)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


if __name__ == "__main__":
    unittest.main(verbosity=2)
