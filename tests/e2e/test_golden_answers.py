"""Answers of the four probe endpoints without the detail parameter, compared with answers recorded
from the binary before per-probe detail existed (tests/e2e/golden/answers.json): whole status line,
headers and body, byte for byte, once the few values that depend on the clock are normalised.

The targets sit on fixed loopback ports of this test's private namespace, so the recorded bytes do
not depend on which ports the kernel hands out. To record again (only when an answer is meant to
change):  tests/e2e/in_netns python3 tests/e2e/test_golden_answers.py --record
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

from harness import Service, Target, TestPki, answer, request, tls_context

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "answers.json")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

LISTENER = 18081  # accepts and closes (ping) / answers 200 (HTTP)
REFUSED = 18082  # nothing listens
REDIRECT = 18083  # 302 to LISTENER
HTTPS = 18084

CASES = [
    ("POST", "/ping/single", {"host": f"target.test:{LISTENER}"}),
    ("POST", "/ping/single", {"host": f"http://www.example.test:{LISTENER}/x"}),
    ("POST", "/ping/single", {"host": f"target.test:{REFUSED}"}),
    ("POST", "/ping/single", {"host": "nowhere.test"}),
    ("POST", "/ping/single", {"host": ""}),
    ("POST", "/ping/single?detail=0", {"host": f"target.test:{LISTENER}"}),
    ("POST", "/ping/single?other=1", {"host": f"target.test:{LISTENER}"}),
    ("POST", "/ping/multi", [{"host": f"target.test:{LISTENER}"}, {"host": f"a.target.test:{REFUSED}"},
                             {"host": "target.test:99999"}]),
    ("POST", "/ping/multi", [{"host": f"target.test:{LISTENER}"}, {"host": "nowhere.test"}]),
    ("POST", "/ping/multi", []),
    ("POST", "/http/response-time/single", {"host": f"http://target.test:{LISTENER}/p?q=1", "id": "one"}),
    ("POST", "/http/response-time/single",
     {"host": f"http://target.test:{REDIRECT}/r", "id": "hop", "config": {"follow_redirects": True,
                                                                           "follow_redirects_limit": 3}}),
    ("POST", "/http/response-time/single", {"host": f"https://ssl.test:{HTTPS}/", "id": "tls"}),
    ("POST", "/http/response-time/single", {"host": f"http://target.test:{REFUSED}/", "id": "refused"}),
    ("POST", "/http/response-time/single", {"host": "example.com", "id": "noscheme"}),
    ("POST", "/http/response-time/single", {"id": "nohost"}),
    ("POST", "/http/response-time/single?detail=false", {"host": f"http://target.test:{LISTENER}/", "id": "off"}),
    ("POST", "/http/response-time/multi",
     [{"host": f"http://target.test:{LISTENER}/", "id": "a"}, {"host": f"http://target.test:{REFUSED}/", "id": "b"},
      {"host": "", "id": "c"}, {"host": f"https://wrong.test:{HTTPS}/", "id": "d"},
      {"host": f"http://target.test:{REDIRECT}/", "id": "e", "config": {"follow_redirects": True,
                                                                         "follow_redirects_limit": 1}}]),
    ("POST", "/http/response-time/multi", [{"host": f"http://target.test:{REFUSED}/", "id": "x"}]),
    ("POST", "/http/response-time/multi", {"host": "x"}),
]


def normalise(raw):
    """The answer's bytes with the clock's values made constant: the Date header, the rate-limit
    reset, and the measured times (any number of whole milliseconds reads as 0; -1 stays)."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    kept = []
    for line in lines:
        if line.lower().startswith(b"date: "):
            line = b"Date: *"
        elif line.lower().startswith(b"x-ratelimit-reset: "):
            line = b"X-RateLimit-Reset: *"
        elif line.lower().startswith(b"content-length: ") and int(line.split(b": ", 1)[1]) == len(body):
            # Its digits follow the measured times'; that it counts the body sent is what matters.
            line = b"Content-Length: (the body's)"
        kept.append(line)
    body = re.sub(rb'"(response_time|ping)":(\d+)', rb'"\1":0', body)
    if body.startswith(b"[") and body != b"[]":
        # A batch lists its items in finishing order, which races between items; each item's
        # bytes must match, in any order.
        items = sorted(split_items(body))
        body = b"[" + b",".join(items) + b"]"
    head = b"\r\n".join(kept)
    return (head + b"\r\n\r\n" + body).decode("utf-8", errors="replace")


def split_items(array):
    """The top-level items of a JSON array's bytes, each as sent."""
    items, depth, start, in_text, escaped = [], 0, None, False, False
    for i, c in enumerate(array):
        ch = chr(c)
        if in_text:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_text = False
            continue
        if ch == '"':
            in_text = True
        elif ch in "[{":
            depth += 1
            if depth == 2 and ch == "{":
                start = i
        elif ch in "]}":
            if depth == 2 and ch == "}":
                items.append(array[start:i + 1])
            depth -= 1
    return items


def make_certs(d):
    pki = TestPki(d)
    pki.ca("ca", subject="/CN=golden CA", days=2)
    pki.leaf("srv", "ca", "subjectAltName=DNS:ssl.test\n")


def collect():
    """(case key, normalised answer) for every case, against freshly started targets."""
    certs = tempfile.mkdtemp(prefix="golden-certs-")
    make_certs(certs)
    subprocess.run(["mount", "--bind", os.path.join(certs, "ca.pem"), BUNDLE], check=True)
    targets = []
    try:
        targets.append(Target(port=LISTENER, handler=answer("200 OK", body=b"hello")))
        targets.append(Target(port=REDIRECT, handler=answer(
            "302 Found", [("Location", f"http://target.test:{LISTENER}/landed")])))
        targets.append(Target(port=HTTPS, handler=answer("204 No Content"),
                              tls=tls_context(os.path.join(certs, "srv.pem"), os.path.join(certs, "srv.key"))))
        out = {}
        with Service() as svc:
            for method, path, body in CASES:
                data = json.dumps(body)
                r = request(method, path, body=data, headers=[("Content-Type", "application/json")])
                out[f"{method} {path} {data}"] = normalise(r.raw)
            svc.stop()
        return out
    finally:
        for t in targets:
            t.close()
        subprocess.run(["umount", BUNDLE], check=False)


class GoldenAnswers(unittest.TestCase):
    def test_answers_without_the_parameter_are_unchanged(self):
        with open(GOLDEN, encoding="utf-8") as f:
            golden = json.load(f)
        got = collect()
        self.assertEqual(list(got), list(golden))
        for key in golden:
            self.assertEqual(got[key], golden[key], key)


if __name__ == "__main__":
    if "--record" in sys.argv:
        os.makedirs(os.path.dirname(GOLDEN), exist_ok=True)
        with open(GOLDEN, "w", encoding="utf-8") as f:
            json.dump(collect(), f, indent=1, ensure_ascii=False)
            f.write("\n")
        sys.exit(0)
    unittest.main()
