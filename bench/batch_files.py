"""The batch files the probe benches give every contender: item i is pair(i), a (name, port).

    batch_files.write(tmp, pair, http_n, tcp_n)

writes tmp/http.json (a /http/response-time/multi body of http_n URLs http://NAME:PORT/),
tmp/curl.cfg (the same URLs for curl -K) and tmp/tcp.json (a /ping/multi body of tcp_n NAME:PORT).
"""
import json
import os


def write(tmp, pair, http_n, tcp_n):
    urls = ["http://%s:%d/" % pair(i) for i in range(http_n)]
    with open(os.path.join(tmp, "http.json"), "w") as f:
        json.dump([{"host": u} for u in urls], f)
    with open(os.path.join(tmp, "curl.cfg"), "w") as f:
        for u in urls:
            f.write(f'url = "{u}"\noutput = "/dev/null"\n')
    with open(os.path.join(tmp, "tcp.json"), "w") as f:
        json.dump([{"host": "%s:%d" % pair(i)} for i in range(tcp_n)], f)
