"""Real answers of the running service checked against api/openapi.yaml: every answer's status is
documented for its operation, its Content-Type is a documented media type, its body validates
against the documented schema, and the documented headers are present and valid.

The document is read with the small YAML reader below (python3 has no YAML module); the API check
in tests/api runs this file with --dump-json and compares the result with a full YAML parser, so
the reader cannot silently misread the document.
"""

import json
import os
import re
import sys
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

from harness import Service, Target, answer, next_source, post_json, refusing_port, request  # noqa: E402

with open(DOC_PATH, encoding="utf-8") as _f:
    DOC = load_yaml(_f.read())


class Conformance:
    """What `conform` found: the decoded body and the documented media type it matched."""

    def __init__(self, value, media):
        self.value = value
        self.media = media

    def example_values(self):
        out = [e["value"] for e in (self.media or {}).get("examples", {}).values()]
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


class OpenApiCase(unittest.TestCase):
    svc = None

    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def conform(self, r, path=None, method=None, component=None):
        self.assertIsNotNone(r, "the service closed the connection without an answer")
        if component is not None:
            resp = DOC["components"]["responses"][component]
            where = f"response {component}"
        else:
            op = DOC["paths"][path][method]
            where = f"{method.upper()} {path} {r.status}"
            self.assertIn(str(r.status), op["responses"], f"{where}: status not documented; body {r.body[:200]!r}")
            resp = op["responses"][str(r.status)]
        resp = deref(DOC, resp)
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
            ("no credentials", lambda: request("GET", "/robots.txt", auth=False), 401, ("/robots.txt", "get", None)),
            ("wrong password", lambda: post_json("/ping/single", {"host": "example.test"}, auth="Basic YWRtaW46eA=="),
             401, ("/ping/single", "post", None)),
            ("no route", lambda: request("GET", "/nothing?x=1"), 404, (None, None, "NotFound")),
            ("GET-only path", lambda: request("POST", "/robots.txt", body=""), 405, (None, None, "MethodNotAllowed")),
            ("POST-only path", lambda: request("GET", "/ping/single"), 405, (None, None, "MethodNotAllowed")),
            ("unknown method", lambda: request("FOO", "/robots.txt"), 400, (None, None, "InvalidMethod")),
            ("header block too long", lambda: request("POST", "/ping/single", body="{}",
                                                      headers=[("X-Filler", filler)]), 431,
             ("/ping/single", "post", None)),
            ("body too long", lambda: request("POST", "/ping/single", raw=(
                "POST /ping/single HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                f"Authorization: {svc.auth_header()}\r\nContent-Length: 1048577\r\n\r\n").encode()), 413,
             ("/ping/single", "post", None)),
        ]
        for name, send, status, (path, method, component) in cases:
            with self.subTest(name):
                r = send()
                self.assertIsNotNone(r)
                self.assertEqual(r.status, status, r)
                self.conform(r, path, method, component)
        self.assertEqual(request("POST", "/robots.txt", body="").header("Allow"), "GET, HEAD")
        self.assertEqual(request("GET", "/ping/single").header("Allow"), "POST")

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
