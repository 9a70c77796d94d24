#!/usr/bin/env bash
# The HTTP server core under load beside nginx, in the same run on the same machine.
#   bench/http_bench.sh      (root, or a user who may create user namespaces)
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
# Knobs: HOSTPROBE_BIN REPEATS=3 DUR=10 CONNS=100 THREADS=2 IDLE_CONNS=2000
#        (bench/pipeline_bench.sh measures idle connections beside nginx, 10,000 held)
set -u
. "$(dirname "$0")/lib.sh"
bench_need nginx wrk curl python3 unshare ip
bench_hostprobe_bin
bench_enter_netns "$@"
bench_begin

REPEATS="${REPEATS:-3}"
DUR="${DUR:-10}"
CONNS="${CONNS:-100}"
THREADS="${THREADS:-2}"
IDLE_CONNS="${IDLE_CONNS:-2000}"
NGINX_PORT=18080
AUTH="$BENCH_AUTH"
printf 'wrk.method = "PROPFIND"\n' > "$BENCH_TMP/propfind.lua"

MEDIAN_RPS=""
# figure LABEL URL EXTRA_WRK_ARGS...: wrk REPEATS times, one summary line; sets MEDIAN_RPS.
figure() {
    local label="$1" url="$2" r n rp nn se q50 q99
    shift 2
    local rps=() p50=() p99=() non=0 err=0 reqs=0
    for r in $(seq 1 "$REPEATS"); do
        wrk -t"$THREADS" -c"$CONNS" -d"${DUR}s" --latency "$@" "$url" >"$BENCH_TMP/wrk.out" 2>&1
        read -r n rp nn se q50 q99 < <(bench_parse_wrk "$BENCH_TMP/wrk.out")
        rps+=("$rp"); p50+=("$q50"); p99+=("$q99")
        non=$((non + nn)); err=$((err + se)); reqs=$((reqs + n))
        sleep 1
    done
    MEDIAN_RPS="$(bench_median "${rps[@]}")"
    printf '%s: %s req/s | latency p50 %s ms, p99 %s ms | non-2xx %s of %s | socket errors %s\n' \
        "$label" "$(bench_summary %.0f "${rps[@]}")" \
        "$(bench_summary %.3f "${p50[@]}")" "$(bench_summary %.3f "${p99[@]}")" \
        "$non" "$reqs" "$err"
}

# --- hostprobe -------------------------------------------------------------------------------
bench_start_hostprobe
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
$(bench_nginx_user)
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
bench_start_nginx "$BENCH_TMP/nginx.conf"
bench_wait_port "$NGINX_PORT" || exit 1
figure "nginx GET /robots.txt, 25-byte static file, access_log off" "http://127.0.0.1:$NGINX_PORT/robots.txt"
NGX_RPS="$MEDIAN_RPS"
bench_stop "$NGX_PID"

echo "# ratio hostprobe core / nginx: $(bench_ratio "$HP_CORE" "$NGX_RPS")"
