"""Local targets for the probe benchmarks (run inside tests/e2e/in_netns).

nginx is the target of the throughput figures, as in the peer's own benchmark: one process, one
worker, no log. It costs far less CPU per connection than a Python server would take from the two
cores the service runs on.
"""

import os
import selectors
import shutil
import socket
import subprocess
import tempfile
import threading

import harness


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def have_nginx():
    return shutil.which("nginx") is not None


def start_nginx(ports, body="ok\n"):
    """Serves `body` with status 200 on every port of `ports` (127.0.0.1) until the process exits."""
    tmp = tempfile.mkdtemp(prefix="bench-nginx-")
    with open(os.path.join(tmp, "index.html"), "w") as f:
        f.write(body)
    listens = "\n".join(f"        listen 127.0.0.1:{p} backlog=4096;" for p in ports)
    with open(os.path.join(tmp, "nginx.conf"), "w") as f:
        # One process, no master: killing it by its PID leaves no worker behind holding our pipes.
        f.write(f"""master_process off;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log crit;
events {{ worker_connections 30000; }}
http {{
    access_log off;
    default_type text/plain;
    keepalive_requests 100000;
    server {{
{listens}
        root {tmp};
        location / {{ try_files /index.html =404; }}
    }}
}}
""")
    harness.track(subprocess.Popen(
        ["nginx", "-p", tmp, "-c", os.path.join(tmp, "nginx.conf"), "-e", os.path.join(tmp, "error.log"),
         "-g", "daemon off;"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for p in ports:
        harness.wait_for_port(p)


def cpu_seconds(pid):
    """User + system CPU time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def start_acceptors(ports):
    """Accepts and closes every connection to 127.0.0.1 on `ports`, from one Python thread."""
    listeners = []
    for p in ports:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", p))
        s.listen(4096)
        s.setblocking(False)
        listeners.append(s)

    def accept_all():
        sel = selectors.DefaultSelector()
        for s in listeners:
            sel.register(s, selectors.EVENT_READ)
        while True:
            for key, _ in sel.select():
                while True:
                    try:
                        conn, _ = key.fileobj.accept()
                    except (BlockingIOError, OSError):
                        break
                    conn.close()

    threading.Thread(target=accept_all, daemon=True).start()


def start_ping_targets(ports, nginx=True):
    """Listeners for ping probes on `ports`: nginx where installed (and wanted), else Python
    acceptors. Returns what listens, for the benchmark's heading."""
    if nginx and have_nginx():
        start_nginx(ports)
        return "nginx"
    start_acceptors(ports)
    return "a Python acceptor (no nginx here)"
