#!/usr/bin/env bash
# The request pipeline under load beside nginx, pair by pair in one run on one machine:
#   1. authenticated: GET /robots.txt with credentials, wrk -t2 -c100 with "Connection: close",
#      every connection from its own loopback source address (bench/source_spread.c, preloaded
#      into wrk), so the per-address rate limit never answers 429 and the figure is the whole
#      chain (Basic auth, two severity-log appends, rate-limit check, static handler) plus a
#      connection per request. Beside it nginx auth_basic {PLAIN} with access_log on, same load.
#   2. 401: no credentials, wrk -t2 -c100 keep-alive; nothing is logged or counted. Beside it
#      nginx's 401 from auth_basic, access_log on.
#   3. memory per idle keep-alive connection: IDLE_CONNS (10,000) connections, each after one
#      authenticated GET /robots.txt, held open against a fresh service and a fresh nginx
#      (bench/idle_rss.py; nginx's master and workers summed).
# Each throughput line: Requests/sec as "median (min-max)" over REPEATS runs of DUR seconds.
# nginx: its Debian package, 2 workers (one a core), configuration written here at run time.
#
#   bench/pipeline_bench.sh      (root, or a user who may create user namespaces)
# Knobs: HOSTPROBE_BIN REPEATS=3 DUR=10 CONNS=100 IDLE_CONNS=10000
set -u
. "$(dirname "$0")/lib.sh"
bench_need nginx wrk curl python3 gcc unshare ip
bench_hostprobe_bin
bench_cc_so source_spread
bench_enter_netns "$@"
bench_begin

REPEATS="${REPEATS:-3}"
DUR="${DUR:-10}"
CONNS="${CONNS:-100}"
IDLE_CONNS="${IDLE_CONNS:-10000}"
NGINX_PORT=18080
SPREAD="$BENCH_BUILD/source_spread.so"

mkdir -p "$BENCH_TMP/www"
printf 'User-Agent: *\nDisallow: /' >"$BENCH_TMP/www/robots.txt"
printf '%s:{PLAIN}%s\n' "$BENCH_USER" "$BENCH_PASS" >"$BENCH_TMP/htpasswd"
chmod 644 "$BENCH_TMP/www/robots.txt" "$BENCH_TMP/htpasswd"
cat >"$BENCH_TMP/nginx.conf" <<EOF
worker_processes 2;
$(bench_nginx_user)
worker_rlimit_nofile 65536;
pid $BENCH_TMP/nginx.pid;
events { worker_connections 20000; }
http {
    default_type text/plain;
    keepalive_requests 1000000;
    keepalive_timeout 300;
    access_log $BENCH_TMP/access.log;
    server {
        listen 127.0.0.1:$NGINX_PORT backlog=4096;
        root $BENCH_TMP/www;
        location / { auth_basic "Restricted"; auth_basic_user_file $BENCH_TMP/htpasswd; }
    }
}
EOF

MEDIAN=""
# figure LABEL URL WRK_ARGS...: REPEATS runs of wrk; one line; sets MEDIAN.
figure() {
    local label="$1" url="$2" r n rps non serr p50 p99
    shift 2
    local all=() lat=() nons=0 errs=0 reqs=0
    for r in $(seq 1 "$REPEATS"); do
        env "${WRK_ENV[@]}" wrk -t2 -c"$CONNS" -d"${DUR}s" --latency "$@" "$url" >"$BENCH_TMP/wrk.out" 2>&1
        read -r n rps non serr p50 p99 < <(bench_parse_wrk "$BENCH_TMP/wrk.out")
        all+=("$rps"); lat+=("$p99")
        nons=$((nons + non)); errs=$((errs + serr)); reqs=$((reqs + n))
        sleep 1
    done
    MEDIAN="$(bench_median "${all[@]}")"
    echo "$label: $(bench_summary %.0f "${all[@]}") req/s | p99 $(bench_summary %.2f "${lat[@]}") ms | non-2xx $nons of $reqs | socket errors $errs"
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), nproc=$(nproc), load $(cut -d' ' -f1-3 /proc/loadavg); wrk -t2 -c$CONNS -d${DUR}s, REPEATS=$REPEATS; nginx $(nginx -v 2>&1 | cut -d/ -f2)"
bench_start_hostprobe
HP="http://127.0.0.1:8080/robots.txt"
bench_start_nginx "$BENCH_TMP/nginx.conf"
bench_wait_port "$NGINX_PORT" || exit 1
NG="http://127.0.0.1:$NGINX_PORT/robots.txt"
echo "# sanity: hostprobe $(curl -s -o /dev/null -w '%{http_code}' -H "$BENCH_AUTH" "$HP") / $(curl -s -o /dev/null -w '%{http_code}' "$HP"), nginx $(curl -s -o /dev/null -w '%{http_code}' -H "$BENCH_AUTH" "$NG") / $(curl -s -o /dev/null -w '%{http_code}' "$NG") (with / without credentials)"

WRK_ENV=(LD_PRELOAD="$SPREAD")
logged0=$(cat "$BENCH_TMP"/hp.*/logs/*.log 2>/dev/null | wc -l)
figure "hostprobe authenticated GET /robots.txt, connection per request, many source addresses" "$HP" \
    -H "$BENCH_AUTH" -H "Connection: close"
AUTH_HP="$MEDIAN"
logged1=$(cat "$BENCH_TMP"/hp.*/logs/*.log 2>/dev/null | wc -l)
: >"$BENCH_TMP/access.log"
figure "nginx auth_basic {PLAIN} + access_log, same load" "$NG" -H "$BENCH_AUTH" -H "Connection: close"
AUTH_NG="$MEDIAN"
echo "# severity-log lines the service wrote meanwhile: $((logged1 - logged0)); nginx access_log lines: $(wc -l <"$BENCH_TMP/access.log")"

WRK_ENV=()
figure "hostprobe 401, no credentials, keep-alive" "$HP"
U_HP="$MEDIAN"
figure "nginx 401 auth_basic + access_log, keep-alive" "$NG"
U_NG="$MEDIAN"
echo "# hostprobe peak RSS under load $(bench_hwm_kb "$HP_PID") kB"
bench_stop "$HP_PID"
bench_stop "$NGX_PID"

bench_start_hostprobe
echo -n "hostprobe "
python3 "$BENCH_DIR/idle_rss.py" 8080 "$HP_PID" "$IDLE_CONNS" "$BENCH_AUTH" | tee "$BENCH_TMP/idle-hp"
bench_stop "$HP_PID"
bench_start_nginx "$BENCH_TMP/nginx.conf"
bench_wait_port "$NGINX_PORT" || exit 1
echo -n "nginx "
python3 "$BENCH_DIR/idle_rss.py" "$NGINX_PORT" "$NGX_PID" "$IDLE_CONNS" "$BENCH_AUTH" | tee "$BENCH_TMP/idle-ng"
bench_stop "$NGX_PID"
IDLE_HP=$(grep -oE '[0-9-]+ bytes per' "$BENCH_TMP/idle-hp" | cut -d' ' -f1)
IDLE_NG=$(grep -oE '[0-9-]+ bytes per' "$BENCH_TMP/idle-ng" | cut -d' ' -f1)

echo
echo "figure | hostprobe | nginx | ratio"
echo "authenticated req/s, connection per request | $(printf %.0f "$AUTH_HP") | $(printf %.0f "$AUTH_NG") | $(bench_ratio "$AUTH_HP" "$AUTH_NG")"
echo "401 req/s, keep-alive | $(printf %.0f "$U_HP") | $(printf %.0f "$U_NG") | $(bench_ratio "$U_HP" "$U_NG")"
echo "bytes per idle keep-alive connection ($IDLE_CONNS held) | $IDLE_HP | $IDLE_NG | $(bench_ratio "$IDLE_HP" "$IDLE_NG")"
