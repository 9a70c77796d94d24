#!/usr/bin/env bash
# The HTTP server core under load beside nginx, in the same run on the same machine.
#   bash bench/http_bench.sh                (from the repository root; root for the private netns)
#
# Figures, each "median (min-max)" of Requests/sec over REPEATS runs of wrk -t2 -c100 -d10s:
#   1. hostprobe core: "PROPFIND /robots.txt" answered 400 "Invalid http method" by the server
#      itself (read, parse, method check, answer; keep-alive), no pipeline stage runs. (PROPFIND
#      because wrk refuses methods it does not know.)
#   2. hostprobe GET /robots.txt with credentials: the whole chain and the static handler. wrk
#      comes from one address, so after ten requests the rate limit answers 429 (non-2xx shows it).
#   3. nginx serving the same 25 bytes as a static file, keep-alive, access_log off.
# Then the ratio of 1 to 3, and the memory held per idle keep-alive connection (RSS growth of the
# service while IDLE_CONNS connections that each completed one request stay open, divided by them).
#
# Knobs: HOSTPROBE_BIN=build/hostprobe PEERS=<bench-peers dir> REPEATS=3 DUR=10 CONNS=100 THREADS=2
#        IDLE_CONNS=2000
set -u
HERE="$(cd "$(dirname "$0")" && pwd)"
PEERS="${PEERS:-$HERE/../../shared/bench-peers}"
HOSTPROBE_BIN="$(realpath "${HOSTPROBE_BIN:-$HERE/../build/hostprobe}")"
export PEERS HOSTPROBE_BIN
. "$PEERS/lib.sh"
bench_enter_netns "$0" "$@"
bench_need nginx wrk curl python3
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

DUR="${DUR:-10}"
CONNS="${CONNS:-100}"
THREADS="${THREADS:-2}"
IDLE_CONNS="${IDLE_CONNS:-2000}"
NGINX_PORT=18080
USER_NAME=admin
USER_PASS=bench-pass-123
AUTH="Authorization: Basic $(printf '%s:%s' "$USER_NAME" "$USER_PASS" | base64 -w0)"
bench_tmp
printf 'wrk.method = "PROPFIND"\n' > "$BENCH_TMP/propfind.lua"

MEDIAN_RPS=""
# figure LABEL URL EXTRA_WRK_ARGS...: wrk REPEATS times, one summary line; sets MEDIAN_RPS.
figure() {
    local label="$1" url="$2" r
    shift 2
    local rps=() p50=() p99=() non=0 err=0 reqs=0
    for r in $(seq 1 "$REPEATS"); do
        wrk -t"$THREADS" -c"$CONNS" -d"${DUR}s" --latency "$@" "$url" >"$BENCH_TMP/wrk.out" 2>&1
        read -r n _sec rp _avg q50 q99 nn se < <(bench_parse_wrk "$BENCH_TMP/wrk.out")
        rps+=("$rp"); p50+=("$q50"); p99+=("$q99")
        non=$((non + nn)); err=$((err + se)); reqs=$((reqs + n))
        sleep 1
    done
    read -r MEDIAN_RPS _ _ < <(bench_stats "${rps[@]}")
    # shellcheck disable=SC2046
    printf '%s: %s req/s | latency p50 %s ms, p99 %s ms | non-2xx %s of %s | socket errors %s\n' \
        "$label" "$(bench_fmt %.0f $(bench_stats "${rps[@]}"))" \
        "$(bench_fmt %.3f $(bench_stats "${p50[@]}"))" "$(bench_fmt %.3f $(bench_stats "${p99[@]}"))" \
        "$non" "$reqs" "$err"
}

# --- hostprobe -------------------------------------------------------------------------------
mkdir -p "$BENCH_TMP/hp"
(cd "$BENCH_TMP/hp" && exec env -i PATH="$PATH" TZ=UTC BASIC_AUTH_USER="$USER_NAME" BASIC_AUTH_PASSWORD="$USER_PASS" \
    "$HOSTPROBE_BIN" </dev/null >/dev/null 2>"$BENCH_TMP/hp.err") &
HP_PID=$!
BENCH_PIDS+=($HP_PID)
bench_wait_port 8080 || exit 1
h1=$(curl -s -o /dev/null -w '%{http_code}' -X PROPFIND "http://127.0.0.1:8080/robots.txt" 2>/dev/null || echo "?")
h2=$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH" "http://127.0.0.1:8080/robots.txt" 2>/dev/null || echo "?")
echo "# hostprobe $HOSTPROBE_BIN; wrk -t$THREADS -c$CONNS -d${DUR}s, nproc=$(nproc), REPEATS=$REPEATS; sanity PROPFIND=$h1 GET=$h2"
figure "hostprobe core, PROPFIND -> 400 (no stage runs)" "http://127.0.0.1:8080/robots.txt" -s "$BENCH_TMP/propfind.lua"
HP_CORE="$MEDIAN_RPS"
figure "hostprobe GET /robots.txt, whole chain (429 after 10 from one address)" \
    "http://127.0.0.1:8080/robots.txt" -H "$AUTH"

# Idle keep-alive connections: each completes one request (no credentials: nothing logged or
# counted), then stays open while the service's RSS is read.
python3 - "$HP_PID" "$IDLE_CONNS" <<'PY'
import socket, sys
pid, n = int(sys.argv[1]), int(sys.argv[2])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
def warm(k):
    socks = []
    for _ in range(k):
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(b"FOO /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while not data.endswith(b"Invalid http method"):
            data += s.recv(4096)
        socks.append(s)
    return socks
# A first small batch pays for one-off growth (thread stacks touched, allocator arenas).
first = warm(100)
before = rss()
socks = warm(n)
after = rss()
print(f"# hostprobe idle keep-alive connections: {n} held, RSS {before} kB -> {after} kB, "
      f"{(after - before) * 1024 / n:.0f} bytes per connection")
for s in first + socks:
    s.close()
PY
echo "# hostprobe peak RSS $(bench_hwm_kb "$HP_PID") kB"
bench_stop "$HP_PID"

# --- nginx, same machine, same session -------------------------------------------------------
mkdir -p "$BENCH_TMP/www"
printf 'User-Agent: *\nDisallow: /' > "$BENCH_TMP/www/robots.txt"
chmod 644 "$BENCH_TMP/www/robots.txt"
cat > "$BENCH_TMP/nginx.conf" <<NGX
worker_processes auto;
worker_rlimit_nofile 65536;
pid $BENCH_TMP/nginx.pid;
error_log $BENCH_TMP/error.log warn;
events { worker_connections 4096; }
http {
    default_type text/plain;
    keepalive_requests 1000000;
    keepalive_timeout 65;
    access_log off;
    server {
        listen 127.0.0.1:$NGINX_PORT backlog=4096;
        root $BENCH_TMP/www;
    }
}
NGX
nginx -p "$BENCH_TMP" -c "$BENCH_TMP/nginx.conf" -e "$BENCH_TMP/error.log" -g 'daemon off;' &
NGX_PID=$!
BENCH_PIDS+=($NGX_PID)
bench_wait_port "$NGINX_PORT" || exit 1
figure "nginx GET /robots.txt, 25-byte static file, access_log off" "http://127.0.0.1:$NGINX_PORT/robots.txt"
NGX_RPS="$MEDIAN_RPS"
bench_stop "$NGX_PID"

python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'# ratio hostprobe core / nginx: {a / b:.2f}')" \
    "$HP_CORE" "$NGX_RPS"
