"""A small DNS server for tests and benchmarks, inside a private namespace (tests/e2e/in_netns).

It answers every A query with one address and every AAAA query with no address (NOERROR, no
records), each after a fixed delay, like a distant name server; names under `missing` get
NXDOMAIN. `use_fake_dns()` points this namespace's system resolver at it: /etc/resolv.conf says
`nameserver 127.0.0.1`, /etc/nsswitch.conf `hosts: files dns`.

    from fake_dns import FakeDns, use_fake_dns
    use_fake_dns()
    with FakeDns(delay=0.1) as dns:
        ...                     # dns.queries: (time received, name, type) of every query so far

With `zone`, it answers from a table instead, and every name the table does not hold gets NXDOMAIN:
each entry maps a lower-case name to a dict with any of "a" and "aaaa" (lists of address texts),
"cname" (the name it points to; the answer carries the whole chain, as a recursive server's does),
"rcode" (answered with that code and no records, 2 for SERVFAIL), "aaaa_rcode" (the same for AAAA
queries alone) or "drop" (never answered).
"""

import heapq
import os
import select
import socket
import struct
import subprocess
import tempfile
import threading
import time

TYPE_A, TYPE_AAAA = 1, 28


def _bind_file(text, target):
    fd, path = tempfile.mkstemp(prefix="fake-dns-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    subprocess.run(["mount", "--bind", path, target], check=True)


def use_fake_dns():
    """Sends this namespace's lookups to 127.0.0.1:53 (the hosts file still comes first)."""
    _bind_file("nameserver 127.0.0.1\n", "/etc/resolv.conf")
    _bind_file("hosts: files dns\n", "/etc/nsswitch.conf")


def _encode(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.rstrip(".").split(".")) + b"\0"


def _record(owner, rtype, data):
    return _encode(owner) + struct.pack("!HHIH", rtype, 1, 60, len(data)) + data


class FakeDns:
    def __init__(self, delay=0.1, address="127.0.0.1", missing="missing.test", zone=None):
        self.delay = delay
        self.zone = zone
        self.address = socket.inet_aton(address)
        self.missing = missing.encode()
        self.queries = []
        self.cpu = 0.0  # seconds of CPU its thread has used, to tell whether it holds a benchmark back
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        self._sock.bind(("127.0.0.1", 53))
        self._sock.setblocking(False)
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        os.write(self._stop_w, b"x")
        self._thread.join()
        self._sock.close()
        os.close(self._stop_r)
        os.close(self._stop_w)

    def _answer(self, query):
        """The response to one query packet, or None for a packet that is no query."""
        if len(query) < 17:
            return None, None, None
        end = 12
        labels = []
        while end < len(query) and query[end] != 0:
            n = query[end]
            labels.append(query[end + 1:end + 1 + n])
            end += 1 + n
        end += 5  # the root label, then type and class
        if end > len(query):
            return None, None, None
        qtype = struct.unpack_from("!H", query, end - 4)[0]
        name = b".".join(labels).lower()
        question = query[12:end]
        flags = 0x8180  # a response, recursion desired and available
        records = b""
        if self.zone is not None:
            flags, records, count = self._from_zone(name.decode("ascii", "replace"), qtype)
            if flags is None:
                return b"", name.decode("ascii", "replace"), qtype  # dropped: never answered
            head = query[:2] + struct.pack("!HHHHH", flags, 1, count, 0, 0)
            return head + question + records, name.decode("ascii", "replace"), qtype
        if name == self.missing or name.endswith(b"." + self.missing):
            flags |= 3  # NXDOMAIN
        elif qtype == TYPE_A:
            records = b"\xc0\x0c" + struct.pack("!HHIH", TYPE_A, 1, 60, 4) + self.address
        head = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if records else 0, 0, 0)
        return head + question + records, name.decode("ascii", "replace"), qtype

    def _from_zone(self, name, qtype):
        """Flags, answer records and their count for a query answered from the zone."""
        flags = 0x8180
        entry = self.zone.get(name)
        if entry is None:
            return flags | 3, b"", 0
        if entry.get("drop"):
            return None, b"", 0
        if "rcode" in entry:
            return flags | entry["rcode"], b"", 0
        if qtype == TYPE_AAAA and "aaaa_rcode" in entry:
            return flags | entry["aaaa_rcode"], b"", 0
        records, count, owner = b"", 0, name
        for _ in range(8):  # a chain's links, each a CNAME record in the answer
            target = self.zone.get(owner, {}).get("cname")
            if target is None:
                break
            records += _record(owner, 5, _encode(target))
            count += 1
            owner = target
        final = self.zone.get(owner, {})
        family, key = (socket.AF_INET, "a") if qtype == TYPE_A else (socket.AF_INET6, "aaaa")
        if qtype in (TYPE_A, TYPE_AAAA):
            for text in final.get(key, []):
                records += _record(owner, qtype, socket.inet_pton(family, text))
                count += 1
        return flags, records, count

    def _serve(self):
        due = []  # (when, sequence, packet, peer)
        seq = 0
        while True:
            timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
            ready, _, _ = select.select([self._sock, self._stop_r], [], [], timeout)
            if self._stop_r in ready:
                return
            now = time.monotonic()
            if self._sock in ready:
                while True:
                    try:
                        packet, peer = self._sock.recvfrom(4096)
                    except BlockingIOError:
                        break
                    response, name, qtype = self._answer(packet)
                    if response is None:
                        continue
                    self.queries.append((now, name, qtype))
                    if not response:
                        continue  # dropped on purpose
                    seq += 1
                    heapq.heappush(due, (now + self.delay, seq, response, peer))
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, _, response, peer = heapq.heappop(due)
                try:
                    self._sock.sendto(response, peer)
                except OSError:
                    pass  # the asker has gone (its lookup gave up); nothing to tell
            self.cpu = time.thread_time()
