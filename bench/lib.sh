# Sourced by bench/*.sh; never run on its own. Everything a benchmark needs lives in this
# repository: the hosts file, the peer configurations (written into a temporary directory at run
# time) and the small C programs beside this file.
#
# A script calls, in this order:
#   bench_need TOOL...          before anything else, so a missing tool is named at once
#   bench_hostprobe_bin         HOSTPROBE_BIN as given, or scripts/build (outside the namespace:
#                               the build may install packages)
#   bench_cc NAME               bench/NAME.c -> $BENCH_BUILD/NAME (and bench_cc_so for a preload)
#   bench_enter_netns "$@"      re-runs the script in a private network and mount namespace
#   bench_begin                 temporary directory and the trap that stops every server started
# and records every server it starts with bench_track PID.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BENCH_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
BENCH_BUILD="${BENCH_BUILD:-$BENCH_ROOT/build/bench-tools}"
BENCH_PIDS=()
BENCH_USER="${BENCH_USER:-admin}"
BENCH_PASS="${BENCH_PASS:-bench-pass-123}"
BENCH_AUTH="Authorization: Basic $(printf '%s:%s' "$BENCH_USER" "$BENCH_PASS" | base64 -w0)"

bench_need() {
    local c missing=()
    for c in "$@"; do
        command -v "$c" >/dev/null 2>&1 || missing+=("$c")
    done
    if ((${#missing[@]})); then
        echo "bench: missing ${missing[*]}; install with: sudo scripts/setup --bench" >&2
        exit 2
    fi
}

bench_hostprobe_bin() {
    if [ -n "${HOSTPROBE_BIN:-}" ]; then
        HOSTPROBE_BIN="$(realpath "$HOSTPROBE_BIN")"
    elif [ "${BENCH_IN_NETNS:-}" != 1 ]; then
        echo "bench: building the Release service (scripts/build)" >&2
        "$BENCH_ROOT/scripts/build" >&2 || exit 1
        HOSTPROBE_BIN="$BENCH_ROOT/build/hostprobe"
    fi
    [ -x "${HOSTPROBE_BIN:-}" ] || { echo "bench: no service binary at ${HOSTPROBE_BIN:-?}" >&2; exit 1; }
    export HOSTPROBE_BIN
}

bench_cc() {
    mkdir -p "$BENCH_BUILD"
    if [ ! "$BENCH_BUILD/$1" -nt "$BENCH_DIR/$1.c" ]; then
        gcc -O2 -Wall -Wextra -o "$BENCH_BUILD/$1" "$BENCH_DIR/$1.c" || exit 1
    fi
}

bench_cc_so() {
    mkdir -p "$BENCH_BUILD"
    if [ ! "$BENCH_BUILD/$1.so" -nt "$BENCH_DIR/$1.c" ]; then
        gcc -O2 -Wall -Wextra -shared -fPIC -o "$BENCH_BUILD/$1.so" "$BENCH_DIR/$1.c" -ldl || exit 1
    fi
}

# Only loopback exists inside, so no figure depends on (or disturbs) the machine's network, and
# port 8080 and the benchmark's target names (bench/hosts) are the script's own. Without root, a
# user namespace maps the caller to root inside, which is all that lo and the bind mount need.
bench_enter_netns() {
    if [ "${BENCH_IN_NETNS:-}" != 1 ]; then
        local as_root=()
        if [ "$(id -u)" -ne 0 ]; then as_root=(-r); fi
        exec unshare "${as_root[@]}" -n -m --propagation private \
            env BENCH_IN_NETNS=1 BENCH_OUTER_UID="$(id -u)" bash "$0" "$@"
    fi
    ip link set lo up
    mount --bind "$BENCH_DIR/hosts" /etc/hosts
    # 10,000 held connections need more descriptors than a login shell's default allows.
    ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

# nginx's workers switch to "nobody", which a user namespace that maps only the caller lacks.
bench_nginx_user() {
    if [ "${BENCH_OUTER_UID:-0}" != 0 ]; then echo "user root root;"; fi
}

bench_begin() {
    BENCH_TMP="$(mktemp -d -t hostprobe-bench.XXXXXX)"
    chmod 755 "$BENCH_TMP"
    trap bench_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

bench_track() { BENCH_PIDS+=("$1"); }

# Stops one server by its PID: TERM, a few seconds to finish (nginx's master waits for its
# workers), then KILL.
bench_stop() {
    local pid="$1" i keep=() p
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null
        for i in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    for p in "${BENCH_PIDS[@]}"; do [ "$p" != "$pid" ] && keep+=("$p"); done
    BENCH_PIDS=("${keep[@]}")
}

bench_cleanup() {
    local p
    for p in "${BENCH_PIDS[@]}"; do bench_stop "$p"; done
    if [ -n "${BENCH_TMP:-}" ] && [ -z "${BENCH_KEEP_TMP:-}" ]; then rm -rf "$BENCH_TMP"; fi
}

bench_wait_port() {
    local port="$1" host="${2:-127.0.0.1}" i
    for i in $(seq 1 200); do
        (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "bench: nothing listens on $host:$port" >&2
    return 1
}

# Starts the service in its own working directory under $BENCH_TMP; sets HP_PID.
bench_start_hostprobe() {
    local dir="$BENCH_TMP/hp.$RANDOM"
    mkdir -p "$dir"
    (cd "$dir" && exec env -i PATH="$PATH" TZ=UTC BASIC_AUTH_USER="$BENCH_USER" BASIC_AUTH_PASSWORD="$BENCH_PASS" \
        "$@" "$HOSTPROBE_BIN" </dev/null >/dev/null 2>"$dir/stderr") &
    HP_PID=$!
    bench_track "$HP_PID"
    bench_wait_port 8080 || exit 1
}

# Starts nginx in the foreground with the configuration file $1; sets NGX_PID.
bench_start_nginx() {
    nginx -p "$BENCH_TMP" -c "$1" -e "$BENCH_TMP/nginx-error.log" -g 'daemon off;' </dev/null &
    NGX_PID=$!
    bench_track "$NGX_PID"
}

# The probes' targets: one nginx process (NGX_PID) listening on PORTS ports from PORT_BASE on every
# address, each answering a 1 KiB page and closing (keepalive_timeout 0): a fresh connection per
# probe, a target that answers with a body.
bench_start_targets() {
    local base="$1" ports="$2"
    mkdir -p "$BENCH_TMP/www"
    python3 -c 'print("<!doctype html><title>probe target</title><p>" + "x" * 960 + "</p>")' >"$BENCH_TMP/www/index.html"
    chmod -R a+rX "$BENCH_TMP/www"
    {
        echo "master_process off;"
        echo "worker_processes 1;"
        bench_nginx_user
        echo "worker_rlimit_nofile 65536;"
        echo "pid $BENCH_TMP/target.pid;"
        echo "events { worker_connections 30000; }"
        echo "http {"
        echo "    access_log off;"
        echo "    default_type text/html;"
        echo "    keepalive_timeout 0;"
        echo "    server {"
        for p in $(seq "$base" $((base + ports - 1))); do echo "        listen $p backlog=4096;"; done
        echo "        root $BENCH_TMP/www;"
        echo "        location / { try_files /index.html =404; }"
        echo "    }"
        echo "}"
    } >"$BENCH_TMP/target.conf"
    bench_start_nginx "$BENCH_TMP/target.conf"
}

# bench_count_ok FILE KIND -> the answered items that succeeded (KIND http: status 200; else alive)
bench_count_ok() {
    python3 - "$1" "$2" <<'PY'
import json, sys
try:
    items = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    print(0); sys.exit()
key = (lambda x: x.get("status_code") == 200) if sys.argv[2] == "http" else (lambda x: x.get("alive") is True)
print(sum(1 for x in items if key(x)))
PY
}

# bench_post PATH BODY_FILE -> "status seconds"; the answer in $BENCH_TMP/answer.json
bench_post() {
    curl -s -o "$BENCH_TMP/answer.json" -w '%{http_code} %{time_total}' --max-time 600 \
        -u "$BENCH_USER:$BENCH_PASS" -H 'Content-Type: application/json' --data-binary @"$2" \
        "http://127.0.0.1:8080$1"
}

bench_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
bench_hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# Runs a command and prints "wall_seconds cpu_seconds" (user + system of the command and its
# children) to file $1; the command's output goes where the caller sends it.
bench_timed() {
    local out="$1" TIMEFORMAT='%R %U %S'
    shift
    { time "$@" 2>&3 ; } 3>&2 2>"$out.t"
    awk '{printf "%s %.3f\n", $1, $2 + $3}' "$out.t" >"$out"
}

# wrk's report -> "requests rps non2xx socket_errors p50_ms p99_ms"
bench_parse_wrk() {
    python3 - "$1" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
def ms(s):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", s)
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[m.group(2)] if m else float("nan")
n = re.search(r"(\d+) requests in", t)
rps = re.search(r"Requests/sec:\s+([\d.]+)", t)
non = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
se = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", t)
p50 = re.search(r"^\s+50%\s+(\S+)", t, re.M)
p99 = re.search(r"^\s+99%\s+(\S+)", t, re.M)
print(n.group(1) if n else 0, rps.group(1) if rps else "nan", non.group(1) if non else 0,
      sum(int(x) for x in se.groups()) if se else 0,
      "%.3f" % ms(p50.group(1)) if p50 else "nan", "%.3f" % ms(p99.group(1)) if p99 else "nan")
PY
}

# "median (min-max)" of the numbers given, with printf format $1.
bench_summary() {
    python3 - "$@" <<'PY'
import statistics, sys
f, v = sys.argv[1], [float(x) for x in sys.argv[2:]]
print((f + " (" + f + "-" + f + ")") % (statistics.median(v), min(v), max(v)) if v else "n/a")
PY
}

bench_median() {
    python3 -c 'import statistics, sys; v = [float(x) for x in sys.argv[1:]]; print(statistics.median(v) if v else 0)' "$@"
}

bench_ratio() {
    python3 -c 'import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print("%.2f" % (a / b) if b else "n/a")' "$1" "$2"
}
