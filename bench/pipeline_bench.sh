#!/usr/bin/env bash
# The request pipeline under load, beside nginx in the same run on the same machine.
#   bash bench/pipeline_bench.sh            (from the repository root; root for the private netns)
#
# hostprobe figures:
#   1. 401: no credentials; the fault guard and the Basic-auth refusal, nothing logged or counted.
#   2. authenticated: the whole chain (Basic auth with a constant-time compare, two severity-log
#      appends, the rate-limit check). wrk connects from one address, so after its first ten
#      requests every answer is the 429 of the rate limit: the figure is the full pipeline cost
#      without a handler behind it.
# nginx figures (its Debian package, access_log on, like bench-peers/nginx_bench.sh):
#   3. 401 auth_basic without credentials;  4. 200 auth_basic {PLAIN} with credentials.
# Each line: Requests/sec and latency as "median (min-max)" over REPEATS runs of wrk.
#
# Knobs: HOSTPROBE_BIN=build/hostprobe PEERS=<bench-peers dir> REPEATS=3 DUR=10 CONNS=100 THREADS=2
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
NGINX_PORT=18080
USER_NAME=admin
USER_PASS=bench-pass-123
AUTH="Authorization: Basic $(printf '%s:%s' "$USER_NAME" "$USER_PASS" | base64 -w0)"
bench_tmp

# figure LABEL URL WITH_AUTH(0/1): wrk REPEATS times, one summary line.
figure() {
    local label="$1" url="$2" with_auth="$3" r
    local rps=() p50=() p99=() non=0 err=0 reqs=0
    for r in $(seq 1 "$REPEATS"); do
        if [ "$with_auth" = 1 ]; then
            wrk -t"$THREADS" -c"$CONNS" -d"${DUR}s" --latency -H "$AUTH" "$url" >"$BENCH_TMP/wrk.out" 2>&1
        else
            wrk -t"$THREADS" -c"$CONNS" -d"${DUR}s" --latency "$url" >"$BENCH_TMP/wrk.out" 2>&1
        fi
        read -r n _sec rp _avg q50 q99 nn se < <(bench_parse_wrk "$BENCH_TMP/wrk.out")
        rps+=("$rp"); p50+=("$q50"); p99+=("$q99")
        non=$((non + nn)); err=$((err + se)); reqs=$((reqs + n))
        sleep 1
    done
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
h1=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:8080/robots.txt" 2>/dev/null || echo "?")
h2=$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH" "http://127.0.0.1:8080/robots.txt" 2>/dev/null || echo "?")
echo "# hostprobe $HOSTPROBE_BIN; wrk -t$THREADS -c$CONNS -d${DUR}s, nproc=$(nproc), REPEATS=$REPEATS; sanity noauth=$h1 auth=$h2"
figure "hostprobe 401, no credentials" "http://127.0.0.1:8080/robots.txt" 0
before=$(cat "$BENCH_TMP"/hp/logs/*.log 2>/dev/null | wc -l)
figure "hostprobe authenticated pipeline (429 after 10 from one address) + 2 log entries" \
    "http://127.0.0.1:8080/robots.txt" 1
after=$(cat "$BENCH_TMP"/hp/logs/*.log 2>/dev/null | wc -l)
echo "# hostprobe severity-log lines written by the authenticated runs: $((after - before)) (two per request)"
echo "# hostprobe peak RSS $(bench_hwm_kb "$HP_PID") kB"
bench_stop "$HP_PID"

# --- nginx, same machine, same session -------------------------------------------------------
mkdir -p "$BENCH_TMP/www"
printf 'User-Agent: *\nDisallow: /' > "$BENCH_TMP/www/robots.txt"
printf '%s:{PLAIN}%s\n' "$USER_NAME" "$USER_PASS" > "$BENCH_TMP/htpasswd.plain"
chmod 644 "$BENCH_TMP/htpasswd.plain" "$BENCH_TMP/www/robots.txt"
cat > "$BENCH_TMP/nginx.conf" <<EOF
worker_processes auto;
worker_rlimit_nofile 65536;
pid $BENCH_TMP/nginx.pid;
error_log $BENCH_TMP/error.log warn;
events { worker_connections 4096; }
http {
    default_type text/plain;
    keepalive_requests 1000000;
    keepalive_timeout 65;
    access_log $BENCH_TMP/access.log;
    server {
        listen 127.0.0.1:$NGINX_PORT backlog=4096;
        location /plain/ { alias $BENCH_TMP/www/; auth_basic "Restricted"; auth_basic_user_file $BENCH_TMP/htpasswd.plain; }
    }
}
EOF
nginx -p "$BENCH_TMP" -c "$BENCH_TMP/nginx.conf" -e "$BENCH_TMP/error.log" -g 'daemon off;' &
NGX_PID=$!
BENCH_PIDS+=($NGX_PID)
bench_wait_port "$NGINX_PORT" || exit 1
figure "nginx 401 auth_basic, no credentials + access_log" "http://127.0.0.1:$NGINX_PORT/plain/robots.txt" 0
figure "nginx 200 auth_basic {PLAIN} + access_log" "http://127.0.0.1:$NGINX_PORT/plain/robots.txt" 1
bench_stop "$NGX_PID"
